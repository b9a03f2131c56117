// SPDX-License-Identifier: Apache-2.0
// The POSIX side of webroot_access.h: permissions are mode bits.
#include "support/webroot_access.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

namespace testsupport {

::testing::AssertionResult web_server_can_read(const std::string &path) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0) return ::testing::AssertionFailure() << path << " cannot be read";
    // The match is exact, so a wider mode fails like a narrower one: a file at 0666 is reported as
    // "mode 0666, the web server needs 0644".
    const unsigned want = S_ISDIR(st.st_mode) ? 0755 : 0644;
    const unsigned mode = st.st_mode & 0777;
    if (mode == want) return ::testing::AssertionSuccess();
    char text[64];
    snprintf(text, sizeof text, "mode %04o, the web server needs %04o", mode, want);
    return ::testing::AssertionFailure() << path << ": " << text;
}

bool plant_link(const std::string &target, const std::string &path, unsigned uid) {
    // lchown changes the owner of the link itself, where chown would follow it to the target; it
    // runs only once symlink has succeeded.
    return symlink(target.c_str(), path.c_str()) == 0 && lchown(path.c_str(), uid, uid) == 0;
}

}  // namespace testsupport
