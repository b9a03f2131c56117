// SPDX-License-Identifier: Apache-2.0
// Child processes and ports for tests that start real servers.
#pragma once
#include <sys/types.h>

#include <set>
#include <string>
#include <vector>

namespace testsupport {

// A child process started with execvp; killed (SIGTERM, then SIGKILL) and
// reaped when the object goes away. Output goes to log_path when given.
// On Windows a program named by a Unix path ("/usr/bin/pebble") is a Linux
// program: it is started on the Linux side through the launcher the test runs
// under (tests/windows/with-launcher), and its paths are given as
// child_path() makes them; other programs start with CreateProcessW.
class ChildProcess {
public:
    ChildProcess() = default;
    ChildProcess(const ChildProcess &) = delete;
    ChildProcess &operator=(const ChildProcess &) = delete;
    ~ChildProcess() { stop(); }

    // argv[0] is looked up on PATH; env entries "NAME=value" are added to the
    // inherited environment. Returns false when the fork or exec failed.
    bool start(const std::vector<std::string> &argv, const std::vector<std::string> &env = {},
               const std::string &log_path = "");
    void stop();
    bool running();
    pid_t pid() const { return pid_; }

private:
    pid_t pid_ = -1;
#ifdef _WIN32
    void *process_ = nullptr;  // HANDLE of a Windows program
    void *job_ = nullptr;      // its job object: stopping it ends what it started too
    long long launched_ = -1;  // the launcher's id of a Linux program
#endif
};

// A path as the programs ChildProcess starts read it: the path itself, but
// under Wine the Unix name of a Windows path, for a Linux program.
std::string child_path(const std::string &path);

// A TCP port on 127.0.0.1 that was free a moment ago.
int free_port();

// Polls until a TCP connect to host:port succeeds, at most timeout_ms.
bool wait_for_port(const std::string &host, int port, int timeout_ms);

// Whole content of a file ("" when unreadable).
std::string read_file(const std::string &path);

#ifndef _WIN32
// What a shell command wrote to its standard output, and its wait status.
struct ShellOutput {
    int status = -1;
    std::string out;
};
ShellOutput run_shell(const std::string &command);
#endif

// Names in a directory, "." and ".." left out (empty when unreadable).
std::set<std::string> dir_entries(const std::string &dir);

// A fresh directory under /tmp, removed with its content on destruction.
class TempDir {
public:
    TempDir();
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;
    ~TempDir();
    const std::string &path() const { return path_; }
    std::string file(const std::string &name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

}  // namespace testsupport
