// SPDX-License-Identifier: Apache-2.0
// The Windows side of tests/windows/launcher.py: a Windows test under Wine
// asks it to start, watch and stop the Linux programs the test support names
// (pebble), over loopback with the token the wrapper put in the environment.
#pragma once
#include <string>
#include <vector>

namespace testsupport::win {

// Starts argv (argv[0] a Unix path) with env ("NAME=value") added and its
// output appended to log_unix_path; the launcher's id, or -1 with the reason in *why.
long long launch(const std::vector<std::string> &argv, const std::vector<std::string> &env,
                 const std::string &log_unix_path, std::string *why);
// Whether the program runs (false when the launcher cannot be asked).
bool launched_running(long long id);
// Ends it (SIGTERM, then SIGKILL) and waits for it.
void stop_launched(long long id);

// The Unix name of a Windows path under Wine; "" when not under Wine.
std::string unix_path(const std::string &windows_path);

}  // namespace testsupport::win
