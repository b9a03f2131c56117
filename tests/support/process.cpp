// SPDX-License-Identifier: Apache-2.0
#include "support/process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace testsupport {

// Starts and ends child processes with fork, execvp and signals, and offers a shell runner and a
// temporary directory. A child leads its own process group, so stop() can also reach what it
// started. pid_ is positive while a child is held; start() first stops an earlier one, and both
// running() and stop() may reap it.
bool ChildProcess::start(const std::vector<std::string> &argv, const std::vector<std::string> &env,
                         const std::string &log_path) {
    stop();
    std::vector<char *> args;
    for (const std::string &a : argv) args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = fork();
    if (pid < 0) return false;
    if (pid == 0) {
        setpgid(0, 0);
        for (const std::string &e : env) putenv(const_cast<char *>(e.c_str()));
        int fd = open(log_path.empty() ? "/dev/null" : log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        if (fd >= 0) {
            dup2(fd, 1);
            dup2(fd, 2);
            close(fd);
        }
        int devnull = open("/dev/null", O_RDONLY);
        if (devnull >= 0) dup2(devnull, 0);
        execvp(args[0], args.data());
        // Leaves without running exit handlers or flushing stdio buffers copied from the parent.
        _exit(127);
    }
    pid_ = pid;
    return true;
}

bool ChildProcess::running() {
    if (pid_ <= 0) return false;
    int status;
    return waitpid(pid_, &status, WNOHANG) == 0;
}

void ChildProcess::stop() {
    if (pid_ <= 0) return;
    kill(-pid_, SIGTERM);
    // Covers a child that has not reached setpgid() yet, when the group does not exist.
    kill(pid_, SIGTERM);
    for (int i = 0; i < 50; i++) {
        int status;
        pid_t r = waitpid(pid_, &status, WNOHANG);
        // ECHILD means running() already reaped it. Otherwise the wait lasts about a second, 50
        // rounds of 20 ms.
        if (r == pid_ || (r < 0 && errno == ECHILD)) {
            kill(-pid_, SIGKILL);
            pid_ = -1;
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    kill(-pid_, SIGKILL);
    kill(pid_, SIGKILL);
    int status;
    waitpid(pid_, &status, 0);
    pid_ = -1;
}

std::string child_path(const std::string &path) { return path; }

TempDir::TempDir() {
    char tmpl[] = "/tmp/lumivane-test-XXXXXX";
    char *p = mkdtemp(tmpl);
    path_ = p ? p : "/tmp";
}

TempDir::~TempDir() {
    // If mkdtemp failed, path_ is "/tmp" itself, which must not be removed.
    if (path_.rfind("/tmp/lumivane-test-", 0) != 0) return;
    std::string cmd = "rm -rf '" + path_ + "'";
    int rc = system(cmd.c_str());
    (void)rc;
}

ShellOutput run_shell(const std::string &command) {
    ShellOutput r;
    FILE *p = popen(command.c_str(), "r");
    if (!p) return r;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
    r.status = pclose(p);
    return r;
}

}  // namespace testsupport
