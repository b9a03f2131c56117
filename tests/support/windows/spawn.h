// SPDX-License-Identifier: Apache-2.0
// Starting a Windows program for the tests: one command line quoted so that
// the program's C runtime splits it back into the same arguments, the
// inherited environment with additions, standard handles given, and a job
// object that ends the program and everything it started.
#pragma once
#include <windows.h>

#include <string>
#include <vector>

namespace testsupport::win {

// One argument quoted the way CommandLineToArgvW and the C runtime read it.
std::wstring quote_argument(const std::wstring &arg);
// The whole command line of argv (UTF-8).
std::wstring command_line(const std::vector<std::string> &argv);

// A started program: its process and job handles, closed by the owner.
struct Spawned {
    HANDLE process = nullptr;
    HANDLE job = nullptr;
};

// Starts argv with `env` ("NAME=value", replacing an inherited NAME) added
// to the environment and stdin/stdout/stderr connected to the given handles
// (each made inheritable for this start only). False with the reason in *why.
bool spawn(const std::vector<std::string> &argv, const std::vector<std::string> &env, HANDLE in, HANDLE out,
           HANDLE err, Spawned *spawned, std::string *why);

// Ends the job (exit code `code`) and waits at most timeout_ms for the
// process; then closes both handles.
void end(Spawned *spawned, UINT code, DWORD timeout_ms);

// A file for a child's output: created (or truncated, or appended to), shared
// so the test can read it while the child writes. INVALID_HANDLE_VALUE on failure.
HANDLE open_output(const std::string &path, bool append);
HANDLE open_null_input();

}  // namespace testsupport::win
