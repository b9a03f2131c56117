// SPDX-License-Identifier: Apache-2.0
// ChildProcess on Windows: Windows programs through CreateProcessW in a job
// object; Linux programs (a Unix path as argv[0]: pebble) through the
// launcher the test runs under, since Wine cannot start an ELF program.
#include <windows.h>

#include <fstream>

#include "support/process.h"
#include "support/windows/launcher.h"
#include "support/windows/spawn.h"

namespace testsupport {

bool ChildProcess::start(const std::vector<std::string> &argv, const std::vector<std::string> &env,
                         const std::string &log_path) {
    stop();
    if (argv.empty()) return false;
    std::string why;
    if (argv[0].rfind('/', 0) == 0) {
        launched_ = win::launch(argv, env, log_path.empty() ? "/dev/null" : child_path(log_path), &why);
    } else {
        HANDLE in = win::open_null_input(), out = win::open_output(log_path.empty() ? "NUL" : log_path, true);
        win::Spawned s;
        if (in != INVALID_HANDLE_VALUE && out != INVALID_HANDLE_VALUE && win::spawn(argv, env, in, out, out, &s, &why)) {
            process_ = s.process;
            job_ = s.job;
            pid_ = (pid_t)GetProcessId(s.process);
        }
        for (HANDLE h : {in, out})
            if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
    }
    if (launched_ < 0 && !process_) {
        // The fixture shows its child's log when it fails: the reason goes there.
        if (!log_path.empty()) std::ofstream(log_path, std::ios::app) << "[ChildProcess] " << why << "\n";
        return false;
    }
    return true;
}

bool ChildProcess::running() {
    if (launched_ >= 0) return win::launched_running(launched_);
    return process_ && WaitForSingleObject(static_cast<HANDLE>(process_), 0) == WAIT_TIMEOUT;
}

void ChildProcess::stop() {
    if (launched_ >= 0) win::stop_launched(launched_);
    launched_ = -1;
    win::Spawned s{static_cast<HANDLE>(process_), static_cast<HANDLE>(job_)};
    win::end(&s, 1, 5000);
    process_ = job_ = nullptr;
    pid_ = -1;
}

std::string child_path(const std::string &path) {
    std::string unix_name = win::unix_path(path);
    return unix_name.empty() ? path : unix_name;
}

}  // namespace testsupport
