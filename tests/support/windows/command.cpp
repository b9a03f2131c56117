// SPDX-License-Identifier: Apache-2.0
// Command on Windows: the program started with CreateProcessW in a job
// object, its output in files (as on POSIX, so out_so_far reads what it wrote
// while it runs, and a program it started that keeps the handles open cannot
// hold up the wait).
#include <windows.h>

#include "support/command.h"
#include "support/windows/spawn.h"

namespace testsupport {

namespace {

std::string lines_of(const std::string &path) {
    std::string text = read_file(path), out;
    for (size_t i = 0; i < text.size(); i++)
        if (!(text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n')) out += text[i];
    return out;
}

win::Spawned spawned_of(void *process, void *job) { return {static_cast<HANDLE>(process), static_cast<HANDLE>(job)}; }

}  // namespace

Command::~Command() {
    win::Spawned s = spawned_of(process_, job_);
    win::end(&s, 1, 5000);
}

bool Command::start(const std::vector<std::string> &argv, const std::vector<std::string> &env) {
    win::Spawned old = spawned_of(process_, job_);
    win::end(&old, 1, 5000);
    process_ = job_ = nullptr;
    HANDLE in = win::open_null_input(), out = win::open_output(dir_.file("out"), false),
           err = win::open_output(dir_.file("err"), false);
    win::Spawned s;
    std::string why;
    bool ok = in != INVALID_HANDLE_VALUE && out != INVALID_HANDLE_VALUE && err != INVALID_HANDLE_VALUE &&
              win::spawn(argv, env, in, out, err, &s, &why);
    for (HANDLE h : {in, out, err})
        if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
    if (!ok) return false;
    process_ = s.process;
    job_ = s.job;
    pid_ = (pid_t)GetProcessId(s.process);
    reaped_ = false;
    return true;
}

bool Command::running() {
    if (!process_ || reaped_) return false;
    if (WaitForSingleObject(static_cast<HANDLE>(process_), 0) != WAIT_OBJECT_0) return true;
    DWORD code = 0;
    GetExitCodeProcess(static_cast<HANDLE>(process_), &code);
    status_ = (int)code;
    reaped_ = true;
    return false;
}

CommandResult Command::wait(int timeout_ms) {
    CommandResult r;
    bool ended = reaped_;
    if (process_ && !reaped_) {
        WaitForSingleObject(static_cast<HANDLE>(process_), (DWORD)timeout_ms);
        ended = !running();
    }
    r.exit_code = ended ? status_ : -1;
    reaped_ = true;
    // Whatever it started goes with it; the output files are then complete.
    win::Spawned s = spawned_of(process_, job_);
    win::end(&s, 1, 5000);
    process_ = job_ = nullptr;
    r.out = lines_of(dir_.file("out"));
    r.err = lines_of(dir_.file("err"));
    return r;
}

std::string Command::out_so_far() const { return lines_of(dir_.file("out")); }

}  // namespace testsupport
