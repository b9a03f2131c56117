// SPDX-License-Identifier: Apache-2.0
#include "support/windows/self_child.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <vector>

#include "base/platform/windows/win.h"

namespace testsupport {

namespace {

// Runs a named function in a second copy of the test program. ChildJob objects fill a table of
// jobs during static initialization, in parent and child alike. SelfChild starts the program again
// with the job's name and argument in two environment variables; in the child, JobRunner finds the
// name before the first test, runs the job and exits with its result. In the parent the name is
// absent, so the tests run as usual.
constexpr const wchar_t *kJobVar = L"LUMIVANE_TEST_CHILD_JOB";
constexpr const wchar_t *kArgVar = L"LUMIVANE_TEST_CHILD_ARG";

std::map<std::string, int (*)(const std::string &)> &jobs() {
    // Built on first use, so ChildJob objects in other source files can register whatever the
    // order of static initialization.
    static std::map<std::string, int (*)(const std::string &)> all;
    return all;
}

std::string variable(const wchar_t *name) {
    // A Windows environment variable holds at most 32767 characters, so this has room for the NUL
    // too. Unset and empty both come back as "".
    std::vector<wchar_t> buf(32768);
    DWORD n = GetEnvironmentVariableW(name, buf.data(), (DWORD)buf.size());
    if (n == 0 || n >= buf.size()) return "";
    return platform::win::narrow(buf.data());
}

// Runs before the first test (gtest sets environments up once there are tests
// to run), so a child does its job and nothing else.
class JobRunner : public ::testing::Environment {
public:
    void SetUp() override {
        const std::string name = variable(kJobVar);
        if (name.empty()) return;
        auto it = jobs().find(name);
        // Exit code 100 tells the parent that no job has that name.
        int rc = it == jobs().end() ? 100 : it->second(variable(kArgVar));
        // _Exit does not flush stdio buffers, so output the job printed could be lost without
        // this.
        fflush(nullptr);
        std::_Exit(rc);
    }
};

std::wstring wide(const std::string &s) {
    std::wstring w;
    platform::win::widen(s.c_str(), &w);
    return w;
}

}  // namespace

ChildJob::ChildJob(const char *name, int (*job)(const std::string &)) {
    // Only the first registration adds the runner, as a second one would be redundant. gtest takes
    // ownership of it and deletes it.
    if (jobs().empty()) ::testing::AddGlobalTestEnvironment(new JobRunner);
    jobs()[name] = job;
}

void end_process_now(unsigned code) {
    TerminateProcess(GetCurrentProcess(), code);
    std::_Exit((int)code);  // not reached
}

SelfChild::SelfChild(const std::string &job, const std::string &arg) {
    wchar_t self[MAX_PATH];
    DWORD n = GetModuleFileNameW(nullptr, self, MAX_PATH);
    // A result of MAX_PATH means the path was cut off; process_ then stays null and started()
    // reports false.
    if (n == 0 || n >= MAX_PATH) return;
    std::wstring command = L"\"" + std::wstring(self) + L"\"";
    // The child's gtest report would only mix into this test's output.
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    HANDLE null = CreateFileW(L"NUL", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, OPEN_EXISTING, 0,
                              nullptr);
    STARTUPINFOW si{};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    si.hStdOutput = null;
    si.hStdError = GetStdHandle(STD_ERROR_HANDLE);
    PROCESS_INFORMATION pi{};
    // The child gets a copy of this process's environment, so the variables are set just for the
    // start and removed right after; left in place, they would reach later children too.
    SetEnvironmentVariableW(kJobVar, wide(job).c_str());
    SetEnvironmentVariableW(kArgVar, wide(arg).c_str());
    BOOL ok = CreateProcessW(self, command.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi);
    SetEnvironmentVariableW(kJobVar, nullptr);
    SetEnvironmentVariableW(kArgVar, nullptr);
    if (null != INVALID_HANDLE_VALUE) CloseHandle(null);
    if (!ok) return;
    CloseHandle(pi.hThread);
    process_ = pi.hProcess;
}

SelfChild::~SelfChild() {
    if (!process_) return;
    if (WaitForSingleObject(process_, 0) != WAIT_OBJECT_0) {
        TerminateProcess(process_, 1);
        // TerminateProcess returns before the process is gone; the wait lets its handles close
        // first.
        WaitForSingleObject(process_, 10000);
    }
    CloseHandle(process_);
}

int SelfChild::wait(int timeout_ms) {
    if (!process_) return -1;
    if (WaitForSingleObject(process_, (DWORD)timeout_ms) != WAIT_OBJECT_0) {
        TerminateProcess(process_, 1);
        WaitForSingleObject(process_, 10000);
        return -1;
    }
    // The handle stays open until the destructor, so the exit code can be asked for again.
    DWORD code = 0;
    GetExitCodeProcess(process_, &code);
    return (int)code;
}

}  // namespace testsupport
