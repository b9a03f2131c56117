// SPDX-License-Identifier: Apache-2.0
// Runs a command-line program as a test would from a shell: its exit code,
// standard output and standard error, with a time limit.
#pragma once
#include <sys/types.h>

#include <string>
#include <vector>

#include "support/process.h"

namespace testsupport {

// On Windows the C runtime writes a console program's line ends as CRLF;
// they are read back as "\n", so a test compares the same lines everywhere.
struct CommandResult {
    int exit_code = -1;  // 128 + n when ended by signal n; -1 when it did not end in time
                         // (on Windows the process's exit code)
    std::string out, err;
};

class Command {
public:
    Command() = default;
    Command(const Command &) = delete;
    Command &operator=(const Command &) = delete;
    ~Command();  // a command still running is killed

    // env entries "NAME=value" are added to the inherited environment.
    bool start(const std::vector<std::string> &argv, const std::vector<std::string> &env = {});
    bool running();
#ifndef _WIN32
    void signal(int sig);  // Windows has no signals to send to another process
#endif
    // Waits at most timeout_ms; kills the command when it is still running then.
    CommandResult wait(int timeout_ms = 120000);
    pid_t pid() const { return pid_; }
    std::string out_so_far() const;

private:
    TempDir dir_;
    pid_t pid_ = -1;
    int status_ = 0;
    bool reaped_ = false;
#ifdef _WIN32
    void *process_ = nullptr;  // HANDLE
    void *job_ = nullptr;      // the command and what it starts (a deploy hook's cmd.exe)
#endif
};

inline CommandResult run_command(const std::vector<std::string> &argv, const std::vector<std::string> &env = {},
                                 int timeout_ms = 120000) {
    Command c;
    if (!c.start(argv, env)) return {};
    return c.wait(timeout_ms);
}

}  // namespace testsupport
