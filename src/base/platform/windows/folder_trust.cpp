// SPDX-License-Identifier: Apache-2.0
#include "base/platform/folder_trust.h"

namespace platform {

// Folders are protected by access lists there; the library makes its storage
// folder owner-only when it creates it and does not read an existing one's list.
bool folder_is_private(const char *, std::string *) { return true; }

}  // namespace platform
