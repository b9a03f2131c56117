// SPDX-License-Identifier: Apache-2.0
// What the command needs from the operating system, in one place: the
// POSIX side is platform_posix.cpp, the Windows side platform_windows.cpp.
// Nothing else in tools/ includes a system header beyond the C and C++
// libraries.
#pragma once
#include <atomic>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

namespace platform {

// Whether the stream (1 stdout, 2 stderr) is a terminal.
bool is_terminal(int stream);

// Whether a backslash separates the parts of a path (Windows), so path
// options accept it.
bool backslash_separates();
// The command line as UTF-8. On Windows it is taken from the wide command
// line: the narrow argv holds the ANSI code page, which cannot carry every
// name a path may have.
std::vector<std::string> arguments(int argc, char **argv);
// A path as it goes into the library's configuration JSON, whose values the
// library takes raw: an escaped backslash would reach it doubled, which
// breaks a UNC path, so on Windows each backslash becomes a slash, which
// Windows reads as the same separator (//server/share included).
std::string library_path(const std::string &path);

bool is_directory(const std::string &path);

// Who may read the private files and directories the command makes. POSIX
// makes them 0600 (directories 0700) either way.
enum class Readers {
    // Windows: a protected access list granting the current user, SYSTEM and
    // Administrators only.
    owner,
    // Windows: the list the folder hands down, as in IIS's certificate folder,
    // which IIS reads through the account the administrator granted there.
    folder,
};

// Creates path and its missing parents, private; true when it is a
// directory afterwards, else the system's reason in *why.
bool make_directories(const std::string &path, Readers readers, std::string *why = nullptr);
// True when this process runs as root (on Windows: as an elevated Administrator).
bool privileged();
// Removes a file; true when it is gone (also when it was never there).
bool remove_file(const std::string &path);
// Removes an empty directory (a symbolic link in its place is not
// followed); true when it is gone.
bool remove_directory(const std::string &path);
// Whether path is a symbolic link (on Windows: any reparse point).
bool is_link(const std::string &path);
// Replaces path with data at once: a temporary file in the same directory,
// private (it may hold a private key), flushed to disk, then renamed over
// path, so a reader sees the old file or the new one, never a part.
// False with *why set when a step fails (the temporary file is removed).
bool write_private_file(const std::string &path, const std::string &data, Readers readers, std::string *why);
// The same for a file anyone may read (0666 less the umask; on Windows the
// folder's list).
bool replace_file(const std::string &path, const std::string &data, std::string *why);

enum class ReadResult { ok, cannot_open, failed };
// What read_file takes at most unless told otherwise: far more than any
// certificate, key or password file holds.
inline constexpr size_t kMaxReadFile = 16u << 20;
// Reads a whole regular file of at most cap bytes into *data; a FIFO, device
// or directory is refused without waiting on it, and so is a symbolic link
// unless root or this process's user made it into a folder one of them owns.
// On failure *why holds the reason.
ReadResult read_file(const std::string &path, std::string *data, std::string *why, size_t cap = kMaxReadFile);
// Opens a regular file for appending (created 0666 less the umask; on Windows
// with the folder's list), links treated as read_file treats them; nullptr
// with the reason in *why when it cannot.
FILE *open_append(const std::string &path, std::string *why);
// The names in a directory (without . and ..); empty when it cannot be read.
std::vector<std::string> list_directory(const std::string &path);

// Seconds since the epoch, and a monotonic clock for elapsed times.
long long now_seconds();
double monotonic_seconds();
void sleep_ms(int ms);

// One run per storage directory: an exclusive lock on a file in it, held
// until the process ends. The file is opened as open_append opens one, and
// only a file of this process's user with no second name is written to.
class RunLock {
public:
    RunLock() = default;
    RunLock(const RunLock &) = delete;
    RunLock &operator=(const RunLock &) = delete;
    ~RunLock();
    // Waits at most timeout_s seconds. On failure *why says what happened.
    bool acquire(const std::string &dir, int timeout_s, std::string *why);

private:
    int fd_ = -1;
};

// SIGINT, SIGTERM, SIGHUP and SIGPIPE (or the console's equivalent) are
// taken by a watcher thread, which calls on_signal with the signal's name and
// the conventional exit code (128 + number); the callback ends the process or
// lets it go on. A write to a closed pipe then fails with EPIPE too.
// Call before any other thread starts, so that every thread leaves these
// signals to the watcher.
void watch_termination(std::function<void(const char *name, int exit_code)> on_signal);
// Ends the process at once, without running destructors or atexit handlers.
[[noreturn]] void exit_now(int code);

// A channel the library's run log can be pointed at: the library opens
// `path` for appending; the tool reads what it writes. reader() blocks until
// a chunk arrives and returns "" at the end (after close_writer()).
class LogChannel {
public:
    LogChannel() = default;
    LogChannel(const LogChannel &) = delete;
    LogChannel &operator=(const LogChannel &) = delete;
    ~LogChannel();
    bool open(std::string *why);
    const std::string &path() const { return path_; }
    std::string read_chunk();
    // After the library closed its end: lets read_chunk() see the end.
    void close_writer();

private:
    int read_fd_ = -1, write_fd_ = -1;
    std::atomic<bool> writer_closed_{false};  // Windows: the end of the file is the end
    std::string path_;
};

// Runs command with the system shell, environment = inherited + extra
// ("NAME=value"). With stdout_to_stderr the command's standard output goes
// to the tool's standard error (keeps --json output clean). Returns the exit
// status (0 = success), 128+n for a signal, -1 when it could not be started.
int run_shell(const std::string &command, const std::vector<std::string> &extra_env, bool stdout_to_stderr);
// Sends SIGTERM to the process group of the command run_shell is running, if
// any (POSIX: the command runs in a group of its own). On Windows the hook
// shares the console, which hands it the same event itself.
void stop_running_shell();

// The path of this program's own executable; "" when the system does not say.
std::string own_program();
// Whether path is a directory itself (no symbolic link, on Windows no
// junction) that root or this process's user owns (on Windows: any folder).
bool owned_directory(const std::string &path);
// Whether anything stands at path (a dangling link included).
bool path_exists(const std::string &path);

// What a program run by run_captured left.
struct Captured {
    int exit_code = -1;     // as run_shell gives it; -1 when it could not be started
    std::string out, err;   // its standard output and error, each cut at the cap
    bool cut = false;       // either was longer than the cap
    bool timed_out = false; // stopped after timeout_s
    std::string start_error;  // why it could not be started
};
// Runs argv[0] (a path, no shell) with argv, the inherited environment and
// standard input from the null device, and keeps what it writes. Several
// threads may each run one at the same time: a child inherits no pipe of
// another. After timeout_s seconds it is asked to stop, then killed.
Captured run_captured(const std::vector<std::string> &argv, size_t cap, int timeout_s);

}  // namespace platform
