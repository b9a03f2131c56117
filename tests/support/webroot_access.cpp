// The POSIX side of webroot_access.h: permissions are mode bits.
#include "support/webroot_access.h"

#include <sys/stat.h>

#include <cstdio>

namespace testsupport {

::testing::AssertionResult web_server_can_read(const std::string &path) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0) return ::testing::AssertionFailure() << path << " cannot be read";
    const unsigned want = S_ISDIR(st.st_mode) ? 0755 : 0644;
    const unsigned mode = st.st_mode & 0777;
    if (mode == want) return ::testing::AssertionSuccess();
    char text[64];
    snprintf(text, sizeof text, "mode %04o, the web server needs %04o", mode, want);
    return ::testing::AssertionFailure() << path << ": " << text;
}

}  // namespace testsupport
