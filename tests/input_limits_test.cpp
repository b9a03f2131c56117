// SPDX-License-Identifier: Apache-2.0
// Configuration and domain lists the client record cannot hold are refused
// before anything reaches the CA, never cut; values at the limits still work.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "base/platform/files.h"
#include "core/core.h"
#include "support/fake_ca.h"
#include "support/log_capture.h"
#include "support/process.h"

using namespace testsupport;

namespace {

// Joins the names into the inside of a JSON array, so a and b become "a","b" and an empty list
// gives an empty string. Nothing is escaped, so a name holding a quote or backslash would break
// the JSON built around it.
std::string quoted_list(const std::vector<std::string> &names) {
    std::string out;
    for (size_t i = 0; i < names.size(); i++) out += (i ? ",\"" : "\"") + names[i] + "\"";
    return out;
}

// The names "hN.example", as many as asked for.
std::vector<std::string> hosts(int count) {
    // The index makes the names distinct, from h0.example upwards; a count of zero or less gives
    // an empty list.
    std::vector<std::string> out;
    for (int i = 0; i < count; i++) out.push_back("h" + std::to_string(i) + ".example");
    return out;
}

// An existing directory below base whose path is exactly `length` characters.
std::string dir_of_length(const std::string &base, size_t length) {
    // Each round appends one component and creates it before the next goes below it, so a parent
    // exists before its child. A base already at or past the length comes back unchanged, which is
    // why the caller asserts the size.
    std::string path = base;
    while (path.size() < length) {
        size_t left = length - path.size();
        // One character of what is left goes to the "/", the rest to the name. The cap of 200
        // keeps each component under the usual file name limit of 255, so a long path has to be
        // spread over several levels.
        size_t part = std::min<size_t>(200, left - 1);
        // With 202 left, a part of 200 would use 201 and leave 1, enough only for a bare "/".
        // Cutting the part to 199 leaves 2, which the next round fills with "/d".
        if (left - (part + 1) == 1) part--;  // never leave a single character for a last "/"
        path += "/" + std::string(part, 'd');
        platform::make_directory(path.c_str(), true);
    }
    return path;
}

}  // namespace

TEST(InputLimits, RefusedBeforeTheCaAndNeverCut) {
    LogCapture log;
    TempDir tmp;
    FakeCa ca;
    // A directory URL of exactly 511 characters that the CA answers.
    const std::string dir_path = "/dir/" + std::string(511 - ca.url("/dir/").size(), 'p');
    const std::string long_dir_url = ca.url(dir_path);
    // The accepted and the refused URL cases both build on this length: as it stands it must fit,
    // and with one "x" added it is 512. A wrong length here would make both meaningless, so the
    // test stops.
    ASSERT_EQ(long_dir_url.size(), 511u);
    ca.on("GET " + dir_path, [&](const HttpRequest &) {
        return http_response(200, "{\"newNonce\":\"" + ca.url("/nonce") + "\",\"newAccount\":\"" + ca.url("/acct") +
                                      "\",\"newOrder\":\"" + ca.url("/order") + "\"}");
    });
    const std::string storage = tmp.file("state");
    platform::make_directory(storage.c_str(), true);
    const std::string storage_511 = dir_of_length(tmp.path(), 511);
    // Fails when the temporary path is itself longer than 511, since dir_of_length cannot shorten
    // its base.
    ASSERT_EQ(storage_511.size(), 511u);

    // A working configuration; a member given first wins over the default (the first one is read).
    auto config = [&](const std::string &first) {
        // The case's member is placed ahead of the defaults, so a case may repeat directory_url or
        // storage_dir and still be the one read. An empty argument drops the comma too, as "{,"
        // would not be JSON.
        return "{" + (first.empty() ? "" : first + ",") + "\"directory_url\":\"" + ca.directory_url() +
               "\",\"storage_dir\":\"" + storage + "\"," + ca.trust_member() + "}";
    };
    // The length counts the value's characters only, without the quotes, so it compares directly
    // with the limits in the error texts.
    auto member = [](const std::string &name, size_t length) {
        return "\"" + name + "\":\"" + std::string(length, 'v') + "\"";
    };
    std::string many_members;
    // A key and its value take one token each, so 31 members make 62. With the enclosing object
    // that is 63 and would still fit; the default members that config adds push it past 64.
    for (int i = 0; i < 31; i++) many_members += (i ? ",\"m" : "\"m") + std::to_string(i) + "\":1";
    // The object, the key and the array take three tokens before the first name. 40 names
    // therefore make 43 tokens and are refused by the name count, while 70 make 73 and hit the
    // token limit first, with a different message.
    auto domains = [](const std::vector<std::string> &names) { return "{\"domains\":[" + quoted_list(names) + "]}"; };
    std::vector<std::string> longest;
    // One distinct letter, a to p, plus 252 more gives 16 different names of 253 characters, so
    // both the name count and the name length sit at their limits at once.
    for (int i = 0; i < 16; i++) longest.push_back(std::string(1, (char)('a' + i)) + std::string(252, 'x'));
    // The bad name comes second so that the expected error has to give its index, domains[1], and
    // not just the first entry.
    const std::vector<std::string> too_long_name = {"example.com", std::string(254, 'n')};

    enum Call { Init, Order };
    struct Case {
        Call call;
        std::string json;
        std::string error;                 // empty: accepted
        std::function<void()> check;       // for accepted values
    };
    // Expected errors are compared as whole strings, so a case's numbers must match its input.
    // Character positions count from zero: in {"e, a tab and mail, the tab is character 3. A
    // doubled backslash in the C++ source puts a JSON escape in the input, which is accepted and
    // kept as its two raw characters, while a single one puts in the control character itself,
    // which is refused.
    const Case cases[] = {
        // Values at their field's length are taken whole; one more is refused.
        {Init, config("\"directory_url\":\"" + long_dir_url + "\""), "",
         [&] { EXPECT_EQ(g.directory_url, long_dir_url); }},
        {Init, config("\"directory_url\":\"" + long_dir_url + "x\""),
         "directory_url too long: 512 characters, at most 511", nullptr},
        {Init, config(member("email", 255)), "", [] { EXPECT_EQ(std::string(g.email), std::string(255, 'v')); }},
        {Init, config(member("email", 256)), "email too long: 256 characters, at most 255", nullptr},
        {Init, config("\"storage_dir\":\"" + storage_511 + "\""), "", [&] { EXPECT_EQ(g.storage_dir, storage_511); }},
        {Init, config("\"storage_dir\":\"" + storage_511 + "/\""), "storage_dir too long: 512 characters, at most 511",
         nullptr},
        {Init, config(member("listen_addr", 63)), "",
         [] { EXPECT_EQ(std::string(g.listen_addr), std::string(63, 'v')); }},
        {Init, config(member("listen_addr", 64)), "listen_addr too long: 64 characters, at most 63", nullptr},
        {Init, config(member("webroot", 1023)), "",
         [] {
             EXPECT_EQ(std::string(g.webroot), std::string(1023, 'v'));
             // The case gives no mode of its own; a webroot alone is expected to select mode 1.
             EXPECT_EQ(g.mode, 1);
         }},
        {Init, config(member("webroot", 1024)), "webroot too long: 1024 characters, at most 1023", nullptr},
        // A port is a whole number; trailing text is a typing error, not a port.
        {Init, config("\"listen_port\":\" 8443\""), "", [] { EXPECT_EQ(g.listen_port, 8443); }},
        {Init, config("\"listen_port\":\"80x\""), "listen_port must be a whole number from 1 to 65535 (got 80x)",
         nullptr},
        {Init, config("\"listen_port\":8080.5"), "listen_port must be a whole number from 1 to 65535 (got 8080.5)",
         nullptr},
        {Init, config("\"listen_port\":\"443 \""), "listen_port must be a whole number from 1 to 65535 (got 443 )",
         nullptr},
        {Init, config("\"listen_port\":\"000000000000080x\""),
         "listen_port must be a whole number from 1 to 65535 (got 000000000000080x)", nullptr},
        // The token table bounds what can be read: said so, not "not an object".
        {Init, config(many_members), "config too large: more than 64 JSON tokens", nullptr},
        // A text member is a JSON string: any other value would be taken as its raw text.
        {Init, config("\"email\":[\"a@b.test\"]"), "email is not a string (got an array)", nullptr},
        {Init, config("\"storage_dir\":123"), "storage_dir is not a string (got 123)", nullptr},
        {Init, config("\"storage_dir\":true"), "storage_dir is not a string (got true)", nullptr},
        {Init, config("\"storage_dir\":{}"), "storage_dir is not a string (got an object)", nullptr},
        {Init, config("\"directory_url\":null"), "directory_url is not a string (got null)", nullptr},
        {Init, config("\"listen_addr\":127"), "listen_addr is not a string (got 127)", nullptr},
        {Init, config("\"webroot\":[]"), "webroot is not a string (got an array)", nullptr},
        {Init, config("\"mode\":webroot"), "mode is not a string (got webroot)", nullptr},
        {Init, config("\"email\":\"\""), "", [] { EXPECT_STREQ(g.email, ""); }},
        // Raw control characters inside a string, and text after the object, are no JSON.
        {Init, config("\"storage_dir\":\"/srv/a\nb\""),
         "storage_dir holds a raw control character (0x0a) \xE2\x80\x94 write it escaped, as JSON requires", nullptr},
        {Init, config("\"email\":\"a@b.test\r\""),
         "email holds a raw control character (0x0d) \xE2\x80\x94 write it escaped, as JSON requires", nullptr},
        {Init, "{\"e\tmail\":\"x\"}",
         "config holds a raw control character (0x09) in a string at character 3 \xE2\x80\x94 write it escaped, as "
         "JSON requires",
         nullptr},
        {Init, config("") + " x", "config has text after its JSON object (at character " +
                                      std::to_string(config("").size() + 1) + ")",
         nullptr},
        {Init, config("") + "{}", "config has text after its JSON object (at character " +
                                      std::to_string(config("").size()) + ")",
         nullptr},
        {Init, config("") + " \r\n", "", nullptr},
        {Init, config("\"email\":\"a\\nb\""), "", [] { EXPECT_STREQ(g.email, "a\\nb"); }},

        {Order, domains(hosts(16)), "", [] { EXPECT_EQ(g.domain_count, 16); }},
        {Order, domains(longest), "",
         [&] {
             // The count is asserted first because the next line reads index 15. The last slot
             // shows that the sixteenth name was stored whole.
             ASSERT_EQ(g.domain_count, 16);
             EXPECT_EQ(g.domains[15], longest[15]);
         }},
        {Order, domains(hosts(17)), "domains: 17 names given, at most 16 fit one order", nullptr},
        {Order, domains(hosts(40)), "domains: 40 names given, at most 16 fit one order", nullptr},
        {Order, domains(hosts(70)), "domains_json too large: more than 64 JSON tokens (at most 16 names fit one order)",
         nullptr},
        {Order, domains(too_long_name), "domains[1] too long: 254 characters, at most 253", nullptr},
        {Order, "{\"domains\":[\"example.com\",\"\"]}", "domains[1] is empty", nullptr},
        {Order, "{\"domains\":[42]}", "domains[0] is not a string", nullptr},
        {Order, "{\"domains\":[\"example.com\",null]}", "domains[1] is not a string", nullptr},
        {Order, "{\"domains\":[\"a.example\",{\"name\":\"b.example\"}]}", "domains[1] is not a string", nullptr},
        {Order, "{\"domains\":[[\"example.com\"]]}", "domains[0] is not a string", nullptr},
    };

    const std::string good_config = config("");
    for (const Case &c : cases) {
        // Some inputs run past a thousand characters, so the failure label keeps only the first
        // 160.
        SCOPED_TRACE((c.call == Init ? "init " : "order ") + c.json.substr(0, 160));
        if (c.call == Order) {
            // An order needs an initialised client, and the case before may have left it refused
            // or already used. Each order case therefore starts from a fresh init, and a failure
            // here ends the whole test.
            ASSERT_EQ(acme_init(good_config.c_str()), 0) << acme_last_error();
        }
        // Counted after the init above, so requests made by that init are not charged to the order
        // under test.
        size_t before = ca.requests().size();
        int rc = c.call == Init ? acme_init(c.json.c_str()) : acme_order(c.json.c_str());
        if (c.error.empty()) {
            EXPECT_EQ(rc, 0) << acme_last_error();
            // A case with neither error nor check, such as trailing whitespace after the object,
            // only has to succeed.
            if (c.check) c.check();
            continue;
        }
        EXPECT_EQ(rc, -1);
        EXPECT_EQ(acme_last_error(), c.error);
        EXPECT_EQ(ca.requests().size(), before) << "a refused input must not reach the CA";
        // A refused init must end in "idle" even when the case before it initialised the client
        // successfully, so no earlier configuration stays in force. A refused order leaves the
        // client "inited".
        EXPECT_STREQ(g.state, c.call == Init ? "idle" : "inited");
    }
}
