// SPDX-License-Identifier: Apache-2.0
// This test program started again as a child process that does one job and
// ends: the Windows stand-in for fork() in tests that need a second process,
// one that holds on or dies part-way through.
#pragma once
#include <windows.h>

#include <string>

namespace testsupport {

// Defined at namespace scope: a child started for `name` runs job(arg) before
// any test and exits with what it returns.
class ChildJob {
public:
    ChildJob(const char *name, int (*job)(const std::string &arg));
};

// Ends the calling process at once with `code`, as SIGKILL would: no
// destructors, no flushing; the system closes its handles.
[[noreturn]] void end_process_now(unsigned code);

class SelfChild {
public:
    SelfChild(const std::string &job, const std::string &arg);
    SelfChild(const SelfChild &) = delete;
    SelfChild &operator=(const SelfChild &) = delete;
    ~SelfChild();  // ends a child still running
    bool started() const { return process_ != nullptr; }
    // The exit code; -1 when it did not end within timeout_ms (it is ended then).
    int wait(int timeout_ms = 60000);

private:
    HANDLE process_ = nullptr;
};

}  // namespace testsupport
