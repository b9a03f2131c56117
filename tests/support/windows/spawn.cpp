// SPDX-License-Identifier: Apache-2.0
#include "support/windows/spawn.h"

#include <algorithm>
#include <cwctype>
#include <mutex>

#include "base/platform/windows/win.h"

namespace testsupport::win {

namespace {

// Starts a Windows program inside a job object and ends it together with whatever it started.
// spawn builds the command line and the environment block, creates the process suspended, puts it
// in the job and only then lets it run. The caller opens the standard handles, for which
// open_output and open_null_input serve, and closes them itself after spawn. The process and job
// handles pass to the caller in a Spawned, which end terminates, closes and clears.
std::wstring wide(const std::string &s) {
    std::wstring w;
    platform::win::widen(s.c_str(), &w);
    return w;
}

// The name part of "NAME=value" (a leading '=' belongs to the name: "=C:=C:\\").
std::wstring name_of(const std::wstring &entry) {
    // The search starts at 1, so =C:=C:\dir gives the name =C: and Path=x gives PATH. Upper case
    // makes names compare as Windows does, without regard to case.
    size_t eq = entry.find(L'=', 1);
    std::wstring name = entry.substr(0, eq);
    for (wchar_t &c : name) c = (wchar_t)std::towupper(c);
    return name;
}

// The inherited environment with `env` added, sorted by name as Windows
// keeps it, as one block ending in two NULs.
std::wstring environment_block(const std::vector<std::string> &env) {
    std::vector<std::wstring> entries;
    if (wchar_t *inherited = GetEnvironmentStringsW()) {
        // The inherited block is a run of NUL-ended strings that stops at an empty one.
        for (const wchar_t *p = inherited; *p; p += wcslen(p) + 1) entries.emplace_back(p);
        FreeEnvironmentStringsW(inherited);
    }
    for (const std::string &e : env) {
        std::wstring entry = wide(e), name = name_of(entry);
        // An added entry replaces the inherited one of the same name, and a later entry in env
        // replaces an earlier one.
        entries.erase(std::remove_if(entries.begin(), entries.end(),
                                     [&](const std::wstring &x) { return name_of(x) == name; }),
                      entries.end());
        entries.push_back(entry);
    }
    std::stable_sort(entries.begin(), entries.end(),
                     [](const std::wstring &a, const std::wstring &b) { return name_of(a) < name_of(b); });
    std::wstring block;
    for (const std::wstring &e : entries) {
        block += e;
        block.push_back(L'\0');
    }
    // Each entry brings its own NUL and the block adds one more, so A=1 and B=2 end in two.
    // Without entries the second NUL has to come from here.
    if (entries.empty()) block.push_back(L'\0');
    block.push_back(L'\0');
    return block;
}

// Handles are inheritable only while one start runs, so two starts at once
// never hand one child's output file to the other.
std::mutex start_mutex;

}  // namespace

std::wstring quote_argument(const std::wstring &arg) {
    // An empty argument needs quotes, or it would vanish from the line. Backslashes alone need
    // none: C:\dir passes unchanged.
    if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) return arg;
    std::wstring out = L"\"";
    size_t backslashes = 0;
    for (wchar_t c : arg) {
        if (c == L'\\') {
            // Backslashes are held back until the next character shows whether they must be
            // doubled: one backslash before a quote comes out as three and the quote.
            ++backslashes;
            continue;
        }
        // Backslashes are literal unless a quote follows: then each is doubled
        // and the quote escaped.
        out.append(c == L'"' ? 2 * backslashes + 1 : backslashes, L'\\');
        backslashes = 0;
        out.push_back(c);
    }
    out.append(2 * backslashes, L'\\');  // before the closing quote
    out.push_back(L'"');
    return out;
}

std::wstring command_line(const std::vector<std::string> &argv) {
    std::wstring line;
    for (const std::string &a : argv) {
        // An empty argument adds two quotes, so line is empty only before the first one and no
        // separator gets lost.
        if (!line.empty()) line.push_back(L' ');
        line += quote_argument(wide(a));
    }
    return line;
}

bool spawn(const std::vector<std::string> &argv, const std::vector<std::string> &env, HANDLE in, HANDLE out,
           HANDLE err, Spawned *spawned, std::string *why) {
    if (argv.empty()) {
        *why = "no program named";
        return false;
    }
    HANDLE job = CreateJobObjectW(nullptr, nullptr);
    if (!job) {
        *why = "CreateJobObject: " + platform::win::error_text(GetLastError());
        return false;
    }
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    // Closing the last handle to the job kills everything in it, so the children go even when the
    // test program dies without calling end.
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits, sizeof limits);

    std::wstring line = command_line(argv), block = environment_block(env);
    STARTUPINFOW si{};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = in;
    si.hStdOutput = out;
    si.hStdError = err;
    PROCESS_INFORMATION pi{};
    BOOL started;
    DWORD error;
    {
        // Creating the process with inheritance on passes every inheritable handle, so marking,
        // starting and unmarking form one step under the lock.
        std::lock_guard<std::mutex> lock(start_mutex);
        for (HANDLE h : {in, out, err}) SetHandleInformation(h, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
        // Suspended until it is in the job, so nothing it starts escapes the job.
        started = CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE,
                                 CREATE_SUSPENDED | CREATE_UNICODE_ENVIRONMENT | CREATE_NO_WINDOW, block.data(),
                                 nullptr, &si, &pi);
        // Read before the handle calls below, which may overwrite the last error.
        error = GetLastError();
        // Runs after a failed start too, so the handles do not stay inheritable.
        for (HANDLE h : {in, out, err}) SetHandleInformation(h, HANDLE_FLAG_INHERIT, 0);
    }
    if (!started) {
        CloseHandle(job);
        *why = "CreateProcess " + argv[0] + ": " + platform::win::error_text(error);
        return false;
    }
    if (!AssignProcessToJobObject(job, pi.hProcess)) {
        *why = "AssignProcessToJobObject: " + platform::win::error_text(GetLastError());
        // The process is still suspended and outside the job, so closing the job would not end it;
        // it is terminated directly, before any of its code ran.
        TerminateProcess(pi.hProcess, 1);
        CloseHandle(pi.hThread);
        CloseHandle(pi.hProcess);
        CloseHandle(job);
        return false;
    }
    ResumeThread(pi.hThread);
    CloseHandle(pi.hThread);
    // From here on the caller owns both handles and gives them back through end.
    spawned->process = pi.hProcess;
    spawned->job = job;
    return true;
}

void end(Spawned *spawned, UINT code, DWORD timeout_ms) {
    // Ends the programs the child started as well. Null handles are skipped, so an empty Spawned,
    // or one already ended, is fine to pass.
    if (spawned->job) TerminateJobObject(spawned->job, code);
    if (spawned->process) {
        // Termination is asynchronous; the wait, bounded by timeout_ms, gives the process time to
        // be gone before the caller reads or deletes its files.
        WaitForSingleObject(spawned->process, timeout_ms);
        CloseHandle(spawned->process);
    }
    if (spawned->job) CloseHandle(spawned->job);
    *spawned = Spawned{};
}

HANDLE open_output(const std::string &path, bool append) {
    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, FALSE};
    // With FILE_APPEND_DATA alone each write lands at the end of the file, while CREATE_ALWAYS
    // empties an existing one. The sharing flags let a test read or delete the file while the
    // child holds it open.
    HANDLE h = CreateFileW(wide(path).c_str(), append ? FILE_APPEND_DATA : GENERIC_WRITE,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, &sa,
                           append ? OPEN_ALWAYS : CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    return h;
}

HANDLE open_null_input() {
    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, FALSE};
    // Reading from NUL gives end of file at once, so a child that reads its input does not block.
    return CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa, OPEN_EXISTING, 0, nullptr);
}

}  // namespace testsupport::win
