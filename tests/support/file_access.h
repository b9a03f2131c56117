// SPDX-License-Identifier: Apache-2.0
// Who may open a stored file, as a test checks it. On POSIX the tests read
// st_mode themselves; on Windows the same question is the file's access list,
// read back here, and a folder made for a test takes its parent's list.
#pragma once
#ifdef _WIN32
#include <direct.h>
#include <gtest/gtest.h>

#include <string>

namespace testsupport {

// True under Wine, which keeps a file's access list as a Unix mode: who is
// granted reads back, whether the list is protected from the folder's does not.
bool under_wine();

// The list grants nobody but the current user, SYSTEM and Administrators (the
// user included), and is protected from the folder's where the system keeps that.
::testing::AssertionResult owner_only_access(const std::string &path);

// The list is the one an ordinary create in the file's folder gives (for a
// folder, what a new folder beside it gets).
::testing::AssertionResult folder_access(const std::string &path);

// The file's access list as text (SDDL, DACL only); "" when unreadable.
std::string access_text(const std::string &path);

}  // namespace testsupport

// mkdir(path, mode) as the shared tests call it.
inline int mkdir(const char *path, int) { return _mkdir(path); }
#endif
