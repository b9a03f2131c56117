// SPDX-License-Identifier: Apache-2.0
// store(): the two halves of the safe writer (stage, commit) in one call, the
// same on every platform.
#include <new>

#include <cerrno>
#include <cstring>

#include "base/platform/files.h"
#include "base/safe_file.h"

namespace files {

namespace {

int store_replacing(const char *path, const void *data, size_t len, mode_t mode, std::string *error) {
    Staged staged;
    if (stage(path, data, len, mode, &staged, error) != 0) return -1;
    if (commit(staged, error) != 0) {
        discard(staged);
        return -1;
    }
    // Make the rename itself durable; a failure here loses nothing already written.
    sync_directory(directory_of(staged.target));
    return 0;
}

}  // namespace

int store(const char *path, const void *data, size_t len, mode_t mode, std::string *error) noexcept {
    try {
        return store_replacing(path, data, len, mode, error);
    } catch (const std::bad_alloc &) {
        // The paths are built in std::string; running out of memory is a failed write.
        return -1;
    }
}

int read_stored(const char *path, size_t cap, std::string *out, std::string *why) noexcept {
    try {
        std::string target;
        if (resolve_target(path, &target, why) != 0) {
            errno = EPERM;
            return -1;
        }
        return platform::read_regular_file(target.c_str(), cap, false, out, why);
    } catch (const std::bad_alloc &) {
        *why = strerror(ENOMEM);
        errno = ENOMEM;
        return -1;
    }
}

}  // namespace files
