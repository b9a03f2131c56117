// SPDX-License-Identifier: Apache-2.0
#include "support/command.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

extern char **environ;

namespace testsupport {

Command::~Command() {
    // Once a child has been reaped the system may give its number to another process, so it must
    // not be signalled again.
    if (pid_ > 0 && !reaped_) {
        kill(pid_, SIGKILL);
        waitpid(pid_, &status_, 0);
    }
}

bool Command::start(const std::vector<std::string> &argv, const std::vector<std::string> &env) {
    std::vector<std::string> env_text;
    for (char **e = environ; *e; e++) env_text.emplace_back(*e);
    env_text.insert(env_text.end(), env.begin(), env.end());
    std::vector<char *> envp, args;
    // The pointers lead into env_text's strings, so that vector must not change from here until
    // execve.
    for (std::string &e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    for (const std::string &a : argv) args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    // Built before the fork, so the child has no strings to allocate before it runs the program.
    const std::string out = dir_.file("out"), err = dir_.file("err");
    pid_t pid = fork();
    if (pid < 0) return false;
    if (pid == 0) {
        int in = open("/dev/null", O_RDONLY);
        int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        // Setup failures show up as exit codes: 126 when a redirection cannot be opened, 127 when
        // execve fails. execve does not search PATH, so argv[0] must be a path.
        if (in < 0 || o < 0 || e < 0) _exit(126);
        dup2(in, 0);
        dup2(o, 1);
        dup2(e, 2);
        execve(args[0], args.data(), envp.data());
        _exit(127);
    }
    pid_ = pid;
    reaped_ = false;
    return true;
}

bool Command::running() {
    if (pid_ <= 0 || reaped_) return false;
    // With WNOHANG the result is 0 while the child runs and its pid once it has ended; that second
    // answer also collects the status.
    pid_t r = waitpid(pid_, &status_, WNOHANG);
    if (r == pid_) reaped_ = true;
    return r == 0;
}

void Command::signal(int sig) {
    if (pid_ > 0 && !reaped_) kill(pid_, sig);
}

CommandResult Command::wait(int timeout_ms) {
    CommandResult r;
    for (int waited = 0; running() && waited < timeout_ms; waited += 20) usleep(20 * 1000);
    // Still unreaped after the loop means that the time ran out.
    if (!reaped_ && pid_ > 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, &status_, 0);
        reaped_ = true;
        r.exit_code = -1;
    } else if (WIFEXITED(status_)) {
        r.exit_code = WEXITSTATUS(status_);
    } else if (WIFSIGNALED(status_)) {
        // A command ended by SIGKILL, signal 9, gives 137.
        r.exit_code = 128 + WTERMSIG(status_);
    }
    r.out = read_file(dir_.file("out"));
    r.err = read_file(dir_.file("err"));
    return r;
}

std::string Command::out_so_far() const { return read_file(dir_.file("out")); }

}  // namespace testsupport
