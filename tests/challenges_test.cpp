// SPDX-License-Identifier: Apache-2.0
// Challenge publication (listener and web root), withdrawal and the
// challenge report with and without the live self-check.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <functional>
#include <set>
#include <map>
#include <string>
#include <vector>

#include "base/fd.h"
#include "base/platform/files.h"
#include "core/core.h"
#include "support/fake_ca.h"
#include "support/webroot_access.h"
#include "support/log_capture.h"
#include "support/plain_http_server.h"
#include "support/process.h"
#include "support/strict_json.h"

using namespace testsupport;

namespace {

const std::string kThumb = "thumbprint-of-the-account-key-xxxxxxxxxxxxx";

class Challenges : public ::testing::Test {
protected:
    void SetUp() override {
        memset(&g, 0, sizeof g);
        g_err[0] = '\0';
        set_field(g.state, "ordered");
        set_field(g.listen_addr, "127.0.0.1");
        g.listen_port = free_port();
    }
    void TearDown() override {
        acme_http01_stop();
        if (g.mode == 1) withdraw_challenges();  // nothing of this test is withdrawn in the next
        memset(&g, 0, sizeof g);
    }

    // An entry as acme_order leaves it; fetch_url defaults to the real form.
    acme_authz &add(const std::string &domain, const std::string &token, const std::string &fetch_url = "") {
        acme_authz &a = g.authz[g.authz_count++];
        set_field(a.domain, domain);
        set_field(a.status, "pending");
        set_field(a.token, token);
        if (!token.empty()) {
            set_field(a.key_authorization, token + "." + kThumb);
            set_field(a.fetch_url,
                      fetch_url.empty() ? "http://" + domain + "/.well-known/acme-challenge/" + token : fetch_url);
        }
        return a;
    }

    bool logged(const std::string &tag, const std::string &needle) const {
        for (const LogLine &l : log.lines())
            if (l.tag == tag && l.message.find(needle) != std::string::npos) return true;
        return false;
    }

    void use_webroot(const std::string &root) {
        g.mode = 1;
        set_field(g.webroot, root);
    }

    LogCapture log;
    TempDir tmp;
};

// The report parsed strictly, so escaping faults show up as parse errors.
JsonValue parse_report(const char *text) {
    std::string why;
    auto v = parse_strict_json(text, &why);
    EXPECT_TRUE(v.has_value()) << why << "\n" << text;
    return v.value_or(JsonValue{});
}

TEST_F(Challenges, ReportWithoutEntriesAndCheckWithoutOrder) {
    EXPECT_STREQ(acme_get_http_challenges(), "[]");
    EXPECT_STREQ(acme_last_error(), "");
    EXPECT_STREQ(acme_check_http(), "[]");
    EXPECT_STREQ(acme_last_error(), "no active order");
    EXPECT_FALSE(acme_http01_running());
}

TEST_F(Challenges, ReportTextHasFixedMembersInOrder) {
    add("a.test", "tokA");
    add("b.test", "");  // an authorization that was already valid
    set_field(g.authz[1].status, "valid");
    acme_set_error("stale");
    EXPECT_STREQ(acme_get_http_challenges(),
                 "[{\"domain\":\"a.test\",\"token\":\"tokA\",\"key_authorization\":\"tokA.thumbprint-of-the-account-"
                 "key-xxxxxxxxxxxxx\",\"url\":\"http://a.test/.well-known/acme-challenge/tokA\",\"status\":\"pending\"},"
                 "{\"domain\":\"b.test\",\"token\":\"\",\"key_authorization\":\"\",\"url\":\"\",\"status\":\"valid\"}]");
    EXPECT_STREQ(acme_last_error(), "");
}

// Values are stored as raw JSON text; whatever a field holds (a nested
// object, control characters, an escape cut by the field), the report must
// read back as JSON, with a valid value unchanged. (acme_order refuses such
// identifiers and tokens from a CA; the report does not rely on it.)
TEST_F(Challenges, ReportStaysJsonWhateverTheFieldsHold) {
    const std::string cut_escape = std::string(250, 'x') + "\\u00e9.example";  // the field cuts it inside \u00e9
    struct Entry {
        std::string domain_raw, token_raw, status_raw;  // as stored
        std::string domain, token, status;              // as a strict reader decodes the report
    };
    const Entry entries[] = {
        {"{\"v\":\"a.example\"}", "t\\\"1", "pending", "{\"v\":\"a.example\"}", "t\"1", "pending"},
        {"b\x01.example", "to\nken", "pend\ting", "b .example", "to ken", "pend ing"},
        {cut_escape, "42", "valid\\\\", std::string(250, 'x') + "\\u00e", "42", "valid\\"},
    };
    for (const Entry &e : entries) set_field(add(e.domain_raw, e.token_raw).status, e.status_raw);

    JsonValue report = parse_report(acme_get_http_challenges());
    ASSERT_EQ(report.items.size(), 3u);
    for (int i = 0; i < 3; i++) {
        SCOPED_TRACE(i);
        const JsonValue &o = report.items[i];
        const Entry &e = entries[i];
        EXPECT_EQ(o.get("domain")->text, e.domain);
        EXPECT_EQ(o.get("token")->text, e.token);
        EXPECT_EQ(o.get("status")->text, e.status);
        EXPECT_EQ(o.keys(), (std::vector<std::string>{"domain", "token", "key_authorization", "url", "status"}));
    }
}

TEST_F(Challenges, WebrootPublicationWritesExactTokenFiles) {
    const std::string root = tmp.path() + "/site/";  // trailing slash: doubled before .well-known
    const std::string dir = tmp.path() + "/site//.well-known/acme-challenge";
    use_webroot(root);
    add("a.test", "tok-A_1");
    add("b.test", "");
    add("c.test", "tokC");
    platform::make_directory((tmp.path() + "/site").c_str(), false);
    platform::make_directory((tmp.path() + "/site/.well-known").c_str(), false);
    platform::make_directory((tmp.path() + "/site/.well-known/acme-challenge").c_str(), false);
    ASSERT_TRUE(write_file(dir + "/tokC", "stale\n"));

    ASSERT_EQ(publish_challenges(), 0) << g_err;
    EXPECT_EQ(std::string(g.authz[0].file), dir + "/tok-A_1");
    EXPECT_EQ(read_file(g.authz[0].file), "tok-A_1." + kThumb);  // no line end added
    EXPECT_EQ(read_file(g.authz[2].file), "tokC." + kThumb);     // a stale file is replaced
    EXPECT_STREQ(g.authz[1].file, "");
    EXPECT_TRUE(logged("INFO", "publish: wrote " + dir + "/tok-A_1 (" + std::to_string(7 + 1 + kThumb.size()) +
                                   " bytes)"));
    EXPECT_TRUE(logged("WARN", "publish: webroot mode needs IIS to serve EXTENSIONLESS files \xE2\x80\x94 if the "
                               "preflight returns 404, add the mimeMap from --emit-iis-config"));

    // The report names the file after the status.
    JsonValue report = parse_report(acme_get_http_challenges());
    ASSERT_EQ(report.items.size(), 3u);
    EXPECT_EQ(report.items[0].keys(),
              (std::vector<std::string>{"domain", "token", "key_authorization", "url", "status", "file"}));
    EXPECT_EQ(report.items[1].get("file"), nullptr);

    unlink(g.authz[2].file);  // gone before clean-up: harmless
    withdraw_challenges();
    EXPECT_EQ(access(g.authz[0].file, F_OK), -1);
    EXPECT_TRUE(logged("DEBUG", "cleanup: removed " + dir + "/tok-A_1"));
    EXPECT_TRUE(logged("DEBUG", "cleanup: could not remove " + dir + "/tokC (harmless)"));
}

// The web server runs as another user: the path to the answers must be
// readable. The web root itself is never made: a mistyped one would leave
// folders behind where no web server looks.
TEST_F(Challenges, WebrootGetsFoldersTheWebServerCanReadButIsNeverMade) {
    mode_t old_mask = umask(022);
    add("a.test", "tok");
    use_webroot(tmp.path() + "/new/site");
    EXPECT_EQ(publish_challenges(), -1);
    EXPECT_EQ(std::string(g_err), "the web root " + tmp.path() +
                                      "/new/site does not exist \xE2\x80\x94 check the webroot path (it is not created)");
    EXPECT_TRUE(logged("ERROR", "the web root " + tmp.path() + "/new/site does not exist"));
    EXPECT_FALSE(platform::exists_no_follow((tmp.path() + "/new").c_str()));
    EXPECT_STREQ(g.authz[0].file, "");

    ASSERT_EQ(platform::make_directory((tmp.path() + "/site").c_str(), false), 0);
    use_webroot(tmp.path() + "/site");
    ASSERT_EQ(publish_challenges(), 0) << g_err;
    for (const char *d : {"/site/.well-known", "/site/.well-known/acme-challenge", "/site/.well-known/acme-challenge/tok"})
        EXPECT_TRUE(web_server_can_read(tmp.path() + d));
    umask(old_mask);
    EXPECT_EQ(read_file(tmp.path() + "/site/.well-known/acme-challenge/tok"), "tok." + kThumb);
}

TEST_F(Challenges, WebrootRefusesTokensThatAreNotBase64url) {
    use_webroot(tmp.path() + "/site");
    ASSERT_EQ(platform::make_directory(g.webroot, false), 0);
    for (const std::string bad : {"../../escaped", "a/b", "..", "tok.txt", "tok\\x", "tok en", "tok%2F"}) {
        SCOPED_TRACE(bad);
        memset(g.authz, 0, sizeof g.authz);
        g.authz_count = 0;
        add("evil.test", bad);
        EXPECT_EQ(publish_challenges(), -1);
        EXPECT_NE(std::string(g_err).find("evil.test"), std::string::npos) << g_err;
        EXPECT_TRUE(logged("ERROR", "evil.test"));
        EXPECT_STREQ(g.authz[0].file, "");
    }
    EXPECT_EQ(access((tmp.path() + "/escaped").c_str(), F_OK), -1);
    EXPECT_EQ(access((tmp.path() + "/site/.well-known/escaped").c_str(), F_OK), -1);
    EXPECT_TRUE(dir_entries(tmp.path() + "/site/.well-known/acme-challenge").empty());
}

TEST_F(Challenges, WebrootThatCannotHoldFilesFailsOnTheFirstFile) {
    ASSERT_TRUE(write_file(tmp.path() + "/plainfile", ""));
    use_webroot(tmp.path() + "/plainfile");  // a file, so no directory can be made below it
    add("a.test", "tokA");
    add("b.test", "tokB");
    EXPECT_STREQ(acme_check_http(), "[]");
    const std::string path = tmp.path() + "/plainfile/.well-known/acme-challenge/tokA";
    EXPECT_EQ(std::string(acme_last_error()),
              "cannot write challenge file " + path +
                  " \xE2\x80\x94 check the webroot path and that this process may write there");
    EXPECT_TRUE(logged("ERROR", "cannot write challenge file " + path));
    EXPECT_STREQ(g.authz[1].file, "");
}

// A validation whose web-root publication fails part-way takes down every
// token file it wrote before the failure, and nothing else.
TEST_F(Challenges, FailedWebrootPublicationWithdrawsWhatItWrote) {
    struct Case {
        const char *what;
        std::string root;                  // below the temporary directory
        std::vector<std::string> tokens;   // one entry each
        std::string blocker;               // made before publishing, below the challenge directory
        int written;                       // token files put up before the failure
        std::vector<std::string> remains;  // the challenge directory afterwards
    };
    // Long enough that the short tokens fit in a path and the longest does not: the
    // challenge directory is 1007 characters, however long the temporary folder's path.
    const std::string dir_suffix = "/.well-known/acme-challenge";
    std::string deep = "/" + std::string(200, 'd') + "/" + std::string(200, 'e') + "/" + std::string(200, 'f') +
                       "/" + std::string(200, 'g') + "/";
    deep += std::string(1007 - tmp.path().size() - deep.size() - dir_suffix.size(), 'h');
    const std::string long_token(127, 'L');
    const size_t deep_dir = tmp.path().size() + deep.size() + dir_suffix.size();
    ASSERT_LT(deep_dir + 1 + 4, sizeof g.authz[0].file);
    ASSERT_GE(deep_dir + 1 + long_token.size(), sizeof g.authz[0].file);
    // What the path of the long token would have been cut to.
    const std::string cut = long_token.substr(0, sizeof g.authz[0].file - 1 - deep_dir - 1);
    const std::vector<Case> cases = {
        {"second token is not base64url", "/r1", {"tokA", "bad.tok"}, "", 1, {}},
        {"third token file cannot be written", "/r2", {"tokA", "tokB", "tokC"}, "tokC/in-the-way", 2, {"tokC"}},
        {"second path too long for the file field", deep, {"tokA", long_token}, cut, 1, {cut}},
        {"first token file cannot be written", "/r3", {"tokA", "tokB"}, "tokA/in-the-way", 0, {"tokA"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        memset(g.authz, 0, sizeof g.authz);
        g.authz_count = 0;
        set_field(g.state, "ordered");
        use_webroot(tmp.path() + c.root);
        std::filesystem::create_directories(g.webroot);
        const std::string dir = tmp.path() + c.root + dir_suffix;
        for (size_t i = 0; i < c.tokens.size(); ++i) add("d" + std::to_string(i) + ".test", c.tokens[i]);
        if (!c.blocker.empty()) {
            std::filesystem::path blocker = dir + "/" + c.blocker;
            std::filesystem::create_directories(blocker.parent_path());
            ASSERT_TRUE(write_file(blocker.string(), "bystander\n"));
        }

        EXPECT_EQ(acme_validate(), -1);
        EXPECT_STRNE(acme_last_error(), "");
        EXPECT_FALSE(logged("INFO", "preflight"));
        int wrote = 0, removed = 0;
        for (const LogLine &l : log.lines()) {
            wrote += l.message.rfind("publish: wrote " + dir + "/", 0) == 0;
            removed += l.message.rfind("cleanup: removed " + dir + "/", 0) == 0;
        }
        EXPECT_EQ(wrote, c.written);
        EXPECT_EQ(removed, c.written);
        std::vector<std::string> left;
        ASSERT_TRUE(platform::list_directory(dir.c_str(), &left));
        std::sort(left.begin(), left.end());
        EXPECT_EQ(left, c.remains);
        if (!c.blocker.empty()) {
            EXPECT_EQ(read_file(dir + "/" + c.blocker), "bystander\n");
        }
        EXPECT_STREQ(g.state, "ordered");
    }
}

#ifndef _WIN32
// The web root belongs to another user (www-data; here nobody), who can put
// links and FIFOs below it. This root process follows a link only when root
// made it, and writes or removes nothing else on that user's say.
class HostileWebroot : public Challenges {
protected:
    void SetUp() override {
        Challenges::SetUp();
        if (geteuid() != 0) GTEST_SKIP() << "only root can stand in for two users";
        root = tmp.path() + "/site";
        secret_dir = tmp.path() + "/root-only";
        ASSERT_EQ(mkdir(root.c_str(), 0755), 0);
        ASSERT_EQ(chown(root.c_str(), kOtherUser, kOtherUser), 0);
        ASSERT_EQ(mkdir(secret_dir.c_str(), 0700), 0);
        ASSERT_TRUE(write_file(secret_dir + "/victim", "secret\n"));
        use_webroot(root);
    }
    // The root-only folder holds its one file, unchanged.
    void expect_secrets_untouched() {
        EXPECT_EQ(dir_entries(secret_dir), (std::set<std::string>{"victim"}));
        EXPECT_EQ(read_file(secret_dir + "/victim"), "secret\n");
    }
    std::string root, secret_dir;
};

TEST_F(HostileWebroot, LinksOfOtherUsersStopThePublicationAndNameTheLink) {
    struct Case {
        const char *what;
        std::function<void()> plant;
        std::string token;
        std::string refused;  // the start of the error, naming the link
    };
    const std::string wk = "/.well-known", ac = "/.well-known/acme-challenge";
    const std::vector<Case> cases = {
        {"acme-challenge swapped for a link into a root-only folder",
         [&] {
             mkdir((root + wk).c_str(), 0755);
             ASSERT_TRUE(plant_link(secret_dir, root + ac, kOtherUser));
         },
         "tok", "refusing to follow the link " + root + ac + ": it belongs to user 65534"},
        {".well-known made a link by the web root's owner",
         [&] { ASSERT_TRUE(plant_link(secret_dir, root + wk, kOtherUser)); }, "tok",
         "refusing to follow the link " + root + wk + ": it belongs to user 65534"},
        {"root's link leads through a link of another user",
         [&] {
             const std::string shared = tmp.path() + "/shared";
             mkdir(shared.c_str(), 0755);
             ASSERT_EQ(chown(shared.c_str(), kOtherUser, kOtherUser), 0);
             ASSERT_TRUE(plant_link(secret_dir, shared + "/wk", kOtherUser));
             ASSERT_TRUE(plant_link(shared + "/wk", root + wk, 0));
         },
         "tok", "refusing to follow the link " + tmp.path() + "/shared/wk: it belongs to user 65534"},
        {"a link at the token's name to a root file",
         [&] {
             std::filesystem::create_directories(root + ac);
             ASSERT_TRUE(plant_link(secret_dir + "/victim", root + ac + "/shadow", kOtherUser));
         },
         "shadow", "refusing to replace the link " + root + ac + "/shadow: it belongs to user 65534"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove_all(root + wk);
        std::filesystem::remove_all(tmp.path() + "/shared");
        memset(g.authz, 0, sizeof g.authz);
        g.authz_count = 0;
        add("a.test", c.token);
        c.plant();

        EXPECT_EQ(acme_validate(), -1);
        EXPECT_EQ(std::string(g_err).rfind(c.refused, 0), 0u) << g_err;
        EXPECT_TRUE(logged("ERROR", c.refused));
        EXPECT_STREQ(g.authz[0].file, "");
        expect_secrets_untouched();
    }
}

// The administrator's usual set-up: .well-known is root's link to a folder
// several sites share. It is followed, and the answers land and go there.
TEST_F(HostileWebroot, RootsLinkToASharedFolderKeepsWorking) {
    const std::string shared = tmp.path() + "/shared";
    ASSERT_EQ(mkdir(shared.c_str(), 0755), 0);
    ASSERT_TRUE(plant_link(shared, root + "/.well-known", 0));
    add("a.test", "tok");
    ASSERT_EQ(publish_challenges(), 0) << g_err;
    EXPECT_EQ(read_file(shared + "/acme-challenge/tok"), "tok." + kThumb);
    withdraw_challenges();
    EXPECT_TRUE(dir_entries(shared + "/acme-challenge").empty());
}

// A FIFO at a token's name is never opened, so nothing reaches its reader.
TEST_F(HostileWebroot, FifoAtTheTokensNameIsNotWritten) {
    const std::string fifo = root + "/.well-known/acme-challenge/fifo0";
    std::filesystem::create_directories(root + "/.well-known/acme-challenge");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0666), 0);
    // A reader, so that a writer would not block on opening it.
    base::UniqueFd reader(open(fifo.c_str(), O_RDONLY | O_NONBLOCK));
    ASSERT_TRUE(reader.valid());
    add("a.test", "fifo0");

    EXPECT_EQ(publish_challenges(), -1);
    EXPECT_EQ(std::string(g_err), "refusing to write " + fifo + ": it is a FIFO, socket or device, not a regular file");
    char buf[64];
    EXPECT_LE(read(reader.get(), buf, sizeof buf), 0);
    struct stat st;
    ASSERT_EQ(lstat(fifo.c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
}

// Withdrawal removes the file this run wrote and nothing that took its name since.
TEST_F(HostileWebroot, WithdrawalLeavesWhatReplacedTheAnswerFile) {
    struct Case {
        const char *what;
        std::function<void(const std::string &file)> replace;
    };
    const Case cases[] = {
        {"a link to a root file",
         [&](const std::string &file) {
             ASSERT_EQ(unlink(file.c_str()), 0);
             ASSERT_TRUE(plant_link(secret_dir + "/victim", file, kOtherUser));
         }},
        {"another regular file",
         [&](const std::string &file) {
             // Made while the old one still exists, so it cannot get its inode.
             ASSERT_TRUE(write_file(file + ".new", "someone else's\n"));
             ASSERT_EQ(rename((file + ".new").c_str(), file.c_str()), 0);
         }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        memset(g.authz, 0, sizeof g.authz);
        g.authz_count = 0;
        add("a.test", "tok");
        ASSERT_EQ(publish_challenges(), 0) << g_err;
        const std::string file = g.authz[0].file;
        c.replace(file);
        withdraw_challenges();
        EXPECT_TRUE(platform::exists_no_follow(file.c_str()));
        EXPECT_TRUE(logged("DEBUG", "cleanup: could not remove " + file + " (harmless): it is no longer the file "
                                    "this run wrote"));
        expect_secrets_untouched();
        ASSERT_EQ(unlink(file.c_str()), 0);
    }
}
#endif

// Self-check verdicts against a scripted web server; every token names a case.
TEST_F(Challenges, SelfCheckVerdicts) {
    const std::string ka_of_match = "match." + kThumb;
    std::map<std::string, PlainReply> replies = {
        {"match", PlainReply::http(200, "", ka_of_match)},
        {"newline", PlainReply::http(200, "", "newline." + kThumb + "\n")},
        {"quoted", PlainReply::http(200, "", "say \"hi\" \\o/\r\n")},
        {"tabbed", PlainReply::http(200, "", "<p>\tbell\x07\x1b")},
        {"long", PlainReply::http(200, "", std::string(200, 'x'))},
        {"missing", PlainReply::http(404, "", "not here")},
        {"https", PlainReply::http(301, "Location: https://a.test/elsewhere\r\n", "")},
        // The prober's error quotes the URL: a detail that doubles when escaped.
        {"quotes", PlainReply::http(302, "Location: ftp://" + std::string(500, '"') + "\r\n", "")},
    };
    PlainHttpServer web([&](const PlainRequest &r) {
        auto it = replies.find(r.target.substr(r.target.rfind('/') + 1));
        return it == replies.end() ? PlainReply::http(500, "", "") : it->second;
    });
    ASSERT_TRUE(web.start());
    struct Case {
        std::string token;
        int reachable;
        std::string detail;
    };
    const std::vector<Case> cases = {
        {"match", 1, "200 and body matches key authorization"},
        {"newline", 0, "200 but body does NOT match: got 'newline." + kThumb + " '"},
        {"quoted", 0, "200 but body does NOT match: got 'say \"hi\" \\o/  '"},
        // Raw control characters are not allowed in a JSON string.
        {"tabbed", 0, "200 but body does NOT match: got '<p> bell  '"},
        {"long", 0, "200 but body does NOT match: got '" + std::string(120, 'x') + "'"},
        {"missing", 0, "HTTP 404"},
        {"https", 1, "redirected to https (accepted by CA)"},
        // 400 characters of prober text, escaped until 598 (599 to finish a pair).
        {"quotes", 0, "preflight: unsupported URL ftp://" + std::string(283, '"')},
    };
    for (const Case &c : cases) add(c.token + ".test", c.token, web.url() + "/.well-known/acme-challenge/" + c.token);
    add("closed.test", "closed", "http://127.0.0.1:" + std::to_string(free_port()) + "/.well-known/acme-challenge/x");
    add("done.test", "");

    const char *text = acme_check_http();
    EXPECT_STREQ(acme_last_error(), "");  // failed probes are reported, not errors
    EXPECT_NE(std::string(text).find("got 'say \\\"hi\\\" \\\\o/  '"), std::string::npos) << text;
    JsonValue report = parse_report(text);
    ASSERT_EQ(report.items.size(), cases.size() + 2);
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].token);
        const JsonValue &o = report.items[i];
        EXPECT_EQ(o.keys(), (std::vector<std::string>{"domain", "token", "key_authorization", "url", "status",
                                                      "reachable", "detail", "address_family", "address"}));
        // Every answer here came from the IPv4 loopback (the HTTPS outcome after the redirect that led there).
        EXPECT_EQ(o.get("address_family")->text, "IPv4");
        EXPECT_EQ(o.get("address")->text, "127.0.0.1");
        EXPECT_EQ(o.get("reachable")->text, std::to_string(cases[i].reachable));
        EXPECT_EQ(o.get("detail")->text, cases[i].detail);
        EXPECT_TRUE(logged("INFO", "preflight " + cases[i].token + ".test: " + (cases[i].reachable ? "PASS" : "FAIL")));
    }
    const JsonValue &closed = report.items[cases.size()];
    EXPECT_EQ(closed.get("reachable")->text, "0");
    EXPECT_EQ(closed.get("detail")->text.rfind("preflight: cannot connect to 127.0.0.1", 0), 0u)
        << closed.get("detail")->text;
    const JsonValue &done = report.items[cases.size() + 1];
    EXPECT_EQ(done.get("reachable")->text, "0");
    EXPECT_EQ(done.get("detail")->text, "");
    EXPECT_FALSE(logged("INFO", "preflight done.test"));
}

TEST_F(Challenges, CheckInStandaloneModeServesFromOneListener) {
    const std::string base = "http://127.0.0.1:" + std::to_string(g.listen_port) + "/.well-known/acme-challenge/";
    add("a.test", "tokA", base + "tokA");
    add("b.test", "tokB", base + "tokB");
    add("c.test", "");

    for (int round = 1; round <= 2; ++round) {
        SCOPED_TRACE(round);
        JsonValue report = parse_report(acme_check_http());
        ASSERT_EQ(report.items.size(), 3u);
        EXPECT_EQ(report.items[0].get("reachable")->text, "1");
        EXPECT_EQ(report.items[1].get("reachable")->text, "1");
        EXPECT_TRUE(acme_http01_running());
    }
    // The prober stops reading at the end of the body, which may be before
    // the listener has counted the reply: allow it a moment.
    int hits = 0, served = 0, misses = 0;
    for (int waited = 0; waited < 2000; waited += 10) {
        acme_http01_counters(&hits, &served, &misses);
        if (served >= 4) break;
        usleep(10 * 1000);
    }
    EXPECT_EQ(served, 4);  // the second check reused the running listener
    int starts = 0;
    for (const std::string &m : log.messages()) starts += m.rfind("publish: starting standalone listener", 0) == 0;
    EXPECT_EQ(starts, 1);
    EXPECT_TRUE(logged("INFO", "publish: 3 token(s) registered with listener on port " +
                                   std::to_string(g.listen_port)));

    withdraw_challenges();
    EXPECT_FALSE(acme_http01_running());
}

TEST_F(Challenges, ListenerThatCannotStartFailsTheCheck) {
    PlainHttpServer squatter([](const PlainRequest &) { return PlainReply::close(); });
    ASSERT_TRUE(squatter.start());
    g.listen_port = squatter.port();
    add("a.test", "tokA");
    EXPECT_STREQ(acme_check_http(), "[]");
    EXPECT_NE(std::string(acme_last_error()).find("bind 127.0.0.1:" + std::to_string(squatter.port())),
              std::string::npos)
        << acme_last_error();
    EXPECT_FALSE(acme_http01_running());
}

}  // namespace
