// SPDX-License-Identifier: Apache-2.0
// The Windows side of webroot_access.h: what the web server may read is what
// the web root passes on to what is made in it.
#include "support/webroot_access.h"

#include "support/file_access.h"

namespace testsupport {

::testing::AssertionResult web_server_can_read(const std::string &path) { return folder_access(path); }

}  // namespace testsupport
