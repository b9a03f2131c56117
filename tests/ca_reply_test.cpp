// SPDX-License-Identifier: Apache-2.0
// Reading a CA reply: expected statuses, the problem document and the
// message that names the operation and the URL.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "core/core.h"
#include "support/log_capture.h"

namespace {

// A reply as the HTTPS client hands it over (the body is heap text).
void fill(ca_response &r, int status, const std::string &body, const char *retry_after = "") {
    r.get()->status = status;
    // release() gives up the holder's ownership, so the text outlives this line and belongs to the
    // reply.
    r.get()->body = copy_text(body).release();
    r.get()->body_len = body.size();
    set_field(r.extra()->retry_after, retry_after);
}

TEST(CaReply, ProblemDocuments) {
    struct Case {
        const char *name;
        std::string body;
        std::string type, detail;
    } cases[] = {
        {"problem", R"({"type":"urn:ietf:params:acme:error:malformed","detail":"bad \"csr\"\\n","status":400})",
         "urn:ietf:params:acme:error:malformed", "bad \"csr\"\\n"},
        {"escapes decoded", R"({"type":"t","detail":"a\tb\u00e9\ud83d\ude00\/\ud800!"})", "t",
         "a\tb\xC3\xA9\xF0\x9F\x98\x80/\xEF\xBF\xBD!"},
        {"nested detail is not the problem's", R"({"type":"x","sub":{"detail":"inner"}})", "x", ""},
        {"detail not a string", R"({"detail":42})", "", ""},
        {"array", R"([{"type":"x"}])", "", ""},
        {"not json", "<html>busy</html>", "", ""},
        {"empty", "", "", ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ca_problem p = read_problem(c.body);
        EXPECT_EQ(p.type, c.type);
        EXPECT_EQ(p.detail, c.detail);
    }
    // The name is matched against the type behind its ACME prefix: the same word in the detail
    // does not count, nor does a type without the prefix.
    EXPECT_TRUE(problem_is(read_problem(R"({"type":"urn:ietf:params:acme:error:badNonce"})"), "badNonce"));
    EXPECT_FALSE(problem_is(read_problem(R"({"type":"urn:ietf:params:acme:error:malformed","detail":"badNonce"})"),
                            "badNonce"));
    EXPECT_FALSE(problem_is(read_problem(R"({"type":"badNonce"})"), "badNonce"));
}

TEST(CaReply, ExpectedStatusesAndMessages) {
    const std::string url = "https://ca.test/acme/new-order";
    // Each refused case spells out the whole message, so its order is fixed: operation, status,
    // URL, then the detail with the type in brackets, and any advice last.
    struct Case {
        const char *name;
        int status;
        // A body that is no problem document is quoted, up to 300 characters: of the 400 x's, 300
        // remain. Control characters are written as escapes, so a CRLF in the body cannot begin a
        // log line of its own.
        std::string body;
        const char *retry_after;
        // When set, an expected status with an empty body is refused as well: 201 with "" gives
        // "no body".
        bool need_body;
        const char *advice;
        std::string error;  // empty: accepted
    } cases[] = {
        {"expected", 201, "{}", "", true, nullptr, ""},
        {"expected without body", 200, "", "", false, nullptr, ""},
        {"body missing", 201, "", "", true, nullptr, "newOrder HTTP 201 from " + url + ": no body"},
        {"problem", 400,
         R"({"type":"urn:ietf:params:acme:error:rejectedIdentifier","detail":"name \"x\" refused"})", "", true,
         nullptr,
         "newOrder HTTP 400 from " + url +
             ": name \"x\" refused (urn:ietf:params:acme:error:rejectedIdentifier)"},
        {"rate limit with Retry-After", 429, R"({"type":"urn:ietf:params:acme:error:rateLimited"})", "3600", true,
         nullptr, "newOrder HTTP 429 from " + url + ": urn:ietf:params:acme:error:rateLimited, Retry-After: 3600"},
        {"plain body is shown cut", 502, std::string(400, 'x'), "", true, nullptr,
         "newOrder HTTP 502 from " + url + ": " + std::string(300, 'x')},
        {"control characters are shown, not obeyed", 502, "<h1>\x1b]0;x\x07" "busy</h1>\r\nINFO  forged", "", true,
         nullptr, "newOrder HTTP 502 from " + url + ": <h1>\\x1b]0;x\\x07busy</h1>\\r\\nINFO  forged"},
        {"also in a problem document", 400, R"({"type":"t\r","detail":"a\nb\u009b"})", "", true, nullptr,
         "newOrder HTTP 400 from " + url + ": a\\nb\\u009b (t\\r)"},
        {"advice kept last", 503, "", "", true, " \xE2\x80\x94 check the proxy",
         "newOrder HTTP 503 from " + url + ": no body \xE2\x80\x94 check the proxy"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        testsupport::LogCapture log(3);
        ca_response r;
        fill(r, c.status, c.body, c.retry_after);
        // Clears what the previous case left, so that an accepted reply is seen to leave the error
        // empty.
        acme_set_error("%s", "");
        bool ok = expect_reply(r, "newOrder", url.c_str(), {200, 201}, c.need_body, c.advice);
        EXPECT_EQ(ok, c.error.empty());
        EXPECT_EQ(acme_last_error(), c.error);
        if (c.error.empty()) {
            // An accepted reply must log nothing at all.
            EXPECT_TRUE(log.lines().empty());
            continue;
        }
        auto lines = log.lines();
        // A refusal logs two lines in this order: the message as ERROR, then the body as DEBUG.
        ASSERT_EQ(lines.size(), 2u);
        EXPECT_EQ(lines[0].tag, "ERROR");
        EXPECT_EQ(lines[0].message, c.error);
        EXPECT_EQ(lines[1].tag, "DEBUG");
        // rfind with position 0 matches only at the start of the text.
        EXPECT_EQ(lines[1].message.rfind("newOrder body", 0), 0u) << lines[1].message;
    }
}

}  // namespace
