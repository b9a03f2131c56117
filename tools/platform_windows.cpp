// SPDX-License-Identifier: Apache-2.0
// The Windows side of platform.h. Paths are UTF-8 and go to the wide-character
// system calls.
#include "platform.h"

#include <windows.h>
#include <fcntl.h>
#include <io.h>
#include <sddl.h>
#include <shellapi.h>
#include <share.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>

namespace platform {

namespace {

// The first call only measures and the second converts. Because the length is passed explicitly,
// no terminator is counted: the two bytes of "é" give n = 1. Invalid UTF-8 gives an empty string,
// not replacement characters, so a damaged path is not turned into a different, valid-looking
// name.
std::wstring wide(const std::string &utf8) {
    if (utf8.empty()) return L"";
    int n = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(), (int)utf8.size(), nullptr, 0);
    if (n <= 0) return L"";
    std::wstring out((size_t)n, L'\0');
    MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(), (int)utf8.size(), out.data(), n);
    return out;
}

// A length of -1 makes the count include the terminator: "C:\a" gives n = 5, and the last resize
// cuts the result back to 4. An n of 1 is an empty string and 0 a failure; both return "".
std::string narrow(const wchar_t *w) {
    int n = WideCharToMultiByte(CP_UTF8, 0, w, -1, nullptr, 0, nullptr, nullptr);
    if (n <= 1) return "";
    std::string out((size_t)n, '\0');
    WideCharToMultiByte(CP_UTF8, 0, w, -1, out.data(), n, nullptr, nullptr);
    out.resize((size_t)n - 1);
    return out;
}

// Takes the code as a value, so a caller reads GetLastError() before any cleanup that could
// overwrite it. A code the system has no text for comes out as "error <number>".
std::string error_text(DWORD code) {
    wchar_t *buf = nullptr;
    // IGNORE_INSERTS is needed because no arguments are passed: some system messages contain %1
    // and the like. The system allocates buf here, hence the LocalFree below.
    DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                             nullptr, code, 0, (wchar_t *)&buf, 0, nullptr);
    std::string text = n && buf ? narrow(buf) : "error " + std::to_string((unsigned long)code);
    if (buf) LocalFree(buf);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
    return text;
}

bool separator(char c) { return c == '/' || c == '\\'; }

// The equivalent of mode 0600 (0700 for a directory, inherited by what it
// holds): a protected list granting the current user, SYSTEM and
// Administrators, as the library gives its key files. The command reaches
// the library through its public interface only, so it keeps its own copy.
class OwnerOnly {
public:
    // A failure at any step leaves sd_ null and is reported only through attributes() returning
    // nullptr. Callers must test for that, since the create calls take nullptr to mean the
    // folder's inherited list.
    explicit OwnerOnly(bool container) {
        HANDLE token = nullptr;
        if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return;
        DWORD size = 0;
        // Expected to fail: with no buffer it only stores the needed size.
        GetTokenInformation(token, TokenUser, nullptr, 0, &size);
        std::string buf(size, '\0');
        wchar_t *sid = nullptr;
        // The TOKEN_USER at the start of buf points to a SID stored further on in the same buffer,
        // so buf must live until the SID has been turned into text.
        if (size && GetTokenInformation(token, TokenUser, buf.data(), size, &size) &&
            ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER *>(buf.data())->User.Sid, &sid)) {
            // OICI makes files and subfolders inherit each entry. For a file f is empty and the
            // list reads D:P(A;;FA;;;<user>)(A;;FA;;;SY)(A;;FA;;;BA), where P keeps the parent
            // folder's entries out.
            const std::wstring f = container ? L"OICI" : L"";
            std::wstring sddl = L"D:P(A;" + f + L";FA;;;" + std::wstring(sid) + L")(A;" + f + L";FA;;;SY)(A;" + f +
                                L";FA;;;BA)";
            LocalFree(sid);
            if (ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &sd_, nullptr)) {
                sa_.nLength = sizeof sa_;
                sa_.lpSecurityDescriptor = sd_;
            } else {
                sd_ = nullptr;
            }
        }
        CloseHandle(token);
    }
    // A copy would free the same descriptor twice.
    OwnerOnly(const OwnerOnly &) = delete;
    OwnerOnly &operator=(const OwnerOnly &) = delete;
    ~OwnerOnly() {
        if (sd_) LocalFree(sd_);
    }
    // The pointer leads into this object, so the object must outlive the create call that uses it.
    SECURITY_ATTRIBUTES *attributes() { return sd_ ? &sa_ : nullptr; }

private:
    PSECURITY_DESCRIPTOR sd_ = nullptr;
    SECURITY_ATTRIBUTES sa_{};
};

// A flushed temporary beside path, created with sa (nullptr: the folder's
// list), moved over path. A moved file keeps its own list.
bool write_file(const std::string &path, const std::string &data, SECURITY_ATTRIBUTES *sa, std::string *why) {
    // Beside path, so the final move stays within one folder. The process id keeps two processes
    // apart, but two threads writing the same path would share this name and must not overlap.
    const std::string temp = path + ".tmp." + std::to_string((unsigned long)GetCurrentProcessId());
    const std::wstring wtemp = wide(temp);
    // The error code is read first, because CloseHandle and DeleteFileW may replace it. Pass
    // INVALID_HANDLE_VALUE once the handle has been closed.
    auto failed = [&](const char *step, HANDLE h) {
        const DWORD e = GetLastError();
        if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
        DeleteFileW(wtemp.c_str());
        *why = "cannot write " + path + ": " + step + ": " + error_text(e);
        return false;
    };
    // A temporary file of a run that was killed: this run holds the lock now.
    DeleteFileW(wtemp.c_str());
    // CREATE_NEW matters for sa: the system applies an access list only to a file it creates and
    // ignores it when opening an existing one.
    HANDLE h = CreateFileW(wtemp.c_str(), GENERIC_WRITE, 0, sa, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return failed("create", h);
    for (size_t done = 0; done < data.size();) {
        // WriteFile takes a 32-bit count, so data goes out in pieces of at most 1 MiB: 2.5 MiB
        // takes writes of 1, 1 and 0.5 MiB if each is complete. A short write just advances done
        // by what was written.
        DWORD n = 0, want = (DWORD)std::min<size_t>(data.size() - done, 1u << 20);
        if (!WriteFile(h, data.data() + done, want, &n, nullptr) || n == 0) return failed("write", h);
        done += n;
    }
    // Flushed before the move, so that path does not come to name contents that are not yet on
    // disk.
    if (!FlushFileBuffers(h)) return failed("flush", h);
    // Must come before the move: the handle was opened without sharing, and while it is open the
    // file cannot be renamed.
    CloseHandle(h);
    // REPLACE_EXISTING lets a later write succeed over the earlier file, and WRITE_THROUGH holds
    // the return until the move itself has reached the disk.
    if (!MoveFileExW(wtemp.c_str(), wide(path).c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
        return failed("rename", INVALID_HANDLE_VALUE);
    return true;
}

}  // namespace

bool is_terminal(int stream) { return _isatty(stream) != 0; }

bool backslash_separates() { return true; }

// argc and argv serve only as the fallback when the wide command line cannot be split.
std::vector<std::string> arguments(int argc, char **argv) {
    int n = 0;
    wchar_t **w = CommandLineToArgvW(GetCommandLineW(), &n);
    if (!w) return std::vector<std::string>(argv, argv + argc);
    std::vector<std::string> out;
    for (int i = 0; i < n; i++) out.push_back(narrow(w[i]));
    // The array and its strings are one allocation, so this single call frees them all.
    LocalFree(w);
    return out;
}

std::string library_path(const std::string &path) {
    std::string out = path;
    for (char &c : out)
        if (c == '\\') c = '/';
    return out;
}

bool is_directory(const std::string &path) {
    DWORD a = GetFileAttributesW(wide(path).c_str());
    // INVALID_FILE_ATTRIBUTES has all bits set, the directory bit too, so without the first test a
    // missing path would pass for a directory.
    return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY);
}

// Creates each prefix in turn, the outermost first. The access list goes only to directories made
// here; one that already exists keeps its own.
bool make_directories(const std::string &path, Readers readers, std::string *why) {
    if (path.empty()) return false;
    OwnerOnly owner(true);
    SECURITY_ATTRIBUTES *sa = readers == Readers::owner ? owner.attributes() : nullptr;
    // Going on with a null list would create directories with whatever the parent hands down, so a
    // list that cannot be built ends the call.
    if (readers == Readers::owner && !sa) {
        if (why) *why = "cannot build an owner-only access list: " + error_text(GetLastError());
        return false;
    }
    // Past a drive ("C:") or the server and share of a UNC path.
    size_t start = 1;
    // For "C:\a\b" the scan starts at index 3, just after the root, and creates "C:\a" and then
    // "C:\a\b".
    if (path.size() >= 2 && path[1] == ':') start = 3;
    if (path.size() >= 2 && separator(path[0]) && separator(path[1])) {
        // In "\\srv\share\a" the server ends at index 5 and the share at 11, so start is 12 and
        // the first directory created is the whole path. The server and share cannot themselves be
        // made as directories.
        size_t server = path.find_first_of("/\\", 2);
        size_t share = server == std::string::npos ? server : path.find_first_of("/\\", server + 1);
        start = share == std::string::npos ? path.size() : share + 1;
    }
    for (size_t i = start; i <= path.size(); i++) {
        if (i < path.size() && !separator(path[i])) continue;
        const std::string prefix = path.substr(0, i);
        // A prefix that ends in a separator comes from a doubled or trailing one, as in "C:\a\\b";
        // the directory it names was handled one step earlier, or is the root.
        if (prefix.empty() || separator(prefix.back())) continue;
        // ERROR_ALREADY_EXISTS is also what a plain file of that name gives; the is_directory
        // check after the loop tells the two apart.
        if (!CreateDirectoryW(wide(prefix).c_str(), sa) && GetLastError() != ERROR_ALREADY_EXISTS) {
            if (why) *why = error_text(GetLastError());
            return false;
        }
    }
    if (is_directory(path)) return true;
    if (why) *why = "it exists and is not a directory";
    return false;
}

// Builds the SID of the built-in Administrators group and asks whether it is enabled in the
// current token. A failure at either step counts as not privileged.
bool privileged() {
    SID_IDENTIFIER_AUTHORITY nt = SECURITY_NT_AUTHORITY;
    PSID admins = nullptr;
    if (!AllocateAndInitializeSid(&nt, 2, SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_ADMINS, 0, 0, 0, 0, 0, 0,
                                  &admins))
        return false;
    BOOL member = FALSE;
    // Without elevation the Administrators group is in the token for denying only.
    if (!CheckTokenMembership(nullptr, admins, &member)) member = FALSE;
    FreeSid(admins);
    return member != FALSE;
}

bool remove_file(const std::string &path) {
    if (DeleteFileW(wide(path).c_str())) return true;
    DWORD e = GetLastError();
    // PATH_NOT_FOUND means a parent folder is missing, so the file is gone in that case too.
    return e == ERROR_FILE_NOT_FOUND || e == ERROR_PATH_NOT_FOUND;
}

// A directory that still has entries gives another error and so false; nothing inside it is
// deleted.
bool remove_directory(const std::string &path) {
    if (RemoveDirectoryW(wide(path).c_str())) return true;
    DWORD e = GetLastError();
    return e == ERROR_FILE_NOT_FOUND || e == ERROR_PATH_NOT_FOUND;
}

// The attributes are those of the link itself, not of its target, so a dangling link is recognised
// too.
bool is_link(const std::string &path) {
    const DWORD a = GetFileAttributesW(wide(path).c_str());
    return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_REPARSE_POINT);
}

bool write_private_file(const std::string &path, const std::string &data, Readers readers, std::string *why) {
    if (readers == Readers::folder) return write_file(path, data, nullptr, why);
    // Its own list: a storage folder made by someone else hands down a wider one.
    OwnerOnly owner(false);
    // Passing nullptr on would give the file the folder's list without a word, so the write is
    // refused instead.
    if (!owner.attributes()) {
        *why = "cannot write " + path + ": cannot build an owner-only access list: " + error_text(GetLastError());
        return false;
    }
    return write_file(path, data, owner.attributes(), why);
}

bool replace_file(const std::string &path, const std::string &data, std::string *why) {
    return write_file(path, data, nullptr, why);
}

// When the result is cannot_open, *data is left as it was; when it is failed, *data holds the part
// read so far and must not be used as the whole file.
ReadResult read_file(const std::string &path, std::string *data, std::string *why, size_t cap) {
    // Sharing everything keeps this open from failing because another process already has the file
    // open for writing. A directory fails here, as opening one needs a flag that is not given.
    HANDLE h = CreateFileW(wide(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        *why = error_text(GetLastError());
        return ReadResult::cannot_open;
    }
    // A pipe or a device (CON, NUL) would be waited on or never end.
    if (GetFileType(h) != FILE_TYPE_DISK) {
        *why = "not a regular file";
        CloseHandle(h);
        return ReadResult::cannot_open;
    }
    data->clear();
    char buf[65536];
    for (;;) {
        DWORD n = 0;
        // Each piece is checked before it is appended, so size never exceeds cap and the
        // subtraction cannot wrap. With a cap of 100000, a first piece of 65536 leaves room for
        // 34464, and a second of 40000 is refused. A file of exactly cap bytes passes, because the
        // last read returns 0.
        if (!ReadFile(h, buf, sizeof buf, &n, nullptr) || (size_t)n > cap - data->size()) {
            *why = n > cap - data->size() ? "larger than " + std::to_string(cap) + " bytes" : error_text(GetLastError());
            CloseHandle(h);
            return ReadResult::failed;
        }
        if (n == 0) break;
        data->append(buf, n);
    }
    CloseHandle(h);
    return ReadResult::ok;
}

FILE *open_append(const std::string &path, std::string *why) {
    FILE *f = _wfopen(wide(path).c_str(), L"ab");
    if (!f) *why = strerror(errno);
    return f;
}

std::vector<std::string> list_directory(const std::string &path) {
    std::vector<std::string> out;
    WIN32_FIND_DATAW found;
    // The search handle arrives with the first entry already in found, hence the do-while. It is
    // closed with FindClose, not CloseHandle.
    HANDLE h = FindFirstFileW(wide(path + "\\*").c_str(), &found);
    if (h == INVALID_HANDLE_VALUE) return out;
    do {
        if (wcscmp(found.cFileName, L".") != 0 && wcscmp(found.cFileName, L"..") != 0)
            out.push_back(narrow(found.cFileName));
    } while (FindNextFileW(h, &found));
    FindClose(h);
    return out;
}

long long now_seconds() { return (long long)time(nullptr); }

// Counts from system start, so setting the clock does not disturb a deadline; only differences
// between two readings mean anything.
double monotonic_seconds() { return (double)GetTickCount64() / 1000.0; }

// A negative value cast to DWORD would become a very long sleep, and -1 an endless one, so it
// counts as 0.
void sleep_ms(int ms) { Sleep((DWORD)(ms > 0 ? ms : 0)); }

// Closing the descriptor also gives up the lock. After a timeout in acquire fd_ is still open and
// is closed here as well.
RunLock::~RunLock() {
    if (fd_ >= 0) _close(fd_);
}

bool RunLock::acquire(const std::string &dir, int timeout_s, std::string *why) {
    const std::string path = dir + "/.lumivane-acme.lock";
    // _SH_DENYNO lets a second run open the file while the first has it, which it needs in order
    // to wait and to read the pid. _O_NOINHERIT keeps the descriptor out of the children, which
    // are started with handle inheritance on.
    fd_ = _wsopen(wide(path).c_str(), _O_RDWR | _O_CREAT | _O_BINARY | _O_NOINHERIT, _SH_DENYNO, _S_IREAD | _S_IWRITE);
    if (fd_ < 0) {
        *why = "cannot open the lock file " + path + ": " + strerror(errno);
        return false;
    }
    // The handle still belongs to fd_ and must not be closed separately.
    HANDLE h = (HANDLE)_get_osfhandle(fd_);
    // Windows locks keep others from reading the range they hold: lock one
    // byte far past the end, so a waiting run can still read the holder's pid.
    OVERLAPPED where{};
    where.OffsetHigh = 1;
    const double deadline = monotonic_seconds() + timeout_s;
    // A blocking lock could not keep the deadline, so the lock is tried without waiting, about
    // every 200 ms. One attempt is made even when timeout_s is 0.
    while (!LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &where)) {
        DWORD e = GetLastError();
        if (e != ERROR_LOCK_VIOLATION && e != ERROR_IO_PENDING) {
            *why = "cannot lock " + path + ": " + error_text(e);
            return false;
        }
        if (monotonic_seconds() >= deadline) {
            char holder[32] = "";
            // Best effort: "4712\n" adds " (pid 4712)" to the message, while a failed read or a
            // file the holder has not yet filled leaves that part out.
            int n = _lseek(fd_, 0, SEEK_SET) == 0 ? _read(fd_, holder, sizeof holder - 1) : -1;
            holder[n > 0 ? n : 0] = '\0';
            holder[strcspn(holder, "\r\n")] = '\0';
            *why = "another run holds the lock on " + dir + (holder[0] ? std::string(" (pid ") + holder + ")" : "") +
                   "; gave up after " + std::to_string(timeout_s) + " s";
            return false;
        }
        sleep_ms(200);
    }
    // The holder's pid, for the message of a run that waits in vain.
    std::string pid = std::to_string((unsigned long)GetCurrentProcessId()) + "\n";
    // Done only once the lock is held, so two runs do not write their pids at the same time.
    if (_chsize(fd_, 0) == 0 && _lseek(fd_, 0, SEEK_SET) == 0 && _write(fd_, pid.data(), (unsigned)pid.size()) < 0) {
        // Only the message of a waiting run loses its pid.
    }
    return true;
}

namespace {

std::function<void(const char *, int)> *g_on_signal = nullptr;

// Runs on a thread of its own, which the system starts for each event.
BOOL WINAPI console_event(DWORD event) {
    // FALSE passes the event on to the next handler, in the end the system's default, which ends
    // the process.
    if (!g_on_signal) return FALSE;
    // Ctrl+C is SIGINT; Ctrl+Break, a closed console, logoff and shutdown ask
    // the process to end, as SIGTERM does.
    if (event == CTRL_C_EVENT)
        (*g_on_signal)("SIGINT", 128 + 2);
    else
        (*g_on_signal)("SIGTERM", 128 + 15);
    // TRUE marks the event as handled, so after Ctrl+C the process goes on unless the callback
    // ended it. When the console closes, the system ends the process anyway once this returns.
    return TRUE;
}

}  // namespace

void watch_termination(std::function<void(const char *name, int exit_code)> on_signal) {
    // Kept for the life of the process: the handler may run at any time.
    g_on_signal = new std::function<void(const char *, int)>(std::move(on_signal));
    SetConsoleCtrlHandler(console_event, TRUE);
}

void exit_now(int code) {
    // TerminateProcess does not write out the C runtime's buffers, so output still held there
    // would be lost without these two flushes.
    fflush(stdout);
    fflush(stderr);
    TerminateProcess(GetCurrentProcess(), (UINT)code);
    // Reached only if the termination fails; it also keeps the promise that this function does not
    // return.
    _exit(code);
}

// No path names a pipe the C runtime opens for appending, so the library
// appends to a temporary file and the reader follows it until the writer is
// done.
LogChannel::~LogChannel() {
    // Closed first: the C runtime opens files without delete sharing, so the deletion below would
    // fail while this descriptor is open.
    if (read_fd_ >= 0) _close(read_fd_);
    if (!path_.empty()) DeleteFileW(wide(path_).c_str());
}

bool LogChannel::open(std::string *why) {
    wchar_t dir[MAX_PATH + 1];
    DWORD n = GetTempPathW(MAX_PATH + 1, dir);
    if (n == 0 || n > MAX_PATH) {
        *why = "cannot find the folder for temporary files: " + error_text(GetLastError());
        return false;
    }
    for (int attempt = 0; attempt < 100; attempt++) {
        // Adding attempt to the tick count changes the name even when two tries fall in the same
        // tick: at tick 5000 the third try ends in "-5002.log". Only a name already taken leads to
        // another try.
        std::wstring name = std::wstring(dir) + L"lumivane-acme-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
                            std::to_wstring(GetTickCount64() + (unsigned)attempt) + L".log";
        HANDLE h = CreateFileW(name.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                               nullptr, CREATE_NEW, FILE_ATTRIBUTE_TEMPORARY, nullptr);
        if (h == INVALID_HANDLE_VALUE) {
            if (GetLastError() == ERROR_FILE_EXISTS) continue;
            *why = "cannot create a file for the run log: " + error_text(GetLastError());
            return false;
        }
        // The file only has to exist, so that the reader can open it before the library opens it
        // by name.
        CloseHandle(h);
        // Set before the reader is opened, so the destructor deletes the file even if that open
        // fails.
        path_ = narrow(name.c_str());
        read_fd_ = _wsopen(name.c_str(), _O_RDONLY | _O_BINARY | _O_NOINHERIT, _SH_DENYNO);
        if (read_fd_ < 0) {
            *why = "cannot read the run log file " + path_ + ": " + strerror(errno);
            return false;
        }
        return true;
    }
    *why = "cannot create a file for the run log in the temporary folder";
    return false;
}

std::string LogChannel::read_chunk() {
    char buf[4096];
    for (;;) {
        // Seen before the read: what the writer wrote before closing is read first.
        const bool closed = writer_closed_.load();
        int n = _read(read_fd_, buf, sizeof buf);
        if (n > 0) return std::string(buf, (size_t)n);
        // A read of 0 means only the end so far. Were the flag loaded after the read, the writer
        // could append and close between the two, and its last lines would be lost. A read error
        // ends the log as well.
        if (n < 0 || closed) return "";
        Sleep(20);
    }
}

// There is no descriptor to close here, only this flag. Without the call read_chunk() would keep
// polling at the end of the file.
void LogChannel::close_writer() { writer_closed_.store(true); }

int run_shell(const std::string &command, const std::vector<std::string> &extra_env, bool stdout_to_stderr) {
    // The extra variables, then the inherited ones they do not replace.
    std::vector<std::wstring> vars;
    for (const std::string &e : extra_env) vars.push_back(wide(e));
    if (wchar_t *block = GetEnvironmentStringsW()) {
        // The block is a row of null-terminated strings closed by an empty one.
        for (const wchar_t *p = block; *p; p += wcslen(p) + 1) {
            std::wstring var(p);
            // The search starts at 1 because cmd.exe keeps entries whose names begin with "=": in
            // "=C:=C:\work" the name ends at index 3, not 0.
            size_t eq = var.find(L'=', 1);
            bool overridden = false;
            for (const std::string &e : extra_env) {
                std::wstring w = wide(e);
                size_t weq = w.find(L'=');
                // Names match without regard to case, as Windows treats them: an extra "PATH=x"
                // replaces the inherited "Path=...", since both have "=" at 4 and the same four
                // letters before it.
                if (eq != std::wstring::npos && weq == eq && _wcsnicmp(w.c_str(), var.c_str(), eq) == 0) overridden = true;
            }
            if (!overridden) vars.push_back(var);
        }
        FreeEnvironmentStringsW(block);
    }
    std::wstring env;
    // Each string keeps its terminator and one more ends the block, so A=1 and B=2 become
    // "A=1\0B=2\0\0".
    for (const std::wstring &v : vars) env += v + L'\0';
    env += L'\0';

    wchar_t comspec[MAX_PATH + 1];
    // The result is 0 when the variable is unset and the needed size when the buffer is too small;
    // both cases fall back to cmd.exe.
    DWORD n = GetEnvironmentVariableW(L"ComSpec", comspec, MAX_PATH + 1);
    std::wstring shell = n > 0 && n <= MAX_PATH ? std::wstring(comspec) : std::wstring(L"cmd.exe");
    // /s with the outer quotes: cmd.exe runs the text between them as it is.
    std::wstring line = L"\"" + shell + L"\" /d /s /c \"" + wide(command) + L"\"";

    STARTUPINFOW si{};
    si.cb = sizeof si;
    HANDLE out = nullptr, err = nullptr, in = nullptr;
    HANDLE self = GetCurrentProcess();
    // Makes inheritable copies for the child and leaves the tool's own handles as they are. A
    // stream the tool does not have stays null.
    auto inheritable = [&](DWORD which, HANDLE *copy) {
        HANDLE h = GetStdHandle(which);
        if (h && h != INVALID_HANDLE_VALUE) DuplicateHandle(self, h, self, copy, 0, TRUE, DUPLICATE_SAME_ACCESS);
    };
    inheritable(STD_INPUT_HANDLE, &in);
    inheritable(stdout_to_stderr ? STD_ERROR_HANDLE : STD_OUTPUT_HANDLE, &out);
    inheritable(STD_ERROR_HANDLE, &err);
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = in;
    si.hStdOutput = out;
    si.hStdError = err;

    // Whatever the tool has already printed must appear before the command's output, which goes
    // straight to the same handles.
    fflush(stdout);
    fflush(stderr);
    PROCESS_INFORMATION pi{};
    // CreateProcessW may write into the command line, so it gets the string's own buffer.
    // CREATE_UNICODE_ENVIRONMENT is required because env is wide text.
    BOOL started = CreateProcessW(shell.c_str(), line.data(), nullptr, nullptr, TRUE, CREATE_UNICODE_ENVIRONMENT,
                                  env.data(), nullptr, &si, &pi);
    for (HANDLE h : {in, out, err})
        if (h) CloseHandle(h);
    if (!started) return -1;
    CloseHandle(pi.hThread);
    WaitForSingleObject(pi.hProcess, INFINITE);
    DWORD code = 0;
    BOOL got = GetExitCodeProcess(pi.hProcess, &code);
    CloseHandle(pi.hProcess);
    return got ? (int)code : -1;
}

// The console delivers its events to every process attached to it, the hook
// included, so there is nothing to forward.
void stop_running_shell() {}

std::string own_program() {
    std::wstring buf(32768, L'\0');
    const DWORD n = GetModuleFileNameW(nullptr, buf.data(), (DWORD)buf.size());
    // A result as large as the buffer means the path was cut off, and a partial path is worse than
    // none.
    if (n == 0 || n >= buf.size()) return "";
    buf.resize(n);
    return narrow(buf.c_str());
}

bool owned_directory(const std::string &path) {
    const DWORD a = GetFileAttributesW(wide(path).c_str());
    return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY) && !(a & FILE_ATTRIBUTE_REPARSE_POINT);
}

bool path_exists(const std::string &path) { return GetFileAttributesW(wide(path).c_str()) != INVALID_FILE_ATTRIBUTES; }

namespace {

// One argument as CommandLineToArgvW and the C runtime read it back.
std::wstring quoted_argument(const std::wstring &a) {
    // An empty argument must still be quoted, or it would vanish from the command line.
    if (!a.empty() && a.find_first_of(L" \t\n\v\"") == std::wstring::npos) return a;
    std::wstring out = L"\"";
    size_t backslashes = 0;
    for (wchar_t c : a) {
        if (c == L'\\') {
            backslashes++;
            continue;
        }
        // Backslashes are special only before a quote. There each is doubled and one more escapes
        // the quote, so a\"b is written a\\\"b; before any other character they stay as they are.
        out.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
        backslashes = 0;
        out += c;
    }
    out.append(backslashes * 2, L'\\');
    return out + L"\"";
}

// Inheritable handles exist only while one child is being created, so that
// no child holds another's pipe (which would keep that pipe from ending).
std::mutex g_create_mutex;

// What a child's two readers collect; kept alive by whichever of them
// outlasts the run (a program the child started may hold a pipe open).
struct Collected {
    // Guards text, cut and done, which the two readers and run_captured share.
    std::mutex mutex;
    std::condition_variable done_changed;
    std::string text[2];
    bool cut = false;
    int done = 0;
};

// Runs on its own thread and owns h. The loop ends when the last write handle of the pipe is
// closed, whichever process holds it.
void read_all(HANDLE h, std::shared_ptr<Collected> to, int which, size_t cap) {
    char buf[8192];
    DWORD n = 0;
    while (ReadFile(h, buf, sizeof buf, &n, nullptr) && n > 0) {
        std::lock_guard<std::mutex> lock(to->mutex);
        std::string &t = to->text[which];
        // Past the cap the pipe is still drained, so that the child does not block on a full one.
        // With a cap of 10000 and two pieces of 8192, the second keeps 1808 bytes and sets cut.
        const size_t keep = std::min((size_t)n, cap > t.size() ? cap - t.size() : 0);
        t.append(buf, keep);
        if (keep < n) to->cut = true;
    }
    CloseHandle(h);
    std::lock_guard<std::mutex> lock(to->mutex);
    to->done++;
    to->done_changed.notify_all();
}

}  // namespace

Captured run_captured(const std::vector<std::string> &argv, size_t cap, int timeout_s) {
    Captured c;
    if (argv.empty()) {
        c.start_error = "no program";
        return c;
    }
    std::wstring line;
    for (const std::string &a : argv) line += (line.empty() ? L"" : L" ") + quoted_argument(wide(a));
    HANDLE out_read = nullptr, err_read = nullptr;
    PROCESS_INFORMATION pi{};
    {
        // Held from the making of the inheritable handles until the parent's copies of them are
        // closed at the end of this block.
        std::lock_guard<std::mutex> lock(g_create_mutex);
        SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
        HANDLE out_write = nullptr, err_write = nullptr;
        HANDLE null_in = CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa, OPEN_EXISTING, 0,
                                     nullptr);
        const bool piped = CreatePipe(&out_read, &out_write, &sa, 0) && CreatePipe(&err_read, &err_write, &sa, 0);
        if (piped) {
            // The parent's ends stay in the parent.
            SetHandleInformation(out_read, HANDLE_FLAG_INHERIT, 0);
            SetHandleInformation(err_read, HANDLE_FLAG_INHERIT, 0);
            STARTUPINFOW si{};
            si.cb = sizeof si;
            si.dwFlags = STARTF_USESTDHANDLES;
            si.hStdInput = null_in == INVALID_HANDLE_VALUE ? nullptr : null_in;
            si.hStdOutput = out_write;
            si.hStdError = err_write;
            // argv[0] is given as the program itself, so no search along PATH takes place; it also
            // stands first in line, where the child expects its own name.
            if (!CreateProcessW(wide(argv[0]).c_str(), line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si,
                                &pi))
                c.start_error = "cannot run " + argv[0] + ": " + error_text(GetLastError());
        } else {
            c.start_error = "cannot create pipes: " + error_text(GetLastError());
        }
        // The parent must drop its write ends, or the readers would wait forever for a pipe the
        // parent itself keeps open.
        for (HANDLE h : {out_write, err_write, null_in})
            if (h && h != INVALID_HANDLE_VALUE) CloseHandle(h);
    }
    if (!c.start_error.empty()) {
        for (HANDLE h : {out_read, err_read})
            if (h) CloseHandle(h);
        return c;
    }
    CloseHandle(pi.hThread);
    auto collected = std::make_shared<Collected>();
    std::thread out_reader(read_all, out_read, collected, 0, cap);
    std::thread err_reader(read_all, err_read, collected, 1, cap);
    // The bound keeps the product within 32 bits: 3999999 s is 3999999000 ms, below the 4294967295
    // that means INFINITE. A timeout of 0 or less waits without limit.
    const DWORD limit = timeout_s > 0 && timeout_s < 4000000 ? (DWORD)timeout_s * 1000 : INFINITE;
    if (WaitForSingleObject(pi.hProcess, limit) == WAIT_TIMEOUT) {
        c.timed_out = true;
        TerminateProcess(pi.hProcess, 1);
        // Termination is only started by the call above; the exit code read further down is final
        // only once the process has ended.
        WaitForSingleObject(pi.hProcess, 10000);
    }
    {
        std::unique_lock<std::mutex> lock(collected->mutex);
        // The process has ended, but output may still be in the pipes, so the readers get up to
        // two seconds to finish. The wait releases the mutex, without which they could not append.
        collected->done_changed.wait_for(lock, std::chrono::seconds(2), [&] { return collected->done == 2; });
        // Copied under the lock, because a reader that is detached below may go on appending.
        c.out = collected->text[0];
        c.err = collected->text[1];
        c.cut = collected->cut;
        if (collected->done == 2) {
            lock.unlock();
            out_reader.join();
            err_reader.join();
        } else {
            // A std::thread destroyed while still joinable ends the program, and joining could
            // wait as long as some other process holds the pipe. The readers' shared_ptr keeps
            // Collected alive after this returns.
            out_reader.detach();
            err_reader.detach();
        }
    }
    DWORD code = 0;
    if (GetExitCodeProcess(pi.hProcess, &code)) c.exit_code = (int)code;
    CloseHandle(pi.hProcess);
    return c;
}

}  // namespace platform
