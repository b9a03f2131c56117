// SPDX-License-Identifier: Apache-2.0
// What webroot publication leaves for the web server, checked the same way on
// every platform, and files a test puts in place.
#pragma once
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "base/platform/files.h"

namespace testsupport {

// Writes text to path (UTF-8) byte for byte, replacing what was there;
// false when the file cannot be written.
inline bool write_file(const std::string &path, const std::string &text) {
    FILE *f = platform::open_file(path.c_str(), "wb");
    if (!f) return false;
    bool ok = fwrite(text.data(), 1, text.size(), f) == text.size();
    return fclose(f) == 0 && ok;
}

// Whether the web server, which runs as another user, may read what webroot
// publication made at path (a folder or a token file). POSIX: mode 0755 for a
// folder, 0644 for a file (under umask 022). Windows: the access list the
// enclosing folder passes on, the same as a folder or file created there
// plainly gets, not a protected list of its own.
::testing::AssertionResult web_server_can_read(const std::string &path);

#ifndef _WIN32
// The user who stands for the web root's owner (www-data): nobody.
inline constexpr unsigned kOtherUser = 65534;
// Makes path a symbolic link to target owned by uid, as that user would
// plant it; false when it cannot (only root may give a link away).
bool plant_link(const std::string &target, const std::string &path, unsigned uid);
#endif

}  // namespace testsupport
