// SPDX-License-Identifier: Apache-2.0
// The IIS error-page explainer: text helpers on small markup snippets, and
// whole diagnoses of detailed error pages checked line by line in the run log.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "iis/iis.h"
#include "iis/server_advice.h"
#include "lumivane_acme.h"
#include "support/log_capture.h"
#include "support/process.h"

namespace {

using testsupport::LogCapture;

std::string fixture_path(const std::string &name) {
    return std::string(LUMIVANE_SOURCE_DIR) + "/tests/fixtures/iis/explain/" + name;
}

std::vector<std::string> expected_lines(const std::string &name) {
    std::string text = testsupport::read_file(fixture_path(name));
    EXPECT_FALSE(text.empty()) << "missing fixture " << name;
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// ---- istr ----

struct IstrCase {
    const char *text;
    const char *pattern;
    int at;  // -1: not found
};

TEST(IisIstr, FindsFirstMatchIgnoringLetterCaseOnly) {
    const IstrCase cases[] = {
        {"Hello World", "world", 6},
        {"xHTTP error 5", "http ERROR ", 1},
        {"<TH>MODULE</TH>", "<th>module</th>", 0},
        {"abcabc", "cab", 2},
        {"abc", "", 0},
        {"", "", -1},
        {"", "a", -1},
        {"ab", "abc", -1},
        {"a-b", "a_b", -1},   // non-letters compare exactly
        {"[x]", "{X}", -1},   // brackets are not case pairs of braces
        {nullptr, "a", -1},
    };
    for (const IstrCase &c : cases) {
        const char *got = iis::istr(c.text, c.pattern);
        int at = got ? (int)(got - c.text) : -1;
        EXPECT_EQ(at, c.at) << "text=" << (c.text ? c.text : "(null)") << " pattern=" << c.pattern;
    }
}

// ---- between ----

struct BetweenCase {
    const char *text;
    const char *open;
    const char *close;
    size_t cap;
    bool found;
    const char *out;
};

TEST(IisBetween, ExtractsAndCleansText) {
    const BetweenCase cases[] = {
        {"<td>IIS Web Core</td>", "<td>", "</td>", 64, true, "IIS Web Core"},
        {"<TD>upper</TD>", "<td>", "</td>", 64, true, "upper"},
        {"<td>runs to the end", "<td>", "</td>", 64, true, "runs to the end"},
        {"<td>first</td><td>second</td>", "<td>", "</td>", 64, true, "first"},
        // markup is dropped, whitespace runs (CR LF, tabs) become one blank, ends trimmed
        {"<td>\r\n\t <b>IIS</b>\r\n  Web\t\v\fCore \r\n</td>", "<td>", "</td>", 64, true, "IIS Web Core"},
        {"<td>a<br/>b</td>", "<td>", "</td>", 64, true, "ab"},
        {"<td>a > b</td>", "<td>", "</td>", 64, true, "a b"},
        {"<td>&nbsp;&nbsp;&nbsp;IIS Web Core&nbsp;</td>", "<td>", "</td>", 64, true, "IIS Web Core"},
        {"<td>&lt;rewrite&gt; &amp; &quot;x&quot; it&#39;s</td>", "<td>", "</td>", 64, true,
         "<rewrite> & \"x\" it's"},
        // one pass: a decoded ampersand does not start a second entity
        {"<td>&amp;lt;</td>", "<td>", "</td>", 64, true, "&lt;"},
        // entities are case-sensitive, unknown ones stay
        {"<td>&NBSP;x &copy;</td>", "<td>", "</td>", 64, true, "&NBSP;x &copy;"},
        {"<td></td>", "<td>", "</td>", 64, true, ""},
        {"<td>&nbsp; &nbsp;</td>", "<td>", "</td>", 64, true, ""},
        // the cut counts cleaned characters and comes before entity decoding
        {"<td>abcdefgh</td>", "<td>", "</td>", 5, true, "abcd"},
        {"<td>  <i>ab</i>   cdefgh</td>", "<td>", "</td>", 5, true, "ab c"},
        {"<td>&amp;x</td>", "<td>", "</td>", 4, true, "&am"},
        {"<td>abc</td>", "<td>", "</td>", 1, true, ""},
    };
    for (const BetweenCase &c : cases) {
        char out[64] = "untouched";
        bool found = iis::between(c.text, c.open, c.close, out, c.cap);
        EXPECT_EQ(found, c.found) << c.text;
        EXPECT_STREQ(out, c.out) << c.text << " cap=" << c.cap;
    }
}

TEST(IisBetween, MissingOpenLeavesOutputUntouched) {
    char out[16] = "untouched";
    EXPECT_FALSE(iis::between("<th>x</th>", "<td>", "</td>", out, sizeof out));
    EXPECT_FALSE(iis::between(nullptr, "<td>", "</td>", out, sizeof out));
    EXPECT_STREQ(out, "untouched");
}

// ---- table_field ----

struct FieldCase {
    const char *body;
    const char *name;
    const char *out;  // "untouched" when the row must not be found
};

TEST(IisTableField, ReadsTheCellAfterTheExactHeader) {
    const FieldCase cases[] = {
        {"<tr><th>Module</th><td>&nbsp;&nbsp;&nbsp;IIS Web Core</td></tr>", "Module", "IIS Web Core"},
        {"<TR><TH>MODULE</TH><TD>loud</TD></TR>", "Module", "loud"},
        {"<th>Handler</th>\r\n  <td>\r\n StaticFile </td>", "Handler", "StaticFile"},
        {"<th>Config Error</th><td>a</td><th>Config File</th><td>b</td>", "Config File", "b"},
        // the value is the next cell after the header, wherever it is
        {"<th>Module</th></tr><tr><td>next</td>", "Module", "next"},
        {"<th class=\"x\">Module</th><td>attr</td>", "Module", "untouched"},
        {"<th> Module </th><td>blanks</td>", "Module", "untouched"},
        {"<th>Modules</th><td>other</td>", "Module", "untouched"},
        {"<th>Module</th> no cell", "Module", "untouched"},
        {"", "Module", "untouched"},
        {nullptr, "Module", "untouched"},
    };
    for (const FieldCase &c : cases) {
        char out[128] = "untouched";
        iis::table_field(c.body, c.name, out, sizeof out);
        EXPECT_STREQ(out, c.out) << (c.body ? c.body : "(null)");
    }
}

// ---- acme_iis_explain ----

struct ExplainCase {
    const char *name;
    int status;
    const char *page;       // fixture page, or nullptr for the body below
    const char *body;       // used when page is nullptr; nullptr = no body
    const char *expected;   // fixture with the expected log messages
};

const ExplainCase kExplainCases[] = {
    {"config_rejected_500_19", 500, "500.19.html", nullptr, "500.19.log"},
    // the code outranks the status, which is not printed
    {"config_rejected_code_beats_502", 502, "500.19.html", nullptr, "500.19.log"},
    {"extensionless_handler_404_0", 404, "404.0-extensionless.html", nullptr, "404.0-extensionless.log"},
    {"no_handler_404_4", 404, "404.4.html", nullptr, "404.4.log"},
    {"nothing_listening_502_3", 502, "502.3.html", nullptr, "502.3.log"},
    {"refused_403_14", 403, "403.14.html", nullptr, "403.14.log"},
    {"proxy_not_allowed_500_52", 500, "500.52.html", nullptr, "500.52.log"},
    {"no_body_404", 404, nullptr, nullptr, "no-body-404.log"},
    {"empty_body_404", 404, nullptr, "", "no-body-404.log"},
    {"no_body_502", 502, nullptr, nullptr, "no-body-502.log"},
    {"no_body_403", 403, nullptr, nullptr, "no-body-403.log"},
    {"no_body_500", 500, nullptr, nullptr, "no-body-500.log"},
    {"no_body_301_only_frame", 301, nullptr, nullptr, "no-body-301.log"},
    {"wrong_content_200", 200, nullptr, "someone-elses-token.abc", "wrong-content-200.log"},
};

class IisExplain : public ::testing::TestWithParam<ExplainCase> {};

TEST_P(IisExplain, LogsTheDiagnosis) {
    const ExplainCase &c = GetParam();
    std::string page;
    const char *body = c.body;
    if (c.page) {
        page = testsupport::read_file(fixture_path(c.page));
        ASSERT_FALSE(page.empty()) << "missing fixture " << c.page;
        body = page.c_str();
    }
    LogCapture log;
    acme_iis_explain(c.status, body);
    auto lines = log.lines();
    std::vector<std::string> messages;
    for (const auto &l : lines) {
        EXPECT_EQ(l.tag, "ERROR") << l.message;
        messages.push_back(l.message);
    }
    EXPECT_EQ(messages, expected_lines(c.expected));
}

INSTANTIATE_TEST_SUITE_P(Pages, IisExplain, ::testing::ValuesIn(kExplainCases),
                         [](const auto &info) { return std::string(info.param.name); });

std::vector<std::string> explain(int status, const std::string &body) {
    LogCapture log;
    acme_iis_explain(status, body.c_str());
    return log.messages();
}

// The logged value of the line that begins with label, or "(absent)".
std::string value_of(const std::vector<std::string> &lines, const std::string &label) {
    for (const std::string &l : lines)
        if (l.rfind(label, 0) == 0) return l.substr(label.size());
    return "(absent)";
}

TEST(IisExplainCuts, OversizedValuesAreShortened) {
    const std::string code40 = "1234567890.1234567890.1234567890.1234567";
    ASSERT_EQ(code40.size(), 40u);
    const std::string long_desc(400, 'd');
    const std::string long_module(300, 'm');
    auto lines = explain(500, "<h3>HTTP Error " + code40 + " - X</h3><h4>" + long_desc + "</h4>" +
                                  "<th>Module</th><td>" + long_module + "</td>");
    EXPECT_EQ(value_of(lines, "  HTTP Error   : "), code40.substr(0, 31));
    EXPECT_EQ(value_of(lines, "  IIS says     : "), long_desc.substr(0, 300));
    EXPECT_EQ(value_of(lines, "  Module       : "), long_module.substr(0, 127));
}

TEST(IisExplainCuts, OnlyTheFirstHttpErrorIsRead) {
    auto lines = explain(404, "<h3>HTTP Error page</h3><p>HTTP Error 500.19</p>");
    EXPECT_EQ(value_of(lines, "  HTTP Error   : "), "(absent)");
    EXPECT_EQ(value_of(lines, "  HTTP status  : "), "404");
    // explained by the status alone
    EXPECT_NE(std::find(lines.begin(), lines.end(), "  Nothing handled the request. The usual causes, in order:"),
              lines.end());
}

// The explanation lines between "what that means" and the description or the closing line.
std::vector<std::string> meaning(int status, const char *body) {
    LogCapture log;
    acme_iis_explain(status, body);
    std::vector<std::string> all = log.messages(), out;
    auto at = std::find(all.begin(), all.end(), "---- what that means ----");
    if (at == all.end()) return {"(no meaning header)"};
    for (++at; at != all.end() && at->rfind("  IIS says", 0) != 0 && *at != "---------------------------------"; ++at)
        out.push_back(*at);
    return out;
}

struct RowCase {
    const char *what;
    int status;
    const char *body;
    const char *first;  // first explanation line, nullptr when none
    size_t lines;
};

TEST(IisExplainRows, FirstMatchingCauseIsExplained) {
    const char *e1 = "  The configuration file itself was rejected.";
    const char *e2 = "  The rewrite rule matched, but ARR is not allowed to proxy.";
    const char *e3 = "  The rule matched and ARR tried to forward, but nothing answered on the";
    const char *e4 = "  This is an ASP.NET site, and ASP.NET claimed the request.";
    const char *e5 = "  Nothing handled the request. The usual causes, in order:";
    const char *e6 = "  The request was refused. Directory browsing is off and no rule matched,";
    const char *e7 = "  The web server failed internally. Run the same request from the server";
    const RowCase cases[] = {
        {"500.19 without a Config File row has no offending-file line", 500, "<h3>HTTP Error 500.19</h3>", e1, 5},
        {"500.53 like 500.52", 500, "<h3>HTTP Error 500.53</h3>", e2, 2},
        {"500.52 before a bare 502", 502, "<h3>HTTP Error 500.52</h3>", e2, 2},
        {"502.3 whatever the status", 500, "<h3>HTTP Error 502.3</h3>", e3, 2},
        {"404.4 whatever the status", 200, "<h3>HTTP Error 404.4</h3>", e4, 25},
        {"extensionless handler in any case, before 403", 403,
         "<th>Handler</th><td>extensionlessurlhandler-x</td>", e4, 25},
        {"extensionless outside the Handler cell does not count", 404,
         "<p>ExtensionlessUrlHandler</p><th>Handler</th><td>StaticFile</td>", e5, 12},
        {"404.x code before a 5xx status", 500, "<h3>HTTP Error 404.0</h3>", e5, 12},
        {"403.x code whatever the status", 200, "<h3>HTTP Error 403.18</h3>", e6, 4},
        {"any 5xx status", 503, nullptr, e7, 3},
        {"any other status", 499, nullptr, nullptr, 0},
    };
    for (const RowCase &c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> got = meaning(c.status, c.body);
        EXPECT_EQ(got.size(), c.lines);
        if (c.first) {
            ASSERT_FALSE(got.empty());
            EXPECT_EQ(got.front(), c.first);
        }
    }
}

TEST(IisExplainCuts, CodeMatchesWithoutCaseAndNeedsTheBlank) {
    EXPECT_EQ(value_of(explain(0, "<h3>http error 404.4 - Not Found</h3>"), "  HTTP Error   : "), "404.4");
    EXPECT_EQ(value_of(explain(0, "<h3>HTTP Error404.4</h3>"), "  HTTP Error   : "), "(absent)");
}

// The Server header names the server when it can; otherwise the page's shape.
TEST(ServerKind, HeaderFirstThenThePage) {
    using webserver::kind;
    struct Case {
        const char *header;
        const char *body;
        kind expected;
    } cases[] = {
        {"nginx/1.22.1", "<h3>HTTP Error 404.0</h3>", kind::nginx},
        {"Microsoft-IIS/10.0", "<center>nginx</center>", kind::iis},
        {"Microsoft-HTTPAPI/2.0", nullptr, kind::iis},
        {"Apache/2.4.57 (Debian)", nullptr, kind::apache},
        {"openresty", nullptr, kind::nginx},
        {"cloudflare", "<center>nginx</center>", kind::unknown},  // a named proxy in front is believed
        {"", "<hr><center>nginx/1.22.1</center>", kind::nginx},
        {"", "<address>Apache/2.4.57 (Debian) Server at a.test Port 80</address>", kind::apache},
        {"", "<h3>HTTP Error 404.0 - Not Found</h3>", kind::iis},
        {"", "not found", kind::unknown},
        {"", nullptr, kind::unknown},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.header) + " / " + (c.body ? c.body : "(null)"));
        EXPECT_EQ(webserver::identify(c.header, c.body), c.expected);
    }
}

// An nginx or Apache page gets that server's advice, never IIS's; an IIS
// page, or none, keeps IIS's reading.
TEST(ServerKind, ExplainerAdvisesTheServerThatAnswered) {
    struct Case {
        const char *body;
        const char *advice;  // a part of the fix line
    } cases[] = {
        {"<html><hr><center>nginx</center></html>", "location ^~ /.well-known/acme-challenge/"},
        {"<address>Apache/2.4.57 Server at a.test Port 80</address>", "Alias /.well-known/acme-challenge/"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.body);
        std::vector<std::string> got = explain(404, c.body);
        ASSERT_FALSE(got.empty());
        EXPECT_EQ(got.front(), "---- what the web server said ----");
        EXPECT_EQ(got.back(), "---------------------------------");
        bool advised = false;
        for (const std::string &line : got) {
            EXPECT_EQ(line.find("appcmd"), std::string::npos) << line;
            EXPECT_EQ(line.find("web.config"), std::string::npos) << line;
            advised |= line.rfind("  Fix          : ", 0) == 0 && line.find(c.advice) != std::string::npos;
        }
        EXPECT_TRUE(advised);
    }
    std::vector<std::string> iis = explain(404, "");
    EXPECT_NE(std::find(iis.begin(), iis.end(), "       appcmd list sites"), iis.end());
}

}  // namespace
