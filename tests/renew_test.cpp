// SPDX-License-Identifier: Apache-2.0
// The renew pass apart from any CA: back-off and pause, which lineages it
// leaves out without a process, and a pass over lineages whose "command" is
// a script that records how many of it run at once.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "backoff.h"
#include "json.h"
#include "renew.h"
#include "support/process.h"

namespace {

using cli::RenewState;
using testsupport::TempDir;

void write(const std::string &path, const std::string &text) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

TEST(Backoff, WaitsGrowThenStayDailyAndTheCasRetryAfterWinsWhenLonger) {
    struct Case {
        int failures_before;
        long long retry_after, wait;
    } cases[] = {
        {0, 0, 60},          {1, 0, 600},          {2, 0, 6000},        {3, 0, 86400},
        {9, 0, 86400},       {0, 30, 60},          {0, 7200, 7200},     {3, 5 * 86400, 5 * 86400},
        {0, 1LL << 50, cli::kMaxRetryAfter},  // a hostile Retry-After is bounded
    };
    for (const Case &c : cases) {
        RenewState s;
        s.failures = c.failures_before;
        cli::note_failure(&s, 1000, c.retry_after, 20, "network", "down");
        EXPECT_EQ(s.failures, c.failures_before + 1);
        EXPECT_EQ(s.next_attempt, 1000 + c.wait) << c.failures_before << " " << c.retry_after;
        EXPECT_FALSE(s.paused);
        EXPECT_EQ(s.last_result, "failed");
    }
}

TEST(Backoff, PausesAtTheLimitAndASuccessStartsOver) {
    RenewState s;
    for (int i = 0; i < 3; i++) cli::note_failure(&s, 1000, 0, 3, "ca", "refused");
    EXPECT_TRUE(s.paused);
    EXPECT_EQ(s.failures, 3);
    cli::note_success(&s, 2000, "renewed");
    EXPECT_FALSE(s.paused);
    EXPECT_EQ(s.failures, 0);
    EXPECT_EQ(s.next_attempt, 0);
    EXPECT_EQ(s.last_error, "");
    EXPECT_EQ(s.last_run, 2000);
}

TEST(Backoff, StateSurvivesAndHostileFilesReadAsNothingKnown) {
    TempDir dir;
    RenewState s;
    cli::note_failure(&s, 1000, 0, 20, "validation", "preflight failed");
    s.settings = "abc";
    std::string why;
    ASSERT_TRUE(cli::save_renew_state(dir.path(), s, &why)) << why;
    struct stat st;
    ASSERT_EQ(stat(dir.file(cli::kRenewStateFile).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    std::string problem;
    RenewState back = cli::load_renew_state(dir.path(), &problem);
    EXPECT_EQ(problem, "");
    EXPECT_EQ(back.failures, 1);
    EXPECT_EQ(back.next_attempt, 1060);
    EXPECT_EQ(back.last_error_kind, "validation");
    EXPECT_EQ(back.settings, "abc");

    write(dir.file(cli::kRenewStateFile), "{\"failures\":-5,\"next_attempt\":99999999999999999,\"paused\":\"yes\"}");
    back = cli::load_renew_state(dir.path(), &problem);
    EXPECT_EQ(back.failures, 0);
    EXPECT_LT(back.next_attempt, 1LL << 41);
    EXPECT_FALSE(back.paused);

    write(dir.file(cli::kRenewStateFile), "not json");
    back = cli::load_renew_state(dir.path(), &problem);
    EXPECT_NE(problem.find(dir.file(cli::kRenewStateFile)), std::string::npos) << problem;
    EXPECT_EQ(back.failures, 0);
}

TEST(RenewPlan, WhatIsLeftOutWithoutAProcess) {
    const long long now = 1000000;
    RenewState waiting;
    waiting.failures = 2;
    waiting.next_attempt = now + 60;
    waiting.settings = "s1";
    RenewState paused = waiting;
    paused.paused = true;
    paused.next_attempt = now - 1;
    RenewState waited = waiting;
    waited.next_attempt = now;
    const cli::RenewalHold none, holds{now + 10, now + 100}, window_open{now + 10, now - 1}, expired{now - 1, now + 100};
    struct Case {
        const char *what;
        RenewState state;
        std::string settings;
        cli::RenewalHold info;
        bool force;
        std::string skip;  // the reason's first word, "" when it runs
    } cases[] = {
        {"fresh", RenewState{}, "s1", none, false, ""},
        {"back-off", waiting, "s1", none, false, "back-off"},
        {"back-off over", waited, "s1", none, false, ""},
        {"back-off forced", waiting, "s1", none, true, ""},
        {"paused", paused, "s1", none, false, "paused"},
        {"paused forced", paused, "s1", none, true, ""},
        {"paused, settings changed", paused, "s2", none, false, ""},
        {"renewal info holds", RenewState{}, "s1", holds, false, "not"},
        {"renewal info holds, forced", RenewState{}, "s1", holds, true, "not"},
        {"window begun", RenewState{}, "s1", window_open, false, ""},
        {"next check passed", RenewState{}, "s1", expired, false, ""},
    };
    for (const Case &c : cases) {
        const std::string reason = cli::skip_reason(c.state, c.settings, c.info, now, c.force);
        EXPECT_EQ(reason.substr(0, reason.find_first_of(" :")), c.skip) << c.what << ": " << reason;
    }
}

// Lineages whose command is a script: "ok" issues, "fail" fails with an
// error holding a control character; every run notes how many run at once.
class RenewPass : public ::testing::Test {
protected:
    void SetUp() override {
        mkdir(root().c_str(), 0700);
        mkdir(running().c_str(), 0700);
        write(program(), "#!/bin/sh\n"
                         "touch " + running() + "/$$\n"
                         "ls " + running() + " | wc -l >>" + tmp.file("seen") + "\n"
                         "echo \"$@\" >>" + tmp.file("calls") + "\n"
                         "sleep 0.5\n"
                         "rm " + running() + "/$$\n"
                         "echo 'progress on stderr' >&2\n"
                         "case $1 in\n"
                         "ok) echo '{\"result\":\"issued\"}' ;;\n"
                         "valid) echo '{\"result\":\"still-valid\"}' ;;\n"
                         "*) printf '{\"result\":\"failed\",\"error\":\"no\\\\u001bway, Retry-After: 7200\","
                         "\"error_kind\":\"ca\"}\\n'; exit 1 ;;\n"
                         "esac\n");
        chmod(program().c_str(), 0755);
    }
    std::string root() const { return tmp.file("root"); }
    std::string running() const { return tmp.file("running"); }
    std::string program() const { return tmp.file("fake-command"); }
    void lineage(const std::string &name, const std::string &mode, const std::vector<std::string> &names) {
        mkdir((root() + "/" + name).c_str(), 0700);
        cli::Json args = cli::Json::array({mode, names[0]});
        write(root() + "/" + name + "/lineage.json",
              cli::to_text(cli::Json{{"version", 1}, {"cert_name", name}, {"names", names}, {"arguments", args}}));
    }
    int max_seen() const {
        std::ifstream in(tmp.file("seen"));
        int n = 0, most = 0;
        while (in >> n) most = std::max(most, n);
        return most;
    }
    TempDir tmp;
};

TEST_F(RenewPass, AtMostJobsRunAtOnceAndEveryLineageRuns) {
    for (int i = 0; i < 7; i++) lineage("site" + std::to_string(i) + ".example", "ok", {"site.example"});
    // After a "--" every word is a name: the pass's options go before it.
    mkdir((root() + "/site7.example").c_str(), 0700);
    write(root() + "/site7.example/lineage.json", "{\"arguments\":[\"ok\",\"--\",\"site7.example\"]}");
    cli::RenewOptions o;
    o.root = root();
    o.jobs = 3;
    o.verbosity = -1;
    EXPECT_EQ(cli::run_renew(o, program()), 0);
    std::ifstream calls(tmp.file("calls"));
    int runs = 0;
    for (std::string line; std::getline(calls, line); runs++) {
        // The folder is the child's storage, and its report comes as JSON.
        EXPECT_NE(line.find(" --storage " + root() + "/site"), std::string::npos) << line;
        EXPECT_NE(line.find(" --json"), std::string::npos) << line;
        if (line.find(" -- ") != std::string::npos) {
            EXPECT_GT(line.find(" -- "), line.find(" --json")) << line;
        }
    }
    EXPECT_EQ(runs, 8);
    EXPECT_LE(max_seen(), 3);
    EXPECT_GE(max_seen(), 2);  // they do run side by side
    const RenewState s = cli::load_renew_state(root() + "/site0.example");
    EXPECT_EQ(s.last_result, "renewed");
}

TEST_F(RenewPass, AFailureIsStoredAndHookedWithoutStoppingTheOthers) {
    lineage("a.example", "fail", {"a.example", "www.a.example"});
    lineage("b.example", "ok", {"b.example"});
    lineage("c.example", "valid", {"c.example"});
    // A folder that leads elsewhere, a hostile name, and a lineage that would run the pass itself.
    mkdir(tmp.file("elsewhere").c_str(), 0700);
    write(tmp.file("elsewhere/lineage.json"), "{\"arguments\":[\"ok\",\"x\"]}");
    ASSERT_EQ(symlink(tmp.file("elsewhere").c_str(), (root() + "/linked.example").c_str()), 0);
    mkdir((root() + "/bad\x1b[2Jname").c_str(), 0700);
    write(root() + "/bad\x1b[2Jname/lineage.json", "{\"arguments\":[\"ok\",\"x\"]}");
    mkdir((root() + "/loop.example").c_str(), 0700);
    write(root() + "/loop.example/lineage.json", "{\"arguments\":[\"renew\"]}");

    cli::RenewOptions o;
    o.root = root();
    o.jobs = 1;
    o.verbosity = -1;
    o.failure_hook = "env | grep ^LUMIVANE_ACME_ >>" + tmp.file("hook-$LUMIVANE_ACME_CERT_NAME");
    EXPECT_EQ(cli::run_renew(o, program()), 1);

    const RenewState a = cli::load_renew_state(root() + "/a.example");
    EXPECT_EQ(a.failures, 1);
    EXPECT_EQ(a.last_error_kind, "ca");
    EXPECT_EQ(a.next_attempt - a.last_run, 7200);  // the CA's Retry-After, longer than a minute
    EXPECT_EQ(cli::load_renew_state(root() + "/b.example").last_result, "renewed");
    EXPECT_EQ(cli::load_renew_state(root() + "/c.example").last_result, "not-due");

    const std::string hook = testsupport::read_file(tmp.file("hook-a.example"));
    for (const char *line : {"LUMIVANE_ACME_CERT_NAME=a.example\n", "LUMIVANE_ACME_NAMES=a.example www.a.example\n",
                             "LUMIVANE_ACME_ERROR=no\\x1bway, Retry-After: 7200\n", "LUMIVANE_ACME_ERROR_KIND=ca\n",
                             "LUMIVANE_ACME_FAILURES=1\n", "LUMIVANE_ACME_PAUSED=0\n"})
        EXPECT_NE(hook.find(line), std::string::npos) << line << hook;
    // The broken lineage's settings fail without a process and reach the hook too.
    EXPECT_NE(testsupport::read_file(tmp.file("hook-loop.example")).find("LUMIVANE_ACME_ERROR_KIND=storage"),
              std::string::npos);
    EXPECT_EQ(testsupport::read_file(tmp.file("hook-b.example")), "");
    // Neither the link nor the hostile name ran.
    EXPECT_EQ(testsupport::read_file(tmp.file("calls")).find(" x "), std::string::npos);

    // The next pass leaves the failed one to its back-off.
    unlink(tmp.file("calls").c_str());
    EXPECT_EQ(cli::run_renew(o, program()), 1);  // loop.example fails again
    EXPECT_EQ(testsupport::read_file(tmp.file("calls")).find("fail a.example"), std::string::npos);
    EXPECT_EQ(cli::load_renew_state(root() + "/a.example").failures, 1);
}

TEST_F(RenewPass, APausedLineageRunsAgainOnceItsSettingsChange) {
    lineage("a.example", "fail", {"a.example"});
    cli::RenewOptions o;
    o.root = root();
    o.verbosity = -1;
    o.max_failures = 2;
    o.force = true;  // past the back-off, to reach the pause
    EXPECT_EQ(cli::run_renew(o, program()), 1);
    EXPECT_EQ(cli::run_renew(o, program()), 1);
    EXPECT_TRUE(cli::load_renew_state(root() + "/a.example").paused);
    o.force = false;
    unlink(tmp.file("calls").c_str());
    EXPECT_EQ(cli::run_renew(o, program()), 0);  // paused: left out
    EXPECT_EQ(testsupport::read_file(tmp.file("calls")), "");

    lineage("a.example", "ok", {"a.example"});
    EXPECT_EQ(cli::run_renew(o, program()), 0);
    const RenewState s = cli::load_renew_state(root() + "/a.example");
    EXPECT_FALSE(s.paused);
    EXPECT_EQ(s.last_result, "renewed");
}

TEST_F(RenewPass, ASecondPassWhileOneRunsEndsAtOnce) {
    lineage("a.example", "ok", {"a.example"});
    cli::RenewOptions o;
    o.root = root();
    o.verbosity = -1;
    int first = -1;
    std::thread pass([&] { first = cli::run_renew(o, program()); });
    // Until the first pass's child runs (bounded: the script sleeps 0.5 s).
    for (int i = 0; i < 500 && testsupport::read_file(tmp.file("calls")).empty(); i++) usleep(10000);
    EXPECT_EQ(cli::run_renew(o, program()), 1);
    pass.join();
    EXPECT_EQ(first, 0);
    EXPECT_EQ(testsupport::read_file(tmp.file("calls")), "ok a.example --storage " + root() + "/a.example --json\n");
}

}  // namespace
