// SPDX-License-Identifier: Apache-2.0
// The lumivane-acme command against Pebble, as an administrator runs it:
// issue, the renewal skip, renewal inside the CA's window naming the
// certificate it replaces, --force and the deploy hook, --check, webroot
// mode, the lock, SIGTERM during validation, and the .pfx files.
#include <dirent.h>
#include <mbedtls/x509_crt.h>
#include <signal.h>
#include <sys/stat.h>

#include <ctime>
#include <fstream>

#include "e2e/e2e_fixture.h"
#include "support/command.h"
#include "support/json_doc.h"
#include "support/mbedtls_owners.h"

namespace e2e {
namespace {

using testsupport::files_in;

const std::string kTool = LUMIVANE_ACME_TOOL;
const std::string kLocal80 = "127.0.0.1:80";
// Short enough that a renewal window opens a few seconds after issuance.
constexpr int kShortLife = 12;

void write_file(const std::string &path, const std::string &text) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

struct CertFacts {
    std::string ari_id;  // base64url(AKI key id) "." base64url(serial)
    long long not_before = 0, not_after = 0;
    // Pebble 2.6 finds the order of a certificate named in "replaces" by a
    // serial text that drops the DER's leading zero byte, so it answers 500
    // for such serials (about one in 256) although its renewalInfo knows them.
    bool pebble_takes_replaces = true;
};

long long utc(const mbedtls_x509_time &t) {
    struct tm tmv {};
    tmv.tm_year = t.year - 1900;
    tmv.tm_mon = t.mon - 1;
    tmv.tm_mday = t.day;
    tmv.tm_hour = t.hour;
    tmv.tm_min = t.min;
    tmv.tm_sec = t.sec;
    return (long long)timegm(&tmv);
}

std::string b64url(const unsigned char *p, size_t n) {
    std::string out(4 * n / 3 + 8, '\0');
    out.resize(acme_b64url(p, n, out.data()));
    return out;
}

CertFacts facts_of(const std::string &fullchain) {
    CertFacts f;
    CrtOwner crt;
    if (mbedtls_x509_crt_parse_file(&crt.v, fullchain.c_str()) != 0) return f;
    const mbedtls_x509_buf &aki = crt.v.authority_key_id.keyIdentifier;
    f.ari_id = b64url(aki.p, aki.len) + "." + b64url(crt.v.serial.p, crt.v.serial.len);
    f.pebble_takes_replaces = crt.v.serial.len == 0 || crt.v.serial.p[0] != 0;
    f.not_before = utc(crt.v.valid_from);
    f.not_after = utc(crt.v.valid_to);
    return f;
}

class CliE2e : public E2eTest {
protected:
    static void SetUpTestSuite() {
        E2eTest::SetUpTestSuite();
        if (ca_started() && ca().ok())
            short_ca_ = new Pebble(PebbleOptions{
                .http_port = 80, .dns_server = ca().dns().address(), .certificate_validity_s = kShortLife});
    }
    static void TearDownTestSuite() {
        delete short_ca_;
        short_ca_ = nullptr;
        E2eTest::TearDownTestSuite();
    }
    void SetUp() override {
        E2eTest::SetUp();
        ASSERT_TRUE(short_ca_ && short_ca_->ok()) << (short_ca_ ? short_ca_->output() : "");
    }
    void TearDown() override {
        if (HasFailure() && short_ca_) std::cerr << short_ca_->output().substr(0, 20000) << "\n";
        E2eTest::TearDown();
    }

    // argv of the command against a CA, storing in store(); standalone runs
    // listen on 127.0.0.1:8080 behind nginx.
    std::vector<std::string> argv(const std::vector<std::string> &args, const std::string &directory = "") const {
        std::vector<std::string> out = {kTool, "--directory", directory.empty() ? ca().directory_url() : directory,
                                        "--storage", store()};
        const std::vector<std::string> trust = ca().trust_args();
        out.insert(out.end(), trust.begin(), trust.end());
        if (std::find(args.begin(), args.end(), "--webroot") == args.end()) {
            out.push_back("--listen");
            out.push_back("127.0.0.1:8080");
        }
        out.insert(out.end(), args.begin(), args.end());
        return out;
    }
    CommandResult lumivane(const std::vector<std::string> &args, const std::string &directory = "") const {
        return run_command(argv(args, directory));
    }
    static Json json_of(const CommandResult &r) {
        std::string why;
        std::optional<Json> v = parse_json_doc(r.out, &why);
        EXPECT_TRUE(v.has_value()) << why << "\n" << r.out << r.err;
        return v.value_or(Json::object());
    }
    static std::string text(const Json &v, const std::string &member) { return member_text(v, member); }
    static bool has(const std::string &haystack, const std::string &needle) {
        return haystack.find(needle) != std::string::npos;
    }

    std::string www() const { return tmp.path() + "/www"; }
    std::string answers_dir() const { return www() + "/.well-known/acme-challenge"; }
    bool start_proxy() { return nginx.start(nginx_proxy_server(kLocal80, 8080)); }
    bool start_webroot() {
        mkdir(www().c_str(), 0755);
        return nginx.start(nginx_webroot_server(kLocal80, www()));
    }

    Nginx nginx;
    inline static Pebble *short_ca_ = nullptr;
};

TEST_F(CliE2e, IssueSkipForceAndDeployHook) {
    ASSERT_TRUE(start_proxy()) << nginx.output();
    const std::string name = kE2eNames[0];

    CommandResult issue = lumivane({name});
    ASSERT_EQ(issue.exit_code, 0) << issue.out << issue.err;
    EXPECT_EQ(issue.err, "");
    for (const std::string &line : std::vector<std::string>{
             "Obtaining a certificate for " + name + ": no stored certificate", "] init       CA " + ca().directory_url(),
          "] order      1 authorization(s)", "] publish    1 answer(s) served by the listener on port 8080",
          "] self-check all 1 name(s) serve their answer",
          "] validate   authorization 1/1 (" + name + "), poll 1: valid",
          "] finalize   certificate stored in " + store(), "Certificate issued for " + name,
          "  rule:      no-certificate \xE2\x80\x94 no stored certificate", "  fullchain: " + store() + "/fullchain.pem",
          "  key:       " + store() + "/privkey.pem"})
        EXPECT_TRUE(has(issue.out, line)) << line << "\n" << issue.out;
    EXPECT_FALSE(has(issue.out, "INFO ")) << "no narration without -v";
    StoredCertificate stored = inspect_certificate(store() + "/fullchain.pem", store() + "/privkey.pem");
    EXPECT_EQ(stored.dns_names, std::vector<std::string>{name});
    EXPECT_TRUE(stored.key_matches);
    const CertFacts first = facts_of(store() + "/fullchain.pem");
    ASSERT_FALSE(first.ari_id.empty());

    // Pebble's window for a five-year certificate lies years ahead: nothing to do.
    CommandResult skip = lumivane({"--json", name});
    ASSERT_EQ(skip.exit_code, 0) << skip.err;
    Json s = json_of(skip);
    EXPECT_EQ(text(s, "result"), "still-valid");
    EXPECT_EQ(text(s, "mode"), "standalone");
    EXPECT_EQ(s.value("listen", Json()), (Json{{"address", "127.0.0.1"}, {"port", 8080}}));
    EXPECT_FALSE(s.contains("webroot"));
    EXPECT_EQ(text(s, "rule"), "ari");
    EXPECT_TRUE(has(text(s, "reason"), "the CA suggests renewing between")) << text(s, "reason");
    ASSERT_TRUE(s.contains("renewal_window"));
    EXPECT_LT(text(s["renewal_window"], "start"), text(s["renewal_window"], "end"));
    EXPECT_GT(std::stoi(text(s, "days_left")), 1000);
    Json files = s.value("files", Json());
    // The account is shared by every certificate under the storage root.
    EXPECT_EQ(text(files, "account_key").rfind(tmp.path() + "/accounts/", 0), 0u) << files;
    files.erase("account_key");
    EXPECT_EQ(files, (Json{{"fullchain", store() + "/fullchain.pem"}, {"cert", store() + "/cert.pem"},
                           {"chain", store() + "/chain.pem"}, {"key", store() + "/privkey.pem"}}));
    EXPECT_EQ(s.value("names", Json()), Json::array({name}));
    EXPECT_EQ(s.value("deploy_pending", Json()), false);
    EXPECT_FALSE(s.contains("replaces"));
    EXPECT_EQ(facts_of(store() + "/fullchain.pem").ari_id, first.ari_id);

    CommandResult days = lumivane({"--no-ari", name});
    ASSERT_EQ(days.exit_code, 0) << days.err;
    EXPECT_TRUE(has(days.out, "Certificate for " + name + " is still valid: not renewed")) << days.out;
    EXPECT_TRUE(has(days.out, "  rule:      lifetime \xE2\x80\x94 ")) << days.out;
    EXPECT_TRUE(has(days.out, " days lifetime; renewing when a third of it (")) << days.out;
    // Without the CA's window, --days decides; nothing is sent about the window.
    CommandResult due = lumivane({"--no-ari", "--days", "3650", "--json", name});
    ASSERT_EQ(due.exit_code, 0) << due.err;
    Json by_days = json_of(due);
    EXPECT_EQ(text(by_days, "result"), "issued");
    EXPECT_EQ(text(by_days, "rule"), "days");
    EXPECT_TRUE(has(text(by_days, "reason"), " days left, --days is 3650")) << text(by_days, "reason");
    EXPECT_FALSE(by_days.contains("replaces"));
    EXPECT_FALSE(by_days.contains("renewal_window"));
    const CertFacts first_by_days = facts_of(store() + "/fullchain.pem");
    EXPECT_NE(first_by_days.ari_id, first.ari_id);

    // --force renews anyway; the order names the certificate it replaces and
    // the hook sees where everything is.
    const std::string hook_env = tmp.file("hook.env");
    CommandResult forced =
        lumivane({"--force", "--json", "--deploy-hook", "env | grep ^LUMIVANE_ACME_ | sort > " + hook_env, name});
    ASSERT_EQ(forced.exit_code, 0) << forced.err;
    Json f = json_of(forced);
    EXPECT_EQ(text(f, "result"), "issued");
    EXPECT_EQ(text(f, "rule"), "forced");
    if (first_by_days.pebble_takes_replaces) {
        EXPECT_EQ(text(f, "replaces"), first_by_days.ari_id);
    } else {
        EXPECT_FALSE(f.contains("replaces")) << "the renewal goes on without it";
    }
    EXPECT_EQ(text(f.value("library", Json()), "state"), "issued");
    EXPECT_EQ(text(f.value("library", Json()), "cert_path"), store() + "/fullchain.pem");
    EXPECT_EQ(text(f.value("deploy_hook", Json()), "exit"), "0");
    EXPECT_FALSE(f.contains("error_kind"));
    const CertFacts second = facts_of(store() + "/fullchain.pem");
    EXPECT_NE(second.ari_id, first_by_days.ari_id);
    EXPECT_EQ(text(f, "expires").size(), 20u);
    const std::string d = store();
    EXPECT_EQ(read_file(hook_env), "LUMIVANE_ACME_CERT=" + d + "/cert.pem\nLUMIVANE_ACME_CHAIN=" + d +
                                       "/chain.pem\nLUMIVANE_ACME_EXPIRES=" + text(f, "expires") +
                                       "\nLUMIVANE_ACME_FULLCHAIN=" + d + "/fullchain.pem\nLUMIVANE_ACME_KEY=" + d +
                                       "/privkey.pem\nLUMIVANE_ACME_NAMES=" + name + "\nLUMIVANE_ACME_RULE=forced\n" +
                                       "LUMIVANE_ACME_STORAGE=" + d + "\n");

    // A failing hook changes the exit status; the new files stay.
    CommandResult failing = lumivane({"--force", "--deploy-hook", "echo hook ran; exit 3", name});
    EXPECT_EQ(failing.exit_code, 1);
    EXPECT_EQ(failing.err, "lumivane-acme: the deploy hook failed (exit 3); the new certificate is stored in " + d +
                               " and the next run deploys it again\n");
    EXPECT_TRUE(has(failing.out, "hook ran\n"));
    EXPECT_TRUE(has(failing.out, "  deploy:    hook FAILED (exit 3)")) << failing.out;
    CommandResult failing_json = lumivane({"--force", "--json", "--deploy-hook", "exit 3", name});
    EXPECT_EQ(failing_json.exit_code, 1);
    Json h = json_of(failing_json);
    EXPECT_EQ(text(h, "result"), "issued");
    EXPECT_EQ(text(h, "error_kind"), "hook");
    EXPECT_EQ(h.value("deploy_pending", Json()), true);
    EXPECT_NE(facts_of(store() + "/fullchain.pem").ari_id, second.ari_id);
    EXPECT_TRUE(inspect_certificate(store() + "/fullchain.pem", store() + "/privkey.pem").key_matches);
}

// With a CA whose certificates live seconds, the renewal window opens at
// once; the renewal's order names the certificate it replaces, and the CA
// records that in the order. Moving to that CA is itself a reason to renew.
TEST_F(CliE2e, RenewalInsideTheCasWindowNamesTheReplacedCertificate) {
    ASSERT_TRUE(start_proxy()) << nginx.output();
    const std::string name = kE2eNames[1];
    const std::string dir = short_ca_->directory_url();
    CommandResult first = lumivane({name});
    ASSERT_EQ(first.exit_code, 0) << first.out << first.err;
    // A certificate from another CA (think staging, then production) is no reason to skip;
    // the move is asked for by name, as a lineage keeps its CA otherwise.
    CommandResult issue = lumivane({"--json", "--break-my-certs", name}, dir);
    ASSERT_EQ(issue.exit_code, 0) << issue.out << issue.err;
    Json moved = json_of(issue);
    EXPECT_EQ(text(moved, "result"), "issued");
    EXPECT_EQ(text(moved, "rule"), "ca-changed");
    EXPECT_EQ(text(moved, "reason"),
              "the stored certificate came from " + ca().directory_url() + ", not from " + dir);
    EXPECT_FALSE(moved.contains("replaces")) << "this CA does not know the other CA's certificate";
    const CertFacts old = facts_of(store() + "/fullchain.pem");
    ASSERT_LE(old.not_after - old.not_before, kShortLife + 1);
    // Past two thirds of the lifetime, where Pebble centres its window, and
    // well before the end: an expired certificate is renewed by its expiry.
    while (time(nullptr) < old.not_before + 2 * kShortLife / 3 + 1) usleep(200 * 1000);

    const std::string log_path = tmp.file("renew.log");
    CommandResult renew = lumivane({"--json", "--log", log_path, "--log-level", "4", name}, dir);
    ASSERT_EQ(renew.exit_code, 0) << renew.err;
    Json r = json_of(renew);
    EXPECT_EQ(text(r, "result"), "issued");
    EXPECT_EQ(text(r, "rule"), "ari");
    EXPECT_TRUE(has(text(r, "reason"), "inside the CA's renewal window")) << text(r, "reason");
    EXPECT_EQ(text(r, "log"), log_path);
    const std::string log_text = read_file(log_path);
    EXPECT_TRUE(has(log_text, " INFO  order: replaces certificate " + old.ari_id));
    if (old.pebble_takes_replaces) {
        EXPECT_EQ(text(r, "replaces"), old.ari_id);
        // Pebble's answer to the new order carries the member it accepted.
        EXPECT_TRUE(has(log_text, "\"replaces\": \"" + old.ari_id + "\"") ||
                    has(log_text, "\"replaces\":\"" + old.ari_id + "\""))
            << log_text.substr(0, 20000);
    } else {
        EXPECT_FALSE(r.contains("replaces"));
        EXPECT_TRUE(has(log_text, " ERROR newOrder HTTP 500: ")) << log_text.substr(0, 20000);
    }
    EXPECT_TRUE(has(log_text, " TRACE newOrder json"));
    EXPECT_NE(facts_of(store() + "/fullchain.pem").ari_id, old.ari_id);
}

TEST_F(CliE2e, WebrootModeIssuesAndLeavesNoAnswerFiles) {
    ASSERT_TRUE(start_webroot()) << nginx.output();
    const std::string log_path = tmp.file("run.log");
    CommandResult r = lumivane({"--webroot", www(), "--log", log_path, kE2eNames[0], kE2eNames[2]});
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_TRUE(has(r.out, "] publish    2 answer file(s) written under " + www())) << r.out;
    EXPECT_TRUE(has(r.out, "Certificate issued for " + kE2eNames[0] + ", " + kE2eNames[2])) << r.out;
    EXPECT_EQ(files_in(answers_dir()), std::vector<std::string>{});
    StoredCertificate stored = inspect_certificate(store() + "/fullchain.pem", store() + "/privkey.pem");
    EXPECT_EQ(stored.dns_names.size(), 2u);
    // The log file holds the narration at the default level, and no more.
    const std::string log_text = read_file(log_path);
    EXPECT_TRUE(has(log_text, " INFO  order: 2 domain(s) requested"));
    EXPECT_TRUE(has(log_text, " WARN  publish: webroot mode needs IIS"));
    EXPECT_FALSE(has(log_text, " DEBUG ")) << "polls are DEBUG lines";
    EXPECT_TRUE(has(log_text, "===== lumivane-acme-http01 log start ")) << log_text.substr(0, 300);
    EXPECT_TRUE(has(log_text, " level=2 =====\n")) << log_text.substr(0, 300);
    EXPECT_FALSE(has(r.out, " INFO ")) << r.out;

    // Its --json object speaks of the web root, not of a listener.
    Json w = json_of(lumivane({"--webroot", www(), "--json", kE2eNames[0], kE2eNames[2]}));
    EXPECT_EQ(text(w, "result"), "still-valid");
    EXPECT_EQ(text(w, "mode"), "webroot");
    EXPECT_EQ(text(w, "webroot"), www());
    EXPECT_FALSE(w.contains("listen"));
    EXPECT_EQ(w.value("names", Json()), Json::array({kE2eNames[0], kE2eNames[2]}));
    EXPECT_EQ(text(w.value("files", Json()), "fullchain"), store() + "/fullchain.pem");
}

TEST_F(CliE2e, CheckPublishesSelfChecksAndWithdraws) {
    ASSERT_TRUE(start_proxy()) << nginx.output();
    const std::string name = kE2eNames[0];
    CommandResult standalone = lumivane({"--check", "--json", name});
    ASSERT_EQ(standalone.exit_code, 0) << standalone.err;
    Json c = json_of(standalone);
    EXPECT_EQ(text(c, "result"), "checked");
    ASSERT_EQ(c.value("checks", Json()).size(), 1u) << standalone.out;
    const Json &item = c["checks"][0];
    EXPECT_EQ(text(item, "name"), name);
    EXPECT_EQ(item.value("pass", Json()), true);
    EXPECT_EQ(text(item, "url").rfind("http://" + name + "/.well-known/acme-challenge/", 0), 0u) << item.dump();
    EXPECT_EQ(text(item, "detail"), "200 and body matches key authorization");
    EXPECT_EQ(text(c.value("library", Json()), "state"), "ordered") << "nothing was validated";
    EXPECT_FALSE(wait_for_port("127.0.0.1", 8080, 100)) << "the listener is stopped";
    EXPECT_EQ(read_file(store() + "/fullchain.pem"), "");

    // With -v the library's narration shows too.
    nginx.stop();
    ASSERT_TRUE(start_webroot()) << nginx.output();
    CommandResult webroot = lumivane({"--check", "-v", "--webroot", www(), name});
    ASSERT_EQ(webroot.exit_code, 0) << webroot.out << webroot.err;
    EXPECT_TRUE(has(webroot.out, "] check      " + name + ": PASS \xE2\x80\x94 200 and body matches key authorization"))
        << webroot.out;
    EXPECT_TRUE(has(webroot.out, "] withdraw   answer files removed"));
    EXPECT_TRUE(has(webroot.out, " INFO  preflight " + name + ": PASS")) << webroot.out;
    EXPECT_TRUE(has(webroot.err, " WARN  publish: webroot mode needs IIS")) << webroot.err;
    EXPECT_EQ(files_in(answers_dir()), std::vector<std::string>{});

    nginx.stop();
    CommandResult nothing = lumivane({"--check", name});
    EXPECT_EQ(nothing.exit_code, 1);
    EXPECT_TRUE(has(nothing.out, "] check      " + name + ": FAIL \xE2\x80\x94 preflight: cannot connect")) << nothing.out;
    EXPECT_EQ(nothing.err, "lumivane-acme: self-check failed for " + name + "; the CA was not asked to validate\n");
}

// Without -v a failed self-check still says, per name, what came back, the
// likely cause and the fix for the server that answered; the full block
// stays behind -v.
TEST_F(CliE2e, FailedSelfCheckIsExplainedAtDefaultVerbosity) {
    ASSERT_TRUE(nginx.start(nginx_fixed_server(kLocal80, "return 404;"))) << nginx.output();
    const std::string name = kE2eNames[1];
    CommandResult r = lumivane({name});
    EXPECT_EQ(r.exit_code, 1);
    for (const std::string &line : std::vector<std::string>{
             "] self-check FAILED for " + name,
             "\n" + name + ": the CA (", " will fetch http://" + name + "/.well-known/acme-challenge/",
             "\n  and gets HTTP 404 from nginx", "\n  likely cause: nginx answered itself",
             "\n  fix: in the server block for " + name +
                 " on port 80: location ^~ /.well-known/acme-challenge/ { proxy_pass http://127.0.0.1:8080; }"})
        EXPECT_TRUE(has(r.out, line)) << line << "\n" << r.out;
    EXPECT_FALSE(has(r.out + r.err, "---- what the web server said ----")) << r.out << r.err;

    CommandResult verbose = lumivane({"-v", name});
    EXPECT_EQ(verbose.exit_code, 1);
    EXPECT_TRUE(has(verbose.err, "---- what the web server said ----")) << verbose.err;
    // Shown once, as narration.
    EXPECT_FALSE(has(verbose.out, "\n  likely cause: ")) << verbose.out;
}

// A run that finds the storage directory busy waits for the lock; a short
// wait ends in a clear failure, a long one in the renewal skip.
TEST_F(CliE2e, SecondRunOnTheSameStorageWaitsForTheLock) {
    ASSERT_TRUE(start_proxy()) << nginx.output();
    const std::string name = kE2eNames[2];
    Command first;
    ASSERT_TRUE(first.start(argv({name})));
    for (int i = 0; i < 200 && !has(first.out_so_far(), "] init "); i++) usleep(50 * 1000);
    ASSERT_TRUE(has(first.out_so_far(), "] init ")) << first.out_so_far();

    // Held still while the impatient run waits: a whole run can take less than its 1 s.
    ASSERT_EQ(kill(first.pid(), SIGSTOP), 0);
    CommandResult impatient = lumivane({"--lock-timeout", "1", name});
    ASSERT_EQ(kill(first.pid(), SIGCONT), 0);
    EXPECT_EQ(impatient.exit_code, 1);
    EXPECT_EQ(impatient.err, "lumivane-acme: another run holds the lock on " + store() + " (pid " +
                                 std::to_string(first.pid()) + "); gave up after 1 s\n");
    CommandResult patient = lumivane({"--json", name});
    CommandResult done = first.wait();
    EXPECT_EQ(done.exit_code, 0) << done.out << done.err;
    EXPECT_EQ(patient.exit_code, 0) << patient.err;
    EXPECT_EQ(text(json_of(patient), "result"), "still-valid");
}

// SIGTERM while the CA validates: the run stops at once with one line, the
// answer files are gone and the stored certificate and key are untouched.
TEST_F(CliE2e, SigtermDuringValidationWithdrawsAndKeepsTheStoredFiles) {
    ASSERT_TRUE(start_webroot()) << nginx.output();
    const std::string name = kE2eNames[0];
    CommandResult issue = lumivane({"--webroot", www(), name});
    ASSERT_EQ(issue.exit_code, 0) << issue.out << issue.err;
    const std::string chain = read_file(store() + "/fullchain.pem"), key = read_file(store() + "/privkey.pem");
    const std::vector<std::string> stored_files = files_in(store());
    const CertFacts stored_facts = facts_of(store() + "/fullchain.pem");

    // Another name, so the CA cannot reuse an authorization it already holds
    // valid and skip the validation this test interrupts.
    Command run;
    ASSERT_TRUE(run.start(argv({"--webroot", www(), "--json", name, kE2eNames[1]})));
    // At the first file seen, which may still be the writer's temporary file.
    for (int i = 0; i < 2000 && files_in(answers_dir()).empty() && run.running(); i++) usleep(5 * 1000);
    ASSERT_FALSE(files_in(answers_dir()).empty()) << run.out_so_far();
    run.signal(SIGTERM);
    CommandResult stopped = run.wait(10000);
    EXPECT_EQ(stopped.exit_code, 128 + SIGTERM);
    EXPECT_EQ(stopped.err, "lumivane-acme: stopped by SIGTERM; the published answer files are removed\n");
    Json j = json_of(stopped);
    EXPECT_EQ(text(j, "result"), "failed");
    EXPECT_EQ(text(j, "error_kind"), "interrupted");
    EXPECT_EQ(text(j, "error"), "stopped by SIGTERM; the published answer files are removed");
    EXPECT_FALSE(j.contains("expires")) << stopped.out;
    EXPECT_EQ(files_in(answers_dir()), std::vector<std::string>{});
    EXPECT_EQ(read_file(store() + "/fullchain.pem"), chain);
    EXPECT_EQ(read_file(store() + "/privkey.pem"), key);
    // Beside them, what the CA's renewal information said on the way.
    std::vector<std::string> expected_files = stored_files;
    expected_files.push_back("renewal-info.json");
    std::sort(expected_files.begin(), expected_files.end());
    EXPECT_EQ(files_in(store()), expected_files);

    // The next run renews, replacing the stored certificate.
    CommandResult again = lumivane({"--force", "--webroot", www(), name});
    EXPECT_EQ(again.exit_code, 0) << again.out << again.err;
    if (stored_facts.pebble_takes_replaces) {
        EXPECT_TRUE(has(again.out, "  replaces:  " + stored_facts.ari_id + "\n")) << again.out;
    }
    EXPECT_NE(read_file(store() + "/fullchain.pem"), chain);

    // A chain restored from a backup without its key: the pair does not match,
    // so it is renewed without --force. It names a certificate the CA already
    // saw replaced; the CA refuses a second replacement, which must not stop the renewal.
    write_file(store() + "/fullchain.pem", chain);
    CommandResult restored = lumivane({"--webroot", www(), name});
    EXPECT_EQ(restored.exit_code, 0) << restored.out << restored.err;
    EXPECT_TRUE(has(restored.out, "  rule:      key-mismatch \xE2\x80\x94 the stored key is missing or does not belong "
                                  "to the stored certificate"))
        << restored.out;
    EXPECT_TRUE(inspect_certificate(store() + "/fullchain.pem", store() + "/privkey.pem").key_matches);
    EXPECT_TRUE(has(restored.out, std::string("] order      the CA refused \"replaces\" (newOrder HTTP ") +
                                      (stored_facts.pebble_takes_replaces ? "409" : "500")))
        << restored.out;
    EXPECT_FALSE(has(restored.out, "  replaces:  ")) << restored.out;
    EXPECT_NE(read_file(store() + "/fullchain.pem"), chain);
}

// The .pfx files are written after a new certificate is stored, and only
// then: beside the PEM files and one per name for IIS's Centralized
// Certificate Store; the renewal skip leaves them as they are.
TEST_F(CliE2e, PfxFilesPerNameAfterIssuanceAndNotOnTheSkip) {
    ASSERT_TRUE(start_webroot()) << nginx.output();
    const std::string a = kE2eNames[0], b = kE2eNames[2], ccs = tmp.file("ccs");
    const std::string pass = tmp.file("pfx.pass"), hook_out = tmp.file("hook.pfx");
    std::ofstream(pass) << "pfx pass\r\n";  // the command drops the CR; OpenSSL's file: reader would not
    std::ofstream(pass + ".lf") << "pfx pass\n";
    const std::vector<std::string> pfx_args = {"--webroot", www(), "--pfx-password-file", pass, "--iis-ccs", ccs};
    auto with = [&](std::vector<std::string> args) {
        args.insert(args.begin(), pfx_args.begin(), pfx_args.end());
        return args;
    };
    CommandResult issue = lumivane(with({"--json", "--deploy-hook", "echo \"$LUMIVANE_ACME_PFX\" > " + hook_out, a, b}));
    ASSERT_EQ(issue.exit_code, 0) << issue.out << issue.err;
    Json j = json_of(issue);
    EXPECT_EQ(text(j, "result"), "issued");
    const std::vector<std::string> want = {store() + "/certificate.pfx", ccs + "/" + a + ".pfx", ccs + "/" + b + ".pfx"};
    EXPECT_EQ(j.value("pfx", Json()), Json(want));
    EXPECT_EQ(read_file(hook_out), want[0] + "\n");
    EXPECT_EQ(files_in(ccs), (std::vector<std::string>{a + ".pfx", b + ".pfx"}));
    // What OpenSSL reads out of each is the stored leaf.
    const bool have_openssl = system("openssl version >/dev/null 2>&1") == 0;
    const std::string leaf_der = tmp.file("leaf.der"), out_der = tmp.file("out.der");
    if (have_openssl) {
        ASSERT_EQ(system(("openssl x509 -in " + store() + "/fullchain.pem -outform DER -out " + leaf_der).c_str()), 0);
    }
    std::vector<std::string> bytes;
    for (const std::string &f : want) {
        SCOPED_TRACE(f);
        struct stat st;
        ASSERT_EQ(stat(f.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        bytes.push_back(read_file(f));
        if (!have_openssl) continue;
        EXPECT_EQ(system(("openssl pkcs12 -in " + f +  " -passin file:" + pass + ".lf -nokeys 2>/dev/null | openssl x509 " +
                          "-outform DER -out " + out_der)
                             .c_str()),
                  0);
        EXPECT_EQ(read_file(out_der), read_file(leaf_der));
    }

    // Nothing is due: the files stay byte for byte, and none is reported.
    CommandResult skip = lumivane(with({"--json", a, b}));
    ASSERT_EQ(skip.exit_code, 0) << skip.err;
    Json s = json_of(skip);
    EXPECT_EQ(text(s, "result"), "still-valid");
    EXPECT_FALSE(s.contains("pfx"));
    for (size_t i = 0; i < want.size(); i++) EXPECT_EQ(read_file(want[i]), bytes[i]) << want[i];

    // --force renews and rewrites them; a password on the command line is warned about.
    CommandResult forced = lumivane({"--webroot", www(), "--pfx-password", "pfx pass", "--iis-ccs", ccs, "--force", a, b});
    ASSERT_EQ(forced.exit_code, 0) << forced.err;
    EXPECT_EQ(forced.err, "lumivane-acme: warning: --pfx-password is visible to other users in the process list; "
                          "prefer --pfx-password-file\n");
    for (size_t i = 0; i < want.size(); i++) {
        EXPECT_TRUE(has(forced.out, "  pfx:       " + want[i] + "\n")) << forced.out;
        EXPECT_NE(read_file(want[i]), bytes[i]) << want[i];
    }
    EXPECT_TRUE(has(forced.out, "] pfx        3 .pfx file(s) written")) << forced.out;
}

}  // namespace
}  // namespace e2e
