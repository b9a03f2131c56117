// SPDX-License-Identifier: Apache-2.0
// The POSIX side of platform.h.
#include "platform.h"

#include <dirent.h>
#include <poll.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <thread>

extern char **environ;

namespace platform {

bool is_terminal(int stream) { return isatty(stream) == 1; }

bool backslash_separates() { return false; }

std::vector<std::string> arguments(int argc, char **argv) { return std::vector<std::string>(argv, argv + argc); }

std::string library_path(const std::string &path) { return path; }

bool is_directory(const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool make_directories(const std::string &path, Readers, std::string *why) {
    for (size_t i = 1; i <= path.size(); i++) {
        if (i < path.size() && path[i] != '/') continue;
        std::string prefix = path.substr(0, i);
        if (mkdir(prefix.c_str(), 0700) != 0 && errno != EEXIST) {
            if (why) *why = strerror(errno);
            return false;
        }
    }
    if (is_directory(path)) return true;
    if (why) *why = "it exists and is not a directory";
    return false;
}

bool privileged() { return geteuid() == 0; }

bool remove_file(const std::string &path) { return unlink(path.c_str()) == 0 || errno == ENOENT; }

bool remove_directory(const std::string &path) { return rmdir(path.c_str()) == 0 || errno == ENOENT; }

bool is_link(const std::string &path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

namespace {

bool trusted_owner(uid_t uid) { return uid == 0 || uid == geteuid(); }

// Opens path without following a symbolic link another user could have
// planted: a link is followed only when root or this process's user made it
// and it leads into a folder one of them owns (an administrator's own link);
// the file it names is then opened by its real folder, without following. The
// descriptor, or -1 with the reason in *why.
int open_trusted(const std::string &path, int flags, mode_t mode, std::string *why) {
    std::string at = path;
    for (int hop = 0;; ++hop) {
        struct stat lst;
        if (lstat(at.c_str(), &lst) != 0 || !S_ISLNK(lst.st_mode)) break;
        if (!trusted_owner(lst.st_uid)) {
            *why = "a symbolic link another user made; not followed";
            return -1;
        }
        char buf[4096];
        const ssize_t n = readlink(at.c_str(), buf, sizeof buf - 1);
        if (hop == 40 || n <= 0) {
            *why = strerror(hop == 40 ? ELOOP : errno);
            return -1;
        }
        const size_t slash = at.rfind('/');
        const std::string next(buf, (size_t)n);
        at = next[0] == '/' || slash == std::string::npos ? next : at.substr(0, slash + 1) + next;
        // The folder it leads into, by its real path.
        const size_t cut = at.rfind('/');
        char *real = realpath(cut == std::string::npos ? "." : cut == 0 ? "/" : at.substr(0, cut).c_str(), nullptr);
        if (!real) {
            *why = strerror(errno);
            return -1;
        }
        const std::string dir = real;
        free(real);
        struct stat dst;
        if (stat(dir.c_str(), &dst) != 0 || !trusted_owner(dst.st_uid)) {
            *why = "a symbolic link into " + dir + ", a folder another user owns; not followed";
            return -1;
        }
        at = (dir == "/" ? "" : dir) + "/" + (cut == std::string::npos ? at : at.substr(cut + 1));
    }
    // O_NONBLOCK: a FIFO must not hang the run; it is refused below.
    int fd = open(at.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, mode);
    if (fd < 0) {
        // ENXIO: a FIFO opened for writing with no reader.
        *why = errno == ELOOP ? "a symbolic link; not followed" : errno == ENXIO ? "not a regular file" : strerror(errno);
        return -1;
    }
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        *why = "not a regular file";
        return -1;
    }
    // Regular-file I/O never blocks; the flag only mattered for the open.
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return fd;
}

bool write_file(const std::string &path, const std::string &data, mode_t mode, std::string *why) {
    const size_t slash = path.rfind('/');
    const std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
    const std::string temp = path + ".tmp." + std::to_string((long long)getpid());
    auto failed = [&](const char *step, int fd) {
        const int e = errno;
        if (fd >= 0) close(fd);
        unlink(temp.c_str());
        *why = std::string("cannot write ") + path + ": " + step + ": " + strerror(e);
        return false;
    };
    // A FIFO or device in its place is neither written into nor replaced (a
    // directory fails at the rename, with the system's reason).
    struct stat st;
    if (lstat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode) && !S_ISDIR(st.st_mode)) {
        *why = "cannot write " + path + ": not a regular file";
        return false;
    }
    int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
    if (fd < 0) {
        // A temporary file of a run that was killed: this run owns the lock now.
        if (errno == EEXIST && unlink(temp.c_str()) == 0)
            fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
        if (fd < 0) return failed("create", -1);
    }
    for (size_t done = 0; done < data.size();) {
        ssize_t n = write(fd, data.data() + done, data.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return failed("write", fd);
        done += (size_t)n;
    }
    if (fsync(fd) != 0) return failed("fsync", fd);
    if (close(fd) != 0) return failed("close", -1);
    if (rename(temp.c_str(), path.c_str()) != 0) return failed("rename", -1);
    // The rename itself must survive a crash too.
    int dfd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
        fsync(dfd);
        close(dfd);
    }
    return true;
}

}  // namespace

bool write_private_file(const std::string &path, const std::string &data, Readers, std::string *why) {
    return write_file(path, data, 0600, why);
}

bool replace_file(const std::string &path, const std::string &data, std::string *why) {
    return write_file(path, data, 0666, why);
}

ReadResult read_file(const std::string &path, std::string *data, std::string *why, size_t cap) {
    int fd = open_trusted(path, O_RDONLY, 0, why);
    if (fd < 0) return ReadResult::cannot_open;
    data->clear();
    char buf[65536];
    for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 || (n > 0 && (size_t)n > cap - data->size())) {
            *why = n < 0 ? strerror(errno) : "larger than " + std::to_string(cap) + " bytes";
            close(fd);
            return ReadResult::failed;
        }
        if (n == 0) break;
        data->append(buf, (size_t)n);
    }
    close(fd);
    return ReadResult::ok;
}

FILE *open_append(const std::string &path, std::string *why) {
    int fd = open_trusted(path, O_WRONLY | O_APPEND | O_CREAT, 0666, why);
    if (fd < 0) return nullptr;
    FILE *f = fdopen(fd, "ab");
    if (!f) {
        *why = strerror(errno);
        close(fd);
    }
    return f;
}

std::vector<std::string> list_directory(const std::string &path) {
    std::vector<std::string> out;
    DIR *d = opendir(path.c_str());
    if (!d) return out;
    while (dirent *e = readdir(d))
        if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) out.emplace_back(e->d_name);
    closedir(d);
    return out;
}

long long now_seconds() { return (long long)time(nullptr); }

double monotonic_seconds() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (double)ts.tv_sec + (double)ts.tv_nsec / 1e9;
}

void sleep_ms(int ms) {
    timespec ts{ms / 1000, (long)(ms % 1000) * 1000000L};
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

RunLock::~RunLock() {
    if (fd_ >= 0) close(fd_);
}

bool RunLock::acquire(const std::string &dir, int timeout_s, std::string *why) {
    const std::string path = dir + "/.lumivane-acme.lock";
    std::string reason;
    fd_ = open_trusted(path, O_RDWR | O_CREAT, 0600, &reason);
    // Only a lock file of this command's own is written to: a second name
    // for another file (a hard link) or another user's file stays as it is.
    struct stat st;
    if (fd_ >= 0 && (fstat(fd_, &st) != 0 || st.st_nlink != 1 || st.st_uid != geteuid())) {
        close(fd_);
        fd_ = -1;
        reason = "not a lock file of this command's (another user's file, or a second name of a file)";
    }
    if (fd_ < 0) {
        *why = "cannot open the lock file " + path + ": " + reason;
        return false;
    }
    const double deadline = monotonic_seconds() + timeout_s;
    while (flock(fd_, LOCK_EX | LOCK_NB) != 0) {
        if (errno != EWOULDBLOCK && errno != EINTR) {
            *why = "cannot lock " + path + ": " + strerror(errno);
            return false;
        }
        if (monotonic_seconds() >= deadline) {
            char holder[32] = "";
            ssize_t n = pread(fd_, holder, sizeof holder - 1, 0);
            holder[n > 0 ? n : 0] = '\0';
            holder[strcspn(holder, "\n")] = '\0';
            *why = "another run holds the lock on " + dir + (holder[0] ? std::string(" (pid ") + holder + ")" : "") +
                   "; gave up after " + std::to_string(timeout_s) + " s";
            return false;
        }
        sleep_ms(200);
    }
    // The holder's pid, for the message of a run that waits in vain.
    std::string pid = std::to_string((long)getpid()) + "\n";
    if (ftruncate(fd_, 0) == 0 && pwrite(fd_, pid.data(), pid.size(), 0) < 0) {
        // Only the message of a waiting run loses its pid.
    }
    return true;
}

namespace {

// A dropped ssh session (SIGHUP) ends a run as SIGINT and SIGTERM do.
sigset_t termination_set() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGHUP);
    return set;
}

const char *signal_name(int sig) {
    switch (sig) {
    case SIGINT: return "SIGINT";
    case SIGHUP: return "SIGHUP";
    case SIGPIPE: return "SIGPIPE";
    default: return "SIGTERM";
    }
}

pthread_t g_watcher;

// SIGPIPE goes to the thread that wrote to the closed pipe (`| head`), which
// a watcher waiting in another thread never sees: it is handed on to the
// watcher, which then ends the run as for SIGTERM.
void forward_sigpipe(int) {
    const int saved = errno;
    pthread_kill(g_watcher, SIGPIPE);
    errno = saved;
}

}  // namespace

void watch_termination(std::function<void(const char *name, int exit_code)> on_signal) {
    sigset_t set = termination_set();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    sigset_t with_pipe = set;
    sigaddset(&with_pipe, SIGPIPE);
    // Blocked while the watcher starts, so it inherits SIGPIPE blocked, and
    // the handler is set only once g_watcher names it.
    sigset_t pipe_only;
    sigemptyset(&pipe_only);
    sigaddset(&pipe_only, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_only, nullptr);
    std::thread watcher([with_pipe, on_signal = std::move(on_signal)] {
        for (;;) {
            int sig = 0;
            if (sigwait(&with_pipe, &sig) != 0) continue;
            on_signal(signal_name(sig), 128 + sig);
        }
    });
    g_watcher = watcher.native_handle();
    watcher.detach();
    struct sigaction sa {};
    sa.sa_handler = forward_sigpipe;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGPIPE, &sa, nullptr);
    pthread_sigmask(SIG_UNBLOCK, &pipe_only, nullptr);
}

void exit_now(int code) { _exit(code); }

LogChannel::~LogChannel() {
    if (read_fd_ >= 0) close(read_fd_);
    if (write_fd_ >= 0) close(write_fd_);
}

bool LogChannel::open(std::string *why) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
        *why = std::string("cannot create a pipe for the run log: ") + strerror(errno);
        return false;
    }
    read_fd_ = fds[0];
    write_fd_ = fds[1];
    // The library opens this path by name and gets the pipe's write end.
    path_ = "/dev/fd/" + std::to_string(write_fd_);
    return true;
}

std::string LogChannel::read_chunk() {
    char buf[4096];
    for (;;) {
        ssize_t n = read(read_fd_, buf, sizeof buf);
        if (n > 0) return std::string(buf, (size_t)n);
        if (n == 0) return "";
        if (errno != EINTR) return "";
    }
}

void LogChannel::close_writer() {
    if (write_fd_ >= 0) close(write_fd_);
    write_fd_ = -1;
}

namespace {

std::atomic<pid_t> g_shell_group{0};

// In the forked child, before exec: the hook gets standard input, output and
// error only. The run log's channel in particular, held by a daemon the hook
// starts, would keep the run from ever seeing the log's end.
void close_inherited_descriptors(int from = 3) {
#if defined(SYS_close_range)
    if (syscall(SYS_close_range, (unsigned)from, ~0U, 0U) == 0) return;
#endif
    long max = sysconf(_SC_OPEN_MAX);
    if (max < 0 || max > 65536) max = 65536;
    for (int fd = from; fd < max; fd++) close(fd);
}

}  // namespace

void stop_running_shell() {
    const pid_t group = g_shell_group.load();
    if (group > 0) kill(-group, SIGTERM);
}

int run_shell(const std::string &command, const std::vector<std::string> &extra_env, bool stdout_to_stderr) {
    std::vector<std::string> env_text;
    for (char **e = environ; *e; e++) env_text.emplace_back(*e);
    for (const std::string &e : extra_env) env_text.push_back(e);
    std::vector<char *> envp;
    for (std::string &e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    const char *argv[] = {"/bin/sh", "-c", command.c_str(), nullptr};

    fflush(stdout);
    fflush(stderr);
    pid_t pid = fork();
    if (pid < 0) return -1;
    if (pid == 0) {
        // Its own process group, so that a run stopped by a signal stops the
        // hook and whatever it started with it.
        setpgid(0, 0);
        // The watcher's blocked signals must not be inherited by the hook;
        // exec gives SIGPIPE back its default action.
        sigset_t set = termination_set();
        sigaddset(&set, SIGPIPE);
        pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
        if (stdout_to_stderr) dup2(2, 1);
        close_inherited_descriptors();
        execve(argv[0], const_cast<char *const *>(argv), envp.data());
        _exit(127);
    }
    setpgid(pid, pid);  // also here: the group must exist before a signal can name it
    g_shell_group.store(pid);
    int status = 0;
    int waited;
    while ((waited = waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
    }
    g_shell_group.store(0);
    if (waited < 0) return -1;
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return -1;
}

std::string own_program() {
    char buf[PATH_MAX];
    const ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    return n > 0 ? std::string(buf, (size_t)n) : std::string();
}

bool owned_directory(const std::string &path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && trusted_owner(st.st_uid);
}

bool path_exists(const std::string &path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

namespace {

// Both ends of a pipe, closed when it goes.
struct Pipe {
    int fd[2] = {-1, -1};
    Pipe() = default;
    Pipe(const Pipe &) = delete;
    Pipe &operator=(const Pipe &) = delete;
    ~Pipe() {
        for (int &f : fd) close_end(f);
    }
    // O_CLOEXEC: a child started by another thread meanwhile must not hold it.
    bool open() { return pipe2(fd, O_CLOEXEC) == 0; }
    static void close_end(int &f) {
        if (f >= 0) close(f);
        f = -1;
    }
};

}  // namespace

Captured run_captured(const std::vector<std::string> &argv, size_t cap, int timeout_s) {
    Captured c;
    if (argv.empty()) {
        c.start_error = "no program";
        return c;
    }
    std::vector<char *> args;
    for (const std::string &a : argv) args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    Pipe out, err, status;
    const int null_in = open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (null_in < 0 || !out.open() || !err.open() || !status.open()) {
        c.start_error = std::string("cannot create pipes: ") + strerror(errno);
        if (null_in >= 0) close(null_in);
        return c;
    }
    const pid_t pid = fork();
    if (pid < 0) {
        c.start_error = std::string("cannot start a process: ") + strerror(errno);
        close(null_in);
        return c;
    }
    if (pid == 0) {
        // Only async-signal-safe calls from here to exec: other threads of
        // the parent may hold locks the child would wait for forever.
        sigset_t set = termination_set();
        sigaddset(&set, SIGPIPE);
        pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
        dup2(null_in, 0);
        dup2(out.fd[1], 1);
        dup2(err.fd[1], 2);
        // The exec's errno goes back on fd 3, which closes on success.
        dup2(status.fd[1], 3);
        fcntl(3, F_SETFD, FD_CLOEXEC);
        close_inherited_descriptors(4);
        execv(args[0], args.data());
        const int e = errno;
        if (write(3, &e, sizeof e) < 0) {
        }
        _exit(127);
    }
    close(null_in);
    Pipe::close_end(out.fd[1]);
    Pipe::close_end(err.fd[1]);
    Pipe::close_end(status.fd[1]);
    int exec_errno = 0;
    ssize_t got;
    while ((got = read(status.fd[0], &exec_errno, sizeof exec_errno)) < 0 && errno == EINTR) {
    }
    if (got != (ssize_t)sizeof exec_errno) exec_errno = 0;

    const double stop_at = monotonic_seconds() + timeout_s;
    double kill_at = 0, drain_until = 0;
    int st = 0;
    bool reaped = false, lost = false;
    int *ends[2] = {&out.fd[0], &err.fd[0]};
    std::string *into[2] = {&c.out, &c.err};
    while (out.fd[0] >= 0 || err.fd[0] >= 0) {
        const double now = monotonic_seconds();
        if (!reaped) {
            pid_t w = waitpid(pid, &st, WNOHANG);
            if (w == pid || (w < 0 && errno != EINTR)) {
                reaped = true;
                lost = w < 0;
                // A daemon the child started may hold its output open for good.
                drain_until = now + 2;
            }
        }
        if (reaped && now >= drain_until) break;
        if (!reaped && !c.timed_out && now >= stop_at) {
            c.timed_out = true;
            kill(pid, SIGTERM);
            kill_at = now + 10;
        }
        if (!reaped && kill_at && now >= kill_at) {
            kill(pid, SIGKILL);
            kill_at = 0;
        }
        pollfd fds[2];
        int n = 0;
        for (int *e : ends)
            if (*e >= 0) fds[n++] = {*e, POLLIN, 0};
        // Short waits: the child's end is noticed by waitpid, not by the pipes.
        if (poll(fds, (nfds_t)n, 100) < 0 && errno != EINTR) break;
        for (int i = 0; i < n; i++) {
            if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            const int which = fds[i].fd == out.fd[0] ? 0 : 1;
            char buf[8192];
            const ssize_t r = read(fds[i].fd, buf, sizeof buf);
            if (r < 0 && errno == EINTR) continue;
            if (r <= 0) {
                Pipe::close_end(*ends[which]);
                continue;
            }
            // Read on past the cap, so that the child never blocks on a full pipe.
            std::string &to = *into[which];
            const size_t keep = std::min((size_t)r, cap > to.size() ? cap - to.size() : 0);
            to.append(buf, keep);
            if (keep < (size_t)r) c.cut = true;
        }
    }
    pid_t waited = reaped && !lost ? pid : -1;
    while (!reaped && (waited = waitpid(pid, &st, 0)) < 0 && errno == EINTR) {
    }
    if (exec_errno != 0) {
        c.start_error = "cannot run " + argv[0] + ": " + strerror(exec_errno);
        return c;
    }
    if (waited < 0) return c;
    if (WIFEXITED(st)) c.exit_code = WEXITSTATUS(st);
    else if (WIFSIGNALED(st)) c.exit_code = 128 + WTERMSIG(st);
    return c;
}

}  // namespace platform
