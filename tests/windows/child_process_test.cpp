// SPDX-License-Identifier: Apache-2.0
// The Windows side of the tests' child processes: command lines that reach
// the program as given, exit codes and output, a program that outlives its
// wait, and the launcher for Linux programs refusing what it does not start.
#include <gtest/gtest.h>
#include <windows.h>
#include <shellapi.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/platform/windows/win.h"
#include "support/command.h"
#include "support/pebble.h"
#include "support/process.h"
#include "support/windows/launcher.h"
#include "support/windows/spawn.h"

using namespace testsupport;

namespace {

// Started as its own child with LUMIVANE_CHILD_SLEEP_MS, this program only
// sleeps, then exits 3: a child that outlives a wait.
const int kSleeper = [] {
    if (const char *ms = getenv("LUMIVANE_CHILD_SLEEP_MS")) {
        Sleep((DWORD)atoi(ms));
        ExitProcess(3);
    }
    return 0;
}();

std::string self() {
    wchar_t path[MAX_PATH];
    DWORD n = GetModuleFileNameW(nullptr, path, MAX_PATH);
    return n ? platform::win::narrow(path) : "";
}

}  // namespace

TEST(ChildProcesses, CommandLineSplitsBackIntoTheArguments) {
    const std::vector<std::string> args = {"",
                                           "plain",
                                           "two words",
                                           "tab\there",
                                           "new\nline",
                                           "a\"b",
                                           "\"",
                                           "trailing\\",
                                           "C:\\dir with space\\",
                                           "\\\\server\\share\\x",
                                           "back\\\"quote",
                                           "many\\\\\\\"",
                                           "--deploy-hook=echo %X%> \"C:\\a b\\h.txt\"",
                                           "caf\xC3\xA9 \xE2\x80\x94 \xE6\x97\xA5"};
    for (const std::string &a : args) {
        SCOPED_TRACE(a);
        std::wstring line = win::command_line({"prog.exe", a});
        int argc = 0;
        wchar_t **argv = CommandLineToArgvW(line.c_str(), &argc);
        ASSERT_TRUE(argv);
        EXPECT_EQ(argc, 2);
        if (argc == 2) {
            EXPECT_EQ(platform::win::narrow(argv[1]), a);
        }
        LocalFree(argv);
    }
}

TEST(ChildProcesses, ExitCodeOutputAndTheEnvironment) {
    CommandResult r = run_command({"cmd.exe", "/c", "echo %LUMIVANE_PROBE%& echo to err>&2& exit 7"},
                                  {"LUMIVANE_PROBE=given value"});
    EXPECT_EQ(r.exit_code, 7);
    EXPECT_EQ(r.out, "given value\n");
    EXPECT_EQ(r.err, "to err\n");
    Command missing;
    EXPECT_FALSE(missing.start({"C:\\no\\such\\program.exe"}));
}

// A program still running when the wait ends is ended (exit -1), promptly.
TEST(ChildProcesses, WaitEndsAProgramThatOutlivesIt) {
    const std::string program = self();
    ASSERT_FALSE(program.empty());
    Command c;
    ASSERT_TRUE(c.start({program}, {"LUMIVANE_CHILD_SLEEP_MS=60000"}));
    EXPECT_TRUE(c.running());
    auto before = std::chrono::steady_clock::now();
    CommandResult r = c.wait(300);
    EXPECT_EQ(r.exit_code, -1);
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(10));
    EXPECT_FALSE(c.running());

    ChildProcess p;
    TempDir tmp;
    ASSERT_TRUE(p.start({program}, {"LUMIVANE_CHILD_SLEEP_MS=60000"}, tmp.file("log")));
    EXPECT_TRUE(p.running());
    p.stop();
    EXPECT_FALSE(p.running());

    // One that ends by itself gives its exit code.
    ASSERT_TRUE(c.start({program}, {"LUMIVANE_CHILD_SLEEP_MS=10"}));
    EXPECT_EQ(c.wait(30000).exit_code, 3);
}

// The launcher starts only the programs the support names, with PEBBLE_*
// additions, logs below the Wine prefix, and only for its token.
TEST(ChildProcesses, LauncherRefusesWhatItDoesNotStart) {
    TempDir tmp;
    const std::string log = child_path(tmp.file("log"));
    const std::string pebble = pebble_program("pebble");
    struct Case {
        std::vector<std::string> argv, env;
        std::string log, refusal;
    };
    const Case cases[] = {
        {{"/bin/sh", "-c", "true"}, {}, log, "/bin/sh is not a program this launcher starts"},
        {{pebble + "/../../../../../../bin/sh"}, {}, log, "is not a program this launcher starts"},
        {{pebble, "-version"}, {"LD_PRELOAD=/tmp/x.so"}, log, "LD_PRELOAD is not one this launcher passes"},
        {{pebble, "-version"}, {}, "/etc/lumivane-test.log", "is not below"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.refusal);
        std::string why;
        EXPECT_EQ(win::launch(c.argv, c.env, c.log, &why), -1);
        EXPECT_NE(why.find(c.refusal), std::string::npos) << why;
    }

    const char *where = getenv("LUMIVANE_LAUNCHER");
    ASSERT_TRUE(where) << "run me through tests/windows/with-launcher";
    const std::string saved = where, port = saved.substr(0, saved.find(':'));
    _putenv_s("LUMIVANE_LAUNCHER", (port + ":not-the-token").c_str());
    std::string why;
    EXPECT_EQ(win::launch({pebble, "-version"}, {}, log, &why), -1);
    _putenv_s("LUMIVANE_LAUNCHER", saved.c_str());
    EXPECT_NE(why.find("wrong token"), std::string::npos) << why;

    // What it started it watches and stops.
    ChildProcess dns;
    ASSERT_TRUE(dns.start({pebble_program("pebble-challtestsrv"), "-dns01", "127.0.0.1:" + std::to_string(free_port()),
                           "-http01", "", "-https01", "", "-tlsalpn01", "", "-doh", "", "-management",
                           "127.0.0.1:" + std::to_string(free_port())},
                          {}, tmp.file("dns.log")));
    EXPECT_TRUE(dns.running()) << read_file(tmp.file("dns.log"));
    dns.stop();
    EXPECT_FALSE(dns.running());
}
