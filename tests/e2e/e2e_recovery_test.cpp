// SPDX-License-Identifier: Apache-2.0
// The command under faults, as an administrator who cannot afford a lost
// certificate runs it: a relay in front of Pebble that resets or cuts
// replies after the CA acted, runs stopped by signals, a store left half
// done, and deploy hooks that fail or are stopped.
#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>

#include <fstream>
#include <map>
#include <regex>

#include "e2e/e2e_fixture.h"
#include "support/command.h"
#include "support/json_doc.h"
#include "support/tls_relay.h"

namespace e2e {
namespace {

using testsupport::files_in;

const std::string kTool = LUMIVANE_ACME_TOOL;
const std::string kLocal80 = "127.0.0.1:80";
const char *const kSixFiles[] = {"fullchain.pem", "cert.pem", "chain.pem", "privkey.pem", "certificate.pem",
                                 "private.key"};

bool has(const std::string &haystack, const std::string &needle) { return haystack.find(needle) != std::string::npos; }

// Leftovers of an interrupted write: temporaries and the store's journal.
std::vector<std::string> leftovers(const std::string &dir) {
    std::vector<std::string> out;
    for (const std::string &f : files_in(dir))
        if (has(f, ".tmp.") || has(f, "journal")) out.push_back(f);
    return out;
}

std::string text(const Json &v, const std::string &member) { return member_text(v, member); }

bool is_download(const HttpRequest &r) { return r.method == "POST" && r.target.rfind("/certZ/", 0) == 0; }
bool is_finalize(const HttpRequest &r) { return r.method == "POST" && r.target.rfind("/finalize-order/", 0) == 0; }
bool is_order_poll(const HttpRequest &r) { return r.method == "POST" && r.target.rfind("/my-order/", 0) == 0; }

class RecoveryE2e : public E2eTest {
protected:
    void SetUp() override {
        E2eTest::SetUp();
        ASSERT_TRUE(nginx.start(nginx_proxy_server(kLocal80, 8080))) << nginx.output();
    }

    std::vector<std::string> argv(const std::vector<std::string> &args, const std::string &storage,
                                  const std::string &directory = "") const {
        std::vector<std::string> out = {kTool, "--directory", directory.empty() ? ca().directory_url() : directory,
                                        "--storage", storage, "--listen", "127.0.0.1:8080"};
        // A relay presents the test CA's certificate too: one bundle trusts both.
        const std::vector<std::string> trust = ca().trust_args();
        out.insert(out.end(), trust.begin(), trust.end());
        out.insert(out.end(), args.begin(), args.end());
        return out;
    }
    CommandResult lumivane(const std::vector<std::string> &args, const std::string &storage,
                           const std::string &directory = "") const {
        return run_command(argv(args, storage, directory));
    }
    // Certificates Pebble has issued so far (it serves every test of this binary).
    static int issued() {
        static const std::regex line("Issued certificate serial");
        const std::string out = ca().output();
        return (int)std::distance(std::sregex_iterator(out.begin(), out.end(), line), std::sregex_iterator());
    }
    static void expect_whole_set(const std::string &dir, const std::string &name) {
        StoredCertificate stored = inspect_certificate(dir + "/fullchain.pem", dir + "/privkey.pem");
        EXPECT_EQ(stored.problem, "");
        EXPECT_EQ(stored.dns_names, std::vector<std::string>{name});
        EXPECT_TRUE(stored.key_matches);
        EXPECT_EQ(read_file(dir + "/certificate.pem"), read_file(dir + "/fullchain.pem"));
        EXPECT_EQ(read_file(dir + "/private.key"), read_file(dir + "/privkey.pem"));
        EXPECT_EQ(read_file(dir + "/fullchain.pem"), read_file(dir + "/cert.pem") + read_file(dir + "/chain.pem"));
        EXPECT_EQ(leftovers(dir), std::vector<std::string>{});
    }

    Nginx nginx;
};

struct AfterTheCaActed {
    const char *name;
    bool (*pick)(const HttpRequest &);
    TlsRelay::Fault fault;
};

// The CA acted and its answer was lost: the run asks again after a short
// wait and stores the one certificate the CA issued.
TEST_F(RecoveryE2e, AnswersLostAfterTheCaActedAreFetchedWithinTheRun) {
    const AfterTheCaActed cases[] = {
        {"finalize reply reset", is_finalize, TlsRelay::Fault::ResetAfterUpstream},
        {"order poll 500", is_order_poll, TlsRelay::Fault::Status},
        {"finalize 500 before the CA acted", is_finalize, TlsRelay::Fault::Status},
        {"download reset", is_download, TlsRelay::Fault::ResetAfterUpstream},
    };
    TlsRelay relay(ca().pebble_port());
    for (const AfterTheCaActed &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string dir = tmp.file(std::string("store-") + std::to_string(&c - cases));
        relay.set_fault({c.pick, c.fault});
        const int before = issued();
        CommandResult r = lumivane({kE2eNames[0]}, dir, relay.url("/dir"));
        EXPECT_EQ(r.exit_code, 0) << r.out << r.err << relay.problem();
        EXPECT_EQ(relay.faults_applied(), (int)(&c - cases) + 1);
        EXPECT_TRUE(has(r.out, "; trying again in 2 s")) << r.out;
        EXPECT_TRUE(has(r.out, "Certificate issued for " + kE2eNames[0])) << r.out;
        expect_whole_set(dir, kE2eNames[0]);
        EXPECT_EQ(issued() - before, 1);
        EXPECT_EQ(files_in(dir), (std::vector<std::string>{".lumivane-acme.directory", ".lumivane-acme.lock",
                                                           "cert.pem", "certificate.pem", "chain.pem", "fullchain.pem",
                                                           "lineage.json", "private.key", "privkey.pem"}));
    }
}

// A CA that refuses the certificate request issued nothing: the run ends at
// once and keeps no order.
TEST_F(RecoveryE2e, RefusedCertificateRequestIsNotRepeatedNorKept) {
    TlsRelay relay(ca().pebble_port());
    const std::string dir = store();
    relay.set_fault({is_finalize, TlsRelay::Fault::Status, 0, 1000, 403});
    const int before = issued();
    CommandResult r = lumivane({kE2eNames[2]}, dir, relay.url("/dir"));
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err.rfind("lumivane-acme: finalize HTTP 403 from ", 0), 0u) << r.err;
    EXPECT_TRUE(has(r.err, "relay refusal")) << r.err;
    EXPECT_FALSE(has(r.out, "trying again")) << r.out;
    EXPECT_EQ(relay.faults_applied(), 1);
    EXPECT_EQ(mode_of(dir + "/.lumivane-acme.pending-order"), -1);
    EXPECT_EQ(mode_of(dir + "/fullchain.pem"), -1);
    EXPECT_EQ(issued() - before, 0);
}

// A CA that keeps failing the download: the run ends, keeping the order and
// the certificate key; the next run fetches the certificate before it
// decides anything, and the CA issues no second one.
TEST_F(RecoveryE2e, DownloadFailingThroughTheRunIsFetchedByTheNextRun) {
    TlsRelay relay(ca().pebble_port());
    const std::string dir = store(), name = kE2eNames[1];
    relay.set_fault({is_download, TlsRelay::Fault::ResetAfterUpstream, 0, 1000});
    const int before = issued();
    CommandResult failed = lumivane({name}, dir, relay.url("/dir"));
    EXPECT_EQ(failed.exit_code, 1) << failed.out;
    EXPECT_TRUE(has(failed.err, "; the order and its certificate key are kept in " + dir +
                                    ": the next run fetches the certificate before anything else\n"))
        << failed.err;
    EXPECT_FALSE(has(failed.err, "acme_finalize")) << failed.err;
    EXPECT_EQ(relay.faults_applied(), 4) << "the first try and three repeats";
    EXPECT_EQ(mode_of(dir + "/.lumivane-acme.pending-order"), 0600);
    EXPECT_EQ(mode_of(dir + "/fullchain.pem"), -1);
    EXPECT_EQ(issued() - before, 1);

    relay.set_fault({});
    CommandResult next = lumivane({"--json", name}, dir, relay.url("/dir"));
    ASSERT_EQ(next.exit_code, 0) << next.out << next.err;
    std::optional<Json> j = parse_json_doc(next.out);
    ASSERT_TRUE(j) << next.out;
    EXPECT_EQ(text(*j, "result"), "issued");
    EXPECT_EQ(text(*j, "rule"), "resumed");
    EXPECT_EQ(text(*j, "resumed_order").rfind(relay.url("/my-order/"), 0), 0u) << next.out;
    expect_whole_set(dir, name);
    EXPECT_EQ(mode_of(dir + "/.lumivane-acme.pending-order"), -1);
    EXPECT_EQ(issued() - before, 1);
    // Nothing is left over: the run after that finds the certificate valid.
    CommandResult skip = lumivane({name}, dir, relay.url("/dir"));
    EXPECT_EQ(skip.exit_code, 0) << skip.err;
    EXPECT_TRUE(has(skip.out, "is still valid: not renewed")) << skip.out;
}

// A download cut short is no certificate: nothing of it is stored, and the
// run fetches it whole.
TEST_F(RecoveryE2e, DownloadCutShortIsNeverStored) {
    TlsRelay relay(ca().pebble_port());
    for (double fraction : {0.1, 0.3, 0.5, 0.99}) {
        SCOPED_TRACE(fraction);
        const std::string dir = tmp.file("store-" + std::to_string((int)(fraction * 100)));
        relay.set_fault({is_download, TlsRelay::Fault::Cut, fraction});
        const int before = issued();
        CommandResult r = lumivane({kE2eNames[2]}, dir, relay.url("/dir"));
        EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
        EXPECT_TRUE(has(r.out, "; trying again in 2 s")) << r.out;
        expect_whole_set(dir, kE2eNames[2]);
        EXPECT_EQ(issued() - before, 1);
    }
}

// A run stopped while it waits for the CA stops at once; the next run
// finishes that order instead of ordering again.
TEST_F(RecoveryE2e, SignalDuringFinalizeStopsAtOnceAndTheNextRunFetches) {
    for (int sig : {SIGTERM, SIGKILL}) {
        SCOPED_TRACE(sig);
        TlsRelay relay(ca().pebble_port());
        // The CA's answers to the order polls never come: the run waits in finalize.
        relay.set_fault({is_order_poll, TlsRelay::Fault::ResetBeforeUpstream, 0, 1000});
        const std::string dir = tmp.file("store-" + std::to_string(sig)), name = kE2eNames[0];
        const int before = issued();
        Command run;
        ASSERT_TRUE(run.start(argv({name}, dir, relay.url("/dir"))));
        for (int i = 0; i < 2000 && relay.faults_applied() == 0 && run.running(); i++) usleep(10 * 1000);
        ASSERT_GT(relay.faults_applied(), 0) << run.out_so_far();
        run.signal(sig);
        CommandResult stopped = run.wait(5000);
        EXPECT_EQ(stopped.exit_code, 128 + sig);
        if (sig == SIGTERM) {
            EXPECT_EQ(stopped.err, "lumivane-acme: stopped by SIGTERM; the order is kept and the next run fetches "
                                   "the certificate\n");
        }
        EXPECT_EQ(mode_of(dir + "/fullchain.pem"), -1);

        relay.set_fault({});
        CommandResult next = lumivane({name}, dir, relay.url("/dir"));
        ASSERT_EQ(next.exit_code, 0) << next.out << next.err;
        EXPECT_TRUE(has(next.out, "Fetching the certificate an earlier run ordered but did not store")) << next.out;
        expect_whole_set(dir, name);
        EXPECT_EQ(issued() - before, 1);
    }
}

// A store interrupted after its journal, and temporaries of the command's
// own writer: the next run completes and tidies before it decides, so the
// renewal skip never keeps a mixed set.
TEST_F(RecoveryE2e, InterruptedStoreIsCompletedBeforeTheRenewalSkip) {
    const std::string dir = store(), name = kE2eNames[2];
    ASSERT_EQ(lumivane({name}, dir).exit_code, 0);
    std::map<std::string, std::string> old_set, new_set;
    for (const char *f : kSixFiles) old_set[f] = read_file(dir + "/" + f);
    CommandResult renewed = lumivane({"--force", name}, dir);
    ASSERT_EQ(renewed.exit_code, 0) << renewed.err;
    for (const char *f : kSixFiles) new_set[f] = read_file(dir + "/" + f);
    ASSERT_NE(old_set["fullchain.pem"], new_set["fullchain.pem"]);

    // Killed after four of six renames: the pair the decision reads is new,
    // certificate.pem and private.key are still old, their new contents wait.
    std::string journal = "lumivane-file-set 1\n";
    for (const char *f : {"certificate.pem", "private.key"}) {
        const std::string target = dir + "/" + f, temp = target + ".tmp.Ab12Cd";
        std::ofstream(temp, std::ios::binary) << new_set[f];
        std::ofstream(target, std::ios::binary | std::ios::trunc) << old_set[f];
        journal += temp + '\0' + target + '\0';
    }
    std::ofstream(dir + "/.lumivane-store.journal", std::ios::binary) << journal;
    std::ofstream(dir + "/.lumivane-acme.directory.tmp.4242") << "half";
    std::ofstream(dir + "/privkey.pem.tmp.Zz99Yy") << "an unused key";

    CommandResult skip = lumivane({"--json", name}, dir);
    ASSERT_EQ(skip.exit_code, 0) << skip.err;
    EXPECT_TRUE(has(skip.out, "\"result\":\"still-valid\"")) << skip.out;
    for (const char *f : kSixFiles) EXPECT_EQ(read_file(dir + "/" + f), new_set[f]) << f;
    EXPECT_EQ(leftovers(dir), std::vector<std::string>{});
}

// A deploy hook that failed, or was stopped, is run again by every later
// run until it succeeds, though the certificate needs no renewal.
TEST_F(RecoveryE2e, DeployHookIsPendingUntilItSucceeds) {
    const std::string dir = store(), name = kE2eNames[1], marker = dir + "/.lumivane-acme.pending-deploy";
    CommandResult failing = lumivane({"--deploy-hook", "exit 3", name}, dir);
    EXPECT_EQ(failing.exit_code, 1);
    EXPECT_EQ(failing.err, "lumivane-acme: the deploy hook failed (exit 3); the new certificate is stored in " + dir +
                               " and the next run deploys it again\n");
    EXPECT_TRUE(has(failing.out, "  deploy:    PENDING \xE2\x80\x94 ")) << failing.out;
    EXPECT_EQ(mode_of(marker), 0600);

    // Without a hook the run says what waits; with one it deploys.
    CommandResult told = lumivane({"--json", name}, dir);
    EXPECT_EQ(told.exit_code, 0) << told.err;
    EXPECT_TRUE(has(told.out, "\"deploy_pending\":true")) << told.out;
    const std::string ran = tmp.file("ran");
    CommandResult deployed = lumivane({"--json", "--deploy-hook", "echo \"$LUMIVANE_ACME_RULE\" > " + ran, name}, dir);
    EXPECT_EQ(deployed.exit_code, 0) << deployed.err;
    EXPECT_TRUE(has(deployed.out, "\"result\":\"still-valid\"")) << deployed.out;
    EXPECT_TRUE(has(deployed.out, "\"deploy_pending\":false")) << deployed.out;
    EXPECT_EQ(read_file(ran), "pending-deploy\n");
    EXPECT_EQ(mode_of(marker), -1);
    ::unlink(ran.c_str());
    CommandResult quiet = lumivane({"--deploy-hook", "echo again > " + ran, name}, dir);
    EXPECT_EQ(quiet.exit_code, 0) << quiet.err;
    EXPECT_EQ(mode_of(ran), -1) << "a deployed certificate is not deployed again";

    // SIGTERM while the hook runs stops the hook's whole process group.
    const std::string child = tmp.file("child.pid");
    Command run;
    ASSERT_TRUE(run.start(argv({"--force", "--deploy-hook", "sleep 60 & echo $! > " + child + "; wait", name}, dir)));
    for (int i = 0; i < 3000 && read_file(child).empty() && run.running(); i++) usleep(10 * 1000);
    const std::string child_pid = read_file(child);
    ASSERT_FALSE(child_pid.empty()) << run.out_so_far();
    run.signal(SIGTERM);
    CommandResult stopped = run.wait(5000);
    EXPECT_EQ(stopped.exit_code, 128 + SIGTERM);
    EXPECT_EQ(stopped.err, "lumivane-acme: stopped by SIGTERM; the deploy hook is stopped and runs again at the next run\n");
    bool gone = false;
    for (int i = 0; i < 200 && !gone; i++, usleep(10 * 1000)) {
        const std::string stat = read_file("/proc/" + std::to_string(std::stoi(child_pid)) + "/stat");
        gone = stat.empty() || has(stat, ") Z ");
    }
    EXPECT_TRUE(gone) << "the hook's child " << child_pid << " still runs";
    EXPECT_EQ(mode_of(marker), 0600);
    CommandResult again = lumivane({"--deploy-hook", "true", name}, dir);
    EXPECT_EQ(again.exit_code, 0) << again.err;
    EXPECT_TRUE(has(again.out, "  deploy:    hook succeeded")) << again.out;
    EXPECT_EQ(mode_of(marker), -1);
}

// A dropped ssh session and a reader that went away (`| sed ...q`) stop the
// run like SIGTERM: the answer files leave the web root.
TEST_F(RecoveryE2e, HangupAndBrokenPipeWithdrawTheAnswerFiles) {
    nginx.stop();
    const std::string www = tmp.file("www"), answers = www + "/.well-known/acme-challenge";
    mkdir(www.c_str(), 0755);
    ASSERT_TRUE(nginx.start(nginx_webroot_server(kLocal80, www))) << nginx.output();
    {
        Command run;
        std::vector<std::string> hup = {kTool, "--directory", ca().directory_url(), "--storage", tmp.file("hup"),
                                        "--webroot", www, kE2eNames[0], kE2eNames[1]};
        const std::vector<std::string> trust = ca().trust_args();
        hup.insert(hup.begin() + 3, trust.begin(), trust.end());
        ASSERT_TRUE(run.start(hup));
        for (int i = 0; i < 2000 && files_in(answers).empty() && run.running(); i++) usleep(5 * 1000);
        ASSERT_FALSE(files_in(answers).empty()) << run.out_so_far();
        run.signal(SIGHUP);
        CommandResult stopped = run.wait(10000);
        EXPECT_EQ(stopped.exit_code, 128 + SIGHUP);
        EXPECT_EQ(stopped.err, "lumivane-acme: stopped by SIGHUP; the published answer files are removed\n");
        EXPECT_EQ(files_in(answers), std::vector<std::string>{});
    }
    // The reader quits at the publication line; the command's next line meets
    // the closed pipe. SIGPIPE as an administrator's shell leaves it, whatever
    // the test's own disposition is.
    const std::string script = "env --default-signal=PIPE '" + kTool + "' --directory '" + ca().directory_url() +
                               "' --ca-bundle '" + ca().pebble().bundle_path() + "' --storage '" + tmp.file("pipe") + "' --webroot '" + www + "' " + kE2eNames[2] + " " + kE2eNames[1] +
                               " 2>" + tmp.file("pipe.err") + " | sed -n '/] publish /q'";
    CommandResult piped = run_command({"/bin/sh", "-c", script});
    EXPECT_EQ(piped.exit_code, 0);
    for (int i = 0; i < 500 && !has(read_file(tmp.file("pipe.err")), "stopped by"); i++) usleep(10 * 1000);
    EXPECT_TRUE(has(read_file(tmp.file("pipe.err")), "lumivane-acme: stopped by SIGPIPE"))
        << read_file(tmp.file("pipe.err"));
    EXPECT_EQ(files_in(answers), std::vector<std::string>{});
    EXPECT_EQ(mode_of(tmp.file("pipe") + "/fullchain.pem"), -1);
}

}  // namespace
}  // namespace e2e
