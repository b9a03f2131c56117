// SPDX-License-Identifier: Apache-2.0
// Whether a folder may hold secrets for this process: nobody but root and the
// user running it can change what the folder holds.
#pragma once
#include <string>

namespace platform {

// Checks the folder, every folder above it and every symbolic link on the way
// there, as ssh checks the folders of a key: each must belong to root or to the
// user running this process, and no other user may write to it. Above the
// folder itself a folder everybody writes with the sticky bit (such as /tmp) is
// fine, since nobody else may rename or remove what it holds. true, or false
// with *why naming the folder or link and what is wrong with it; a path that
// cannot be followed (a name missing, a loop) is left to the caller's own use
// of it, which fails with the system's reason. Windows keeps this in access
// lists: there the folder is taken as it is.
bool folder_is_private(const char *path, std::string *why);

}  // namespace platform
