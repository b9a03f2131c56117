// SPDX-License-Identifier: Apache-2.0
// The status report, reset and the host wrappers over the listener, the
// web.config writer and the run log.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "core/core.h"
#include "core/crypto.h"
#include "http/net.h"
#include "support/process.h"
#include "support/strict_json.h"
#include "support/tls_identity.h"
#include "support/tls_server.h"

using testsupport::http_response;
using testsupport::HttpRequest;
using testsupport::JsonValue;
using testsupport::parse_strict_json;
using testsupport::read_file;
using testsupport::ScriptedTlsServer;
using testsupport::TempDir;

namespace {

// The record as the library holds it at load: all zero.
void fresh_process_state() {
    // A listener left by an earlier test is stopped before the record is cleared, so it does not
    // run on beside the next test's own.
    if (acme_http01_running()) acme_http01_stop();
    memset(&g, 0, sizeof g);
    // These buffers live outside g, so the memset does not reach them. They are read as C strings,
    // so clearing the first byte is enough to empty them.
    g_err[0] = g_cert_pem[0] = g_key_pem[0] = g_path_key[0] = g_path_fullchain[0] = '\0';
}

// A report that does not parse is recorded as a failure with its text, and an empty value is
// returned so that the caller's remaining checks still run.
JsonValue status_doc() {
    std::string text = acme_status();
    std::string why;
    auto doc = parse_strict_json(text, &why);
    EXPECT_TRUE(doc.has_value()) << "status is not JSON (" << why << "): " << text;
    return doc ? *doc : JsonValue{};
}

// Gives a member as text, numbers included, which is why ports and counters are compared with
// strings. An absent member reads as "<missing>", so it cannot pass for one that is present but
// empty.
std::string member(const JsonValue &doc, const char *name) {
    const JsonValue *v = doc.get(name);
    return v ? v->text : "<missing>";
}

// An absent member and an empty array both give an empty list here; the key list checked in
// BeforeInitHoldsTheEmptyRun is what proves that the member is there.
std::vector<std::string> domains_of(const JsonValue &doc) {
    std::vector<std::string> out;
    if (const JsonValue *d = doc.get("domains"))
        for (const JsonValue &v : d->items) out.push_back(v.text);
    return out;
}

// One plain request to the listener; the reply is not needed.
void knock(int port, const std::string &path) {
    std::string error;
    net::Socket s = net::connect_tcp("127.0.0.1", std::to_string(port).c_str(), 2000, 2000, &error);
    // A fatal assertion in a helper ends only the helper. The calling test goes on, and its
    // listener counts then fail as well.
    ASSERT_TRUE(s.valid()) << error;
    std::string req = "GET " + path + " HTTP/1.1\r\nHost: x\r\n\r\n";
    ASSERT_TRUE(net::send_all(s.get(), req.data(), req.size()));
    char buf[512];
    // Reading until the listener closes, or a read fails, makes the caller wait for the request to
    // be handled before it looks at the counters. The bound of 64 reads of at most 512 bytes keeps
    // a talkative peer from holding the test.
    for (int i = 0; i < 64 && net::recv_some(s.get(), buf, sizeof buf) > 0; ++i) {
    }
}

TEST(StatusReport, BeforeInitHoldsTheEmptyRun) {
    fresh_process_state();
    JsonValue doc = status_doc();
    // The names are compared as an ordered list, so a member that is added, dropped or moved fails
    // here and the list has to be changed with the report.
    EXPECT_EQ(doc.keys(), (std::vector<std::string>{"state", "order_status", "challenge", "mode", "listen_port",
                                                    "listener_running", "listener_hits", "listener_served",
                                                    "listener_misses", "log", "domains", "cert_path", "key_path",
                                                    "error"}));
    EXPECT_EQ(member(doc, "state"), "");
    EXPECT_EQ(member(doc, "order_status"), "");
    EXPECT_EQ(member(doc, "challenge"), "http-01");
    EXPECT_EQ(member(doc, "mode"), "standalone");
    EXPECT_EQ(member(doc, "listen_port"), "0");
    EXPECT_EQ(member(doc, "listener_running"), "0");
    EXPECT_EQ(member(doc, "log"), acme_log_path());
    EXPECT_TRUE(domains_of(doc).empty());
    EXPECT_EQ(member(doc, "cert_path"), "");
    EXPECT_EQ(member(doc, "key_path"), "");
    EXPECT_EQ(member(doc, "error"), "");
    // This looks at the whole text, values included. It works here because the run is empty; a log
    // path with a space in it would trip it too.
    EXPECT_EQ(std::string(acme_status()).find_first_of(" \t\r\n"), std::string::npos) << "no whitespace";
}

TEST(StatusReport, ShowsTheRunAndTheListener) {
    fresh_process_state();
    set_field(g.state, "ordered");
    set_field(g.order_status, "pending");
    g.mode = 1;
    // Deliberately not the port the listener gets below: the report has to show the configured
    // port from the record, even when the listener was started on another.
    g.listen_port = 8123;
    // The count decides how many entries of domains are reported, so it has to be set along with
    // the names.
    g.domain_count = 2;
    set_field(g.domains[0], "a.lumivane.test");
    set_field(g.domains[1], "b.lumivane.test");
    int port = testsupport::free_port();
    ASSERT_EQ(acme_listener_start_at("127.0.0.1", port), 0) << acme_last_error();
    // Three requests with one success: ping is answered, while the unknown token and the path
    // outside the challenge directory are misses. That gives hits 3, served 1, misses 2 in the
    // text below.
    knock(port, "/.well-known/acme-challenge/ping");
    knock(port, "/.well-known/acme-challenge/unknown");
    knock(port, "/elsewhere");

    set_field(g_path_fullchain, "/srv/certs/fullchain.pem");
    set_field(g_path_key, "/srv/certs/privkey.pem");
    // Set after the listener start, because a successful start clears the last error and would
    // wipe this text.
    set_field(g_err, "order poll HTTP 500");

    // The exact text: member order, numbers as numbers, no whitespace.
    EXPECT_EQ(std::string(acme_status()),
              "{\"state\":\"ordered\",\"order_status\":\"pending\",\"challenge\":\"http-01\",\"mode\":\"webroot\","
              "\"listen_port\":8123,\"listener_running\":1,\"listener_hits\":3,\"listener_served\":1,"
              "\"listener_misses\":2,\"log\":\"" +
                  std::string(acme_log_path()) +
                  "\",\"domains\":[\"a.lumivane.test\",\"b.lumivane.test\"],"
                  "\"cert_path\":\"/srv/certs/fullchain.pem\",\"key_path\":\"/srv/certs/privkey.pem\","
                  "\"error\":\"order poll HTTP 500\"}");
    // Parsed while the listener still runs; after the stop below, listener_running would read 0.
    // The checks that follow use this parsed copy.
    JsonValue doc = status_doc();
    acme_listener_stop();
    EXPECT_EQ(member(doc, "state"), "ordered");
    EXPECT_EQ(member(doc, "order_status"), "pending");
    EXPECT_EQ(member(doc, "mode"), "webroot");
    EXPECT_EQ(member(doc, "listen_port"), "8123");
    EXPECT_EQ(member(doc, "listener_running"), "1");
    EXPECT_EQ(member(doc, "listener_hits"), "3");
    EXPECT_EQ(member(doc, "listener_served"), "1");
    EXPECT_EQ(member(doc, "listener_misses"), "2");
    EXPECT_EQ(domains_of(doc), (std::vector<std::string>{"a.lumivane.test", "b.lumivane.test"}));
}

// Paths, errors and raw stored values of every shape still give a report that
// is JSON and reads back as what the library holds.
TEST(StatusReport, StaysJsonWhateverTheValuesHold) {
    fresh_process_state();
    // The real message of a refused configuration holds quotes and backslashes.
    ASSERT_EQ(acme_init(R"({"directory_url":"https://127.0.0.1:1/dir","mode":"webroot"})"), -1);
    // Kept as a copy because the loop below overwrites g_err.
    const std::string init_error = acme_last_error();
    ASSERT_NE(init_error.find('"'), std::string::npos);
    ASSERT_NE(init_error.find('\\'), std::string::npos);
    // The parser undoes the escaping, so equality with the held message shows that its quotes and
    // backslashes came through exactly once escaped.
    EXPECT_EQ(member(status_doc(), "error"), init_error);
    // A refused configuration leaves "idle", which differs from the empty state of a process that
    // never called acme_init.
    EXPECT_EQ(member(status_doc(), "state"), "idle");

    struct Case {
        const char *name;
        const char *stored;   // the text the library holds
        const char *decoded;  // what a JSON reader must get back
    };
    // These fields are plain text, so each backslash is escaped by itself: the doubled ones in the
    // Windows path come back doubled, not merged. A control character becomes one space, so "x",
    // CR, LF, "y" reads back as "x", two spaces, "y".
    const Case paths[] = {
        {"quote and backslash", "/tmp/a\"b\\c/fullchain.pem", "/tmp/a\"b\\c/fullchain.pem"},
        {"windows path", "C:\\\\certs\\\\fullchain.pem", "C:\\\\certs\\\\fullchain.pem"},
        {"line breaks and a tab", "/tmp/x\r\ny\tz", "/tmp/x  y z"},
    };
    for (const Case &c : paths) {
        SCOPED_TRACE(c.name);
        set_field(g_path_fullchain, c.stored);
        set_field(g_path_key, c.stored);
        set_field(g_err, c.stored);
        // Unlike the other three, this text is a field of g, and it adds a member to the report
        // that an ordinary run does not have.
        set_field(g.account_key_problem, c.stored);
        JsonValue doc = status_doc();
        EXPECT_EQ(member(doc, "cert_path"), c.decoded);
        EXPECT_EQ(member(doc, "key_path"), c.decoded);
        EXPECT_EQ(member(doc, "error"), c.decoded);
        // Present only while there is one, just before the error.
        EXPECT_EQ(member(doc, "account_key_problem"), c.decoded);
        // With the extra member the report has 15 keys, so size minus 2 is index 13, directly
        // before "error" at index 14.
        EXPECT_EQ(doc.keys()[doc.keys().size() - 2], "account_key_problem");
    }
    // Emptying the text takes the member out of the report again before the raw cases run.
    g.account_key_problem[0] = '\0';

    // Names and the order status are stored as raw JSON text: sound string
    // text goes in unchanged, anything else is escaped so it survives.
    const Case raw[] = {
        {"escaped quote", "x\\\"y", "x\"y"},
        {"unicode escape", "caf\\u00e9", "caf\xC3\xA9"},
        {"bare quote", "bad\"quote", "bad\"quote"},
        {"object element", "{\"k\":1}", "{\"k\":1}"},
        {"escape cut at the end", "abc\\", "abc\\"},
        {"short unicode escape", "ab\\u12", "ab\\u12"},
        {"control character", "a\x01z", "a z"},
    };
    for (const Case &c : raw) {
        SCOPED_TRACE(c.name);
        g.domain_count = 2;
        set_field(g.domains[0], "plain.lumivane.test");
        // The tested text follows a plain name, so the check also shows that a difficult element
        // leaves its neighbour and the array's length intact.
        set_field(g.domains[1], c.stored);
        set_field(g.order_status, c.stored);
        JsonValue doc = status_doc();
        EXPECT_EQ(domains_of(doc), (std::vector<std::string>{"plain.lumivane.test", c.decoded}));
        EXPECT_EQ(member(doc, "order_status"), c.decoded);
    }
}

TEST(Reset, BeforeInitNeedsNoNetwork) {
    fresh_process_state();
    set_field(g_err, "earlier failure");
    set_field(g_cert_pem, "CHAIN");
    set_field(g_key_pem, "KEY");
    set_field(g_path_fullchain, "/x/fullchain.pem");
    // The record holds no configuration to initialise again, so reset only clears and succeeds
    // without contacting a directory.
    EXPECT_EQ(acme_reset(), 0);
    EXPECT_STREQ(g.state, "idle");
    EXPECT_EQ(g.listen_port, 0);
    // The stored address was empty, so the default is filled in. The next test covers an address
    // that was set.
    EXPECT_STREQ(g.listen_addr, "0.0.0.0");
    EXPECT_EQ(g.inited, 0);
    EXPECT_STREQ(acme_last_error(), "earlier failure") << "reset keeps the last error";
    // The certificate and key texts held in memory are dropped, while the path of the stored chain
    // survives, as checked two lines down.
    EXPECT_STREQ(acme_get_certificate(), "");
    EXPECT_STREQ(acme_get_private_key(), "");
    EXPECT_STREQ(acme_get_certificate_path(), "/x/fullchain.pem");
}

TEST(Reset, UninitialisedClientKeepsOnlyTheListenerAddress) {
    fresh_process_state();
    set_field(g.state, "idle");
    g.listen_port = 9443;
    set_field(g.listen_addr, "127.0.0.2");
    g.mode = 1;
    set_field(g.webroot, "/srv/www");
    set_field(g.domains[0], "a.lumivane.test");
    g.domain_count = 1;
    EXPECT_EQ(acme_reset(), 0);
    EXPECT_EQ(g.listen_port, 9443);
    EXPECT_STREQ(g.listen_addr, "127.0.0.2");
    // Mode, webroot and domains go back to their empty values because no initialised client stands
    // behind them; mode 0 is standalone.
    EXPECT_EQ(g.mode, 0);
    EXPECT_STREQ(g.webroot, "");
    EXPECT_EQ(g.domain_count, 0);
}

// A directory-only CA: enough for acme_init.
class DirectoryServer : public ::testing::Test {
protected:
    void SetUp() override {
        fresh_process_state();
        // The handler reads base_ when a request comes in, not when it is created. base_ is filled
        // right after the server has its address, before any test calls acme_init. Other targets
        // get 404, so a test that needed more than the directory would fail.
        server_ = std::make_unique<ScriptedTlsServer>([this](const HttpRequest &r) -> std::optional<std::string> {
            if (r.method == "GET" && r.target == "/dir")
                return http_response(200, "{\"newNonce\":\"" + base_ + "/nonce\",\"newAccount\":\"" + base_ +
                                              "/acct\",\"newOrder\":\"" + base_ + "/order\"}");
            return http_response(404, "");
        });
        base_ = server_->url("");
    }
    // Each comparison adds 0 or 1. The server keeps its requests for the whole test, so callers
    // compare counts taken before and after a step.
    int directory_fetches() const {
        int n = 0;
        for (const HttpRequest &r : server_->requests()) n += r.method == "GET" && r.target == "/dir";
        return n;
    }
    // The extra text is pasted in before the closing brace, so it is either empty or starts with a
    // comma. No value is escaped here, so each has to be valid JSON string text already.
    std::string config(const std::string &extra) const {
        return "{\"directory_url\":\"" + server_->url("/dir") + "\",\"storage_dir\":\"" + dir_.path() +
               "\",\"ca_bundle\":\"" + testsupport::shared_identity_bundle() + "\"" + extra + "}";
    }

    TempDir dir_;
    std::string base_;
    // Declared last and so destroyed first, which keeps base_ alive for as long as the server's
    // handler may read it.
    std::unique_ptr<ScriptedTlsServer> server_;
};

TEST_F(DirectoryServer, ResetReinitialisesWithTheSameSettings) {
    const std::string www = dir_.file("www");
    // The mode and webroot are those expected after the reset. A webroot alone selects mode 1;
    // with "standalone" given as well, the mode is 0 but the webroot is still kept.
    struct Case {
        const char *name;
        std::string extra;
        int mode;
        std::string webroot;
    } cases[] = {
        {"defaults", "", 0, ""},
        {"webroot", ",\"webroot\":\"" + www + "\"", 1, www},
        {"webroot kept in standalone", ",\"webroot\":\"" + www + "\",\"mode\":\"standalone\"", 0, www},
        {"every setting",
         ",\"email\":\"ops@lumivane.test\",\"listen_port\":9081,\"listen_addr\":\"127.0.0.1\",\"skip_preflight\":true",
         0, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(acme_init(config(c.extra).c_str()), 0) << acme_last_error();
        // A copy of the whole record as acme_init left it, so settings the case does not name,
        // such as defaults, are compared too.
        acme_client before = g;
        // Stands in for a run that is under way. These three values belong to the old run, and the
        // reset has to replace or empty them.
        set_field(g.state, "ordered");
        set_field(g.account_kid, "https://ca/acct/1");
        set_field(g.nonce, "used-nonce");
        int fetches = directory_fetches();

        EXPECT_EQ(acme_reset(), 0) << acme_last_error();
        // Exactly one more fetch shows that reset really initialised again, rather than just
        // putting the old record back.
        EXPECT_EQ(directory_fetches(), fetches + 1);
        EXPECT_STREQ(g.state, "inited");
        EXPECT_EQ(g.mode, c.mode);
        EXPECT_EQ(g.webroot, c.webroot);
        EXPECT_STREQ(g.directory_url, before.directory_url);
        EXPECT_STREQ(g.email, before.email);
        EXPECT_STREQ(g.storage_dir, before.storage_dir);
        EXPECT_EQ(g.insecure, before.insecure);
        EXPECT_EQ(g.listen_port, before.listen_port);
        EXPECT_STREQ(g.listen_addr, before.listen_addr);
        EXPECT_EQ(g.skip_preflight, before.skip_preflight);
        // The storage directory is unchanged, so the same thumbprint means the stored key was used
        // again; a newly made key would give another one.
        EXPECT_STREQ(g.thumbprint, before.thumbprint) << "the account key is read back";
        EXPECT_STREQ(g.account_kid, "");
        EXPECT_STREQ(g.nonce, "");
    }
}

TEST_F(DirectoryServer, ResetReportsAFailedReinitialisation) {
    ASSERT_EQ(acme_init(config("").c_str()), 0) << acme_last_error();
    // Destroying the server leaves nothing to answer on its address, so the directory fetch inside
    // the reset fails.
    server_.reset();  // the CA is gone
    EXPECT_EQ(acme_reset(), -1);
    EXPECT_STRNE(acme_last_error(), "");
    // The record was cleared before the new attempt, so a failure leaves an idle client and not
    // the earlier "inited" one.
    EXPECT_STREQ(g.state, "idle");
    EXPECT_EQ(g.inited, 0);
    EXPECT_EQ(member(status_doc(), "error"), acme_last_error());
}

TEST_F(DirectoryServer, ResetStopsARunningListener) {
    // Both cases are needed because reset takes different ways: without an initialised client it
    // only clears, with one it also fetches the directory again.
    for (bool initialised : {false, true}) {
        SCOPED_TRACE(initialised ? "initialised" : "not initialised");
        fresh_process_state();
        if (initialised) {
            ASSERT_EQ(acme_init(config("").c_str()), 0) << acme_last_error();
        }
        ASSERT_EQ(acme_listener_start_at("127.0.0.1", testsupport::free_port()), 0) << acme_last_error();
        ASSERT_EQ(acme_listener_running(), 1);
        // The result is left unchecked since only the effect on the listener matters here; the
        // other tests cover what reset returns.
        acme_reset();
        EXPECT_EQ(acme_listener_running(), 0);
        EXPECT_EQ(member(status_doc(), "listener_running"), "0");
    }
}

// emit writes the same file the writer would, picked by the configured mode.
TEST(EmitIisConfig, WritesTheVariantOfTheMode) {
    TempDir dir;
    // A null or empty path writes web.config to the current directory, so the test works inside
    // its temporary directory and remembers where to go back to.
    const std::filesystem::path old_cwd = std::filesystem::current_path();
    std::filesystem::current_path(dir.path());
    struct Case {
        const char *name;
        const char *path;  // as given to emit
        const char *written;
        int mode, port, proxy;
    } cases[] = {
        {"null path, standalone", nullptr, "web.config", 0, 8080, 1},
        {"empty path, webroot", "", "web.config", 1, 8080, 0},
        {"named file, standalone", "site.config", "site.config", 0, 5001, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        fresh_process_state();
        // Two cases write web.config. Removing it first keeps a case that writes nothing from
        // passing on the file of the one before.
        std::remove(c.written);
        g.mode = c.mode;
        g.listen_port = c.port;
        // A leftover message, so the check below shows that success clears the error.
        set_field(g_err, "stale");
        EXPECT_EQ(acme_emit_iis_config(c.path), 0) << acme_last_error();
        EXPECT_STREQ(acme_last_error(), "");
        // The expected file comes from the writer itself, with the variant named outright: 1 for
        // standalone and 0 for webroot. That tests emit's choice of variant, port and path.
        ASSERT_EQ(acme_write_iis_config_mode("expected.config", c.port, c.proxy), 0);
        std::string got = read_file(c.written);
        EXPECT_FALSE(got.empty());
        EXPECT_EQ(got, read_file("expected.config"));
        // Both files come from the same writer and would change together, so the size pins the
        // text itself. The standalone variant holds the port once: 2286 plus the 4 digits of 8080
        // is 2290. The webroot variant is 2059 whatever the port.
        EXPECT_EQ(got.size(), c.proxy ? 2286 + std::to_string(c.port).size() : 2059u);
    }
    // A file that cannot be written reports the writer's failure.
    fresh_process_state();
    // The directory does not exist and emit does not create it, so opening the file fails.
    EXPECT_EQ(acme_emit_iis_config("missing-dir/web.config"), -1);
    EXPECT_STRNE(acme_last_error(), "");
    // The working directory belongs to the whole process, so it is put back for later tests, and
    // before the temporary directory is removed.
    std::filesystem::current_path(old_cwd);
}

TEST(ListenerWrappers, ForwardToTheListener) {
    fresh_process_state();
    int port = testsupport::free_port();
    set_field(g.listen_addr, "127.0.0.1");
    g.listen_port = port;
    set_field(g_err, "stale");
    ASSERT_EQ(acme_listener_start(), 0) << acme_last_error();
    EXPECT_STREQ(acme_last_error(), "");
    EXPECT_EQ(acme_listener_running(), 1);
    EXPECT_EQ(acme_http01_port(), port) << "started on the configured port";
    knock(port, "/.well-known/acme-challenge/ping");
    knock(port, "/.well-known/acme-challenge/nope");

    // Starting from -1 shows that each counter was really written, since 0 would be a possible
    // count.
    int hits = -1, served = -1, misses = -1;
    acme_listener_counters(&hits, &served, &misses);
    EXPECT_EQ(hits, 2);
    EXPECT_EQ(served, 1);
    EXPECT_EQ(misses, 1);
    int only_misses = -1;
    // Null is allowed for a counter the caller does not want; the remaining one is still filled
    // in.
    acme_listener_counters(nullptr, nullptr, &only_misses);
    EXPECT_EQ(only_misses, 1);

    set_field(g_err, "stale");
    EXPECT_EQ(acme_listener_stop(), 0);
    EXPECT_STREQ(acme_last_error(), "");
    EXPECT_EQ(acme_listener_running(), 0);

    // A start that fails leaves the listener's own message, not an older one.
    set_field(g_err, "stale");
    // The listener has been stopped, so the port is free and the address text alone makes this
    // start fail.
    EXPECT_EQ(acme_listener_start_at("not-an-address", port), -1);
    EXPECT_EQ(std::string(acme_last_error()).find("stale"), std::string::npos) << acme_last_error();
    EXPECT_NE(std::string(acme_last_error()).find("http01: bind"), std::string::npos) << acme_last_error();
    EXPECT_EQ(acme_listener_running(), 0);
}

TEST(LogInit, OpensTheRunLogShownInTheStatus) {
#ifdef _WIN32
    GTEST_SKIP() << "the name holds a quote and a backslash, which Windows file names cannot";
#endif
    fresh_process_state();
    TempDir dir;
    // The quote and the backslash have to be escaped in the report, yet the file itself must be
    // opened under the exact name.
    const std::string path = dir.file("run \"one\" \\ log.txt");
    acme_log_init(path.c_str(), 3, 0);
    EXPECT_EQ(acme_log_path(), path);
    EXPECT_EQ(acme_log_level(), 3);
    // Level 3 is debug, and the log was opened at level 3, so this line is just within the limit
    // and gets written.
    acme_log(3, "debug line from the host");
    EXPECT_EQ(member(status_doc(), "log"), path);
    // Closed before it is read back, so that no line is still waiting in a buffer.
    acme_log_close();
    std::string text = read_file(path);
    EXPECT_NE(text.find("level=3"), std::string::npos) << text;
    EXPECT_NE(text.find("DEBUG debug line from the host"), std::string::npos) << text;
    acme_log_init(dir.file("after.log").c_str(), 2, 1);  // back to the default level for later tests
    acme_log_close();
}

}  // namespace
