// Runs a command-line program as a test would from a shell: its exit code,
// standard output and standard error, with a time limit.
#pragma once
#include <sys/types.h>

#include <string>
#include <vector>

#include "support/process.h"

namespace testsupport {

struct CommandResult {
    int exit_code = -1;  // 128 + n when ended by signal n; -1 when it did not end in time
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
    void signal(int sig);
    // Waits at most timeout_ms; kills the command when it is still running then.
    CommandResult wait(int timeout_ms = 120000);
    pid_t pid() const { return pid_; }
    std::string out_so_far() const { return read_file(dir_.file("out")); }

private:
    TempDir dir_;
    pid_t pid_ = -1;
    int status_ = 0;
    bool reaped_ = false;
};

CommandResult run_command(const std::vector<std::string> &argv, const std::vector<std::string> &env = {},
                          int timeout_ms = 120000);

}  // namespace testsupport
