// SPDX-License-Identifier: Apache-2.0
#include "base/platform/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "base/fd.h"
#include "base/safe_file.h"

namespace platform {

// Maps the platform file calls onto POSIX, reporting failure through return values, with errno or
// a reason text beside them. Where the kind or mode of a file matters, the file is opened first
// and checked with fstat on the descriptor, so the check and the later read or chmod concern the
// same file even if the path is renamed meanwhile. The directory lock lives exactly as long as its
// descriptor.
const char kOwnerOnly[] = "0600";

FILE *open_file(const char *path, const char *mode) { return fopen(path, mode); }

int remove_file(const char *path) { return remove(path); }

int make_directory(const char *path, bool owner_only) { return mkdir(path, owner_only ? 0700 : 0755); }

Narrowing narrow_to_owner(const char *path, std::string *why) {
    // The file a trusted link names, opened without following anything
    // further, so that the chmod can never land on a file a link planted later
    // points at.
    std::string target, reason;
    if (files::resolve_target(path, &target, &reason) != 0) {
        if (why) *why = reason;
        return Narrowing::failed;
    }
    base::UniqueFd fd(::open(target.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat st;
    // The mask 077 covers the group and other bits: 0640 leaves 040 and goes on to the chmod, 0700
    // leaves 0 and stays as it is.
    if (fd.get() < 0 || fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || (st.st_mode & 077) == 0)
        return Narrowing::not_needed;
    if (fchmod(fd.get(), 0600) == 0) return Narrowing::narrowed;
    if (why) *why = strerror(errno);
    return Narrowing::failed;
}

void write_stream(FILE *stream, const char *text) { fputs(text, stream); }

bool exists_no_follow(const char *path) {
    struct stat st;
    // lstat looks at the link itself, so a dangling link still counts as there.
    return ::lstat(path, &st) == 0;
}

int read_regular_file(const char *path, size_t cap, bool follow_links, std::string *out, std::string *why) {
    // O_NONBLOCK: opening a FIFO for reading must not wait for a writer.
    base::UniqueFd fd(::open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC | (follow_links ? 0 : O_NOFOLLOW)));
    if (fd.get() < 0) {
        // Kept aside because building the text may change errno, which the caller reads too.
        const int err = errno;
        *why = err == ELOOP && !follow_links ? "a symbolic link; not followed" : strerror(err);
        errno = err;
        return -1;
    }
    struct stat st;
    if (fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
        *why = kNotRegular;
        errno = EINVAL;
        return -1;
    }
    out->clear();
    char buf[16384];
    for (;;) {
        ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            const int err = errno;
            *why = strerror(err);
            errno = err;
            return -1;
        }
        if (n == 0) return 0;
        // The size held never exceeds cap, so the subtraction cannot wrap. With cap 10 and 8 bytes
        // held, 2 more fit and 3 are refused; on refusal *out keeps the earlier chunks.
        if ((size_t)n > cap - out->size()) {
            *why = "larger than " + std::to_string(cap) + " bytes";
            errno = EFBIG;
            return -1;
        }
        out->append(buf, (size_t)n);
    }
}

int replace_file(const char *from, const char *to) { return ::rename(from, to); }

bool list_directory(const char *dir, std::vector<std::string> *names) {
    DIR *d = ::opendir(dir);
    if (!d) return false;
    while (dirent *e = ::readdir(d)) {
        std::string_view name(e->d_name);
        if (name != "." && name != "..") names->emplace_back(name);
    }
    ::closedir(d);
    return true;
}

DirectoryLock::DirectoryLock(const char *dir) {
    // The folder itself, never what a link in its place names.
    int fd = ::open(dir, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    // handle_ stays -1, so the destructor has nothing to close.
    if (fd < 0) return;
    handle_ = fd;
    // Bounded: a holder that hangs must not hang this run too.
    for (int tries = 0; tries < 200; ++tries) {
        // LOCK_NB makes a held lock fail at once; 200 tries with 50 ms between them give the 10
        // seconds. Any other error ends the wait without the lock.
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0 || (errno != EWOULDBLOCK && errno != EINTR)) return;
        ::usleep(50 * 1000);
    }
}

DirectoryLock::~DirectoryLock() {
    // Closing the last descriptor of the open directory also drops its flock, so no LOCK_UN is
    // needed.
    if (handle_ >= 0) ::close((int)handle_);
}

}  // namespace platform
