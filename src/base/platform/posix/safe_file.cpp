// SPDX-License-Identifier: Apache-2.0
#include "base/safe_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#ifdef __linux__
#include <linux/fs.h>
#include <sys/ioctl.h>
#endif
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>

#include "base/fd.h"
#include "base/platform/files.h"

namespace files {

void (*g_store_step)(const char *step) = nullptr;

namespace {

void step(const char *what) {
    if (g_store_step) g_store_step(what);
}

using Fd = base::UniqueFd;

bool write_all(int fd, const void *data, size_t len) {
    const char *p = static_cast<const char *>(data);
    while (len > 0) {
        ssize_t n = ::write(fd, p, len);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            if (n == 0) errno = EIO;
            return false;
        }
        p += n;
        len -= (size_t)n;
    }
    return true;
}

int fail(std::string *error, int err) {
    if (error) *error = strerror(err);
    return -1;
}

std::string base_name(const std::string &path) {
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// A fresh "<target>.tmp.XXXXXX" name for each call: splitmix64 over time,
// process and a counter gives distinct names for concurrent writers without a
// source that can fail.
std::string temp_name(const std::string &target) {
    static std::atomic<uint64_t> counter{0};
    static const char kAlphabet[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    uint64_t x = (uint64_t)ts.tv_nsec ^ ((uint64_t)ts.tv_sec << 30) ^ ((uint64_t)getpid() << 48) ^
                 (counter.fetch_add(1) * 0x9E3779B97F4A7C15ull);
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
    x ^= x >> 31;
    std::string suffix(kTempSuffixLen, 'a');
    for (char &c : suffix) {
        c = kAlphabet[x % 62];
        x /= 62;
    }
    return target + ".tmp." + suffix;
}

// Creates a new file "<target>.tmp.XXXXXX" beside target with creation mode
// `mode` (the umask and any default ACL apply, as for any new file). The
// descriptor, or -1 with errno set. O_EXCL keeps an existing name or link
// from being opened, so a guessable name is harmless.
int create_temp(const std::string &target, mode_t mode, std::string *name) {
    for (int attempt = 0; attempt < 100; ++attempt) {
        *name = temp_name(target);
        int fd = ::open(name->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
        if (fd >= 0 || errno != EEXIST) return fd;
    }
    errno = EEXIST;
    return -1;
}

}  // namespace

std::string canonical_path(const std::string &path) {
    char *real = ::realpath(directory_of(path).c_str(), nullptr);
    if (!real) return path;
    std::string dir(real);
    free(real);
    return (dir == "/" ? "" : dir) + "/" + base_name(path);
}

namespace {

bool trusted_owner(uid_t uid) { return uid == 0 || uid == ::geteuid(); }

int fail_text(std::string *error, std::string text) {
    if (error) *error = std::move(text);
    return -1;
}

// The file a path names once trusted symbolic links are followed, so that an
// administrator's link stays a link and the file behind it is replaced; like
// an ordinary open, a link to a file not yet there names the file to create.
// A link is trusted when root or this process's user made it and it leads
// into a folder one of them owns: anyone else's link could steer a root
// process onto a file it never meant to replace.
int resolve(const char *path, std::string *target, std::string *why) {
    std::string at(path);
    for (int hop = 0; hop < 40; ++hop) {
        struct stat lst;
        if (::lstat(at.c_str(), &lst) != 0 || !S_ISLNK(lst.st_mode)) {
            if (hop > 0) {
                // Name the folder by its real path, so that no directory link
                // in the way can be swapped later, and check who owns it.
                at = canonical_path(at);
                const std::string dir = directory_of(at);
                struct stat dst;
                if (::stat(dir.c_str(), &dst) == 0 && !trusted_owner(dst.st_uid)) {
                    *why = "a symbolic link into " + dir + ", a folder another user owns; not followed";
                    return -1;
                }
            }
            *target = std::move(at);
            return 0;
        }
        if (!trusted_owner(lst.st_uid)) {
            *why = "a symbolic link another user made; not followed";
            return -1;
        }
        char buf[4096];
        ssize_t n = ::readlink(at.c_str(), buf, sizeof buf - 1);
        if (n <= 0) {
            *why = strerror(n < 0 ? errno : ENOENT);
            return -1;
        }
        std::string next(buf, (size_t)n);
        at = next[0] == '/' ? next : directory_of(at) + "/" + next;
    }
    *why = strerror(ELOOP);
    return -1;
}

}  // namespace

namespace {

int stage_file(const char *path, const void *data, size_t len, mode_t mode, Staged *out, std::string *error) {
    *out = Staged{};
    std::string target, why;
    if (resolve(path, &target, &why) != 0) return fail_text(error, why);
    struct stat st;
    const bool exists = ::lstat(target.c_str(), &st) == 0;
    if (exists && S_ISDIR(st.st_mode)) return fail(error, EISDIR);
    // A FIFO would hang the writer and a device would take the bytes: only a
    // regular file is ever replaced.
    if (exists && !S_ISREG(st.st_mode)) return fail_text(error, platform::kNotRegular);

    const bool usual = mode == kDefaultMode;
    std::string tmp;
    Fd fd(create_temp(target, usual ? 0666 : 0600, &tmp));
    if (fd.get() < 0) return fail(error, errno);
    step("temporary created");
    bool ok = write_all(fd.get(), data, len);
    if (ok) step("temporary written");
    // A new file in the default mode already has what the umask allows.
    if (ok && (!usual || exists)) ok = ::fchmod(fd.get(), usual ? (st.st_mode & 0777) : mode) == 0;
    ok = ok && ::fsync(fd.get()) == 0;
    int err = errno;
    if (ok) {
        ok = fd.close();
        err = errno;
    }
    if (!ok) {
        ::unlink(tmp.c_str());
        return fail(error, err);
    }
    step("temporary synced");
    out->target = std::move(target);
    out->temp = std::move(tmp);
    return 0;
}

}  // namespace

int stage(const char *path, const void *data, size_t len, mode_t mode, Staged *out, std::string *error) noexcept {
    try {
        return stage_file(path, data, len, mode, out, error);
    } catch (const std::bad_alloc &) {
        return fail(error, ENOMEM);
    }
}

int commit(const Staged &staged, std::string *error) noexcept {
    if (::rename(staged.temp.c_str(), staged.target.c_str()) != 0) return fail(error, errno);
    step("renamed");
    return 0;
}

void discard(const Staged &staged) noexcept {
    if (!staged.temp.empty()) ::unlink(staged.temp.c_str());
}

void sync_directory(const std::string &dir) noexcept {
    Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd.get() >= 0) ::fsync(fd.get());
}

std::string directory_of(const std::string &path) {
    size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

int resolve_target(const char *path, std::string *target, std::string *why) noexcept {
    try {
        return resolve(path, target, why);
    } catch (const std::bad_alloc &) {
        *why = strerror(ENOMEM);
        return -1;
    }
}

int link_beside(const std::string &target, std::string *name) noexcept {
    try {
        for (int attempt = 0; attempt < 100; ++attempt) {
            *name = temp_name(target);
            if (::link(target.c_str(), name->c_str()) == 0) return 0;
            if (errno != EEXIST) return -1;
        }
        errno = EEXIST;
        return -1;
    } catch (const std::bad_alloc &) {
        errno = ENOMEM;
        return -1;
    }
}

int probe_replaceable(const char *path, std::string *why) noexcept {
    try {
        std::string target;
        if (resolve(path, &target, why) != 0) return -1;
        struct stat st;
        if (::lstat(target.c_str(), &st) != 0) return 0;  // a new file: the folder's own probe covers it
        if (S_ISDIR(st.st_mode)) return fail(why, EISDIR);
        if (!S_ISREG(st.st_mode)) return fail_text(why, platform::kNotRegular);
        constexpr const char *kMounted = "a file mounted over this name; it cannot be replaced";
        struct stat dst;
        if (::stat(directory_of(target).c_str(), &dst) == 0 && dst.st_dev != st.st_dev) return fail_text(why, kMounted);
#ifdef __linux__
        Fd fd(::open(target.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        int flags = 0;
        if (fd.get() >= 0 && ::ioctl(fd.get(), FS_IOC_GETFLAGS, &flags) == 0 &&
            (flags & (FS_IMMUTABLE_FL | FS_APPEND_FL)) != 0)
            return fail_text(why, "immutable or append-only (file attributes); it cannot be replaced");
#endif
        // A hard link is what the set keeps of the old file, and a link across
        // mounts fails: a bind mount from the same file system shows here.
        std::string name;
        if (link_beside(target, &name) == 0)
            ::unlink(name.c_str());
        else if (errno == EXDEV)
            return fail_text(why, kMounted);
        // Other refusals (a file system without hard links): the set keeps a copy instead.
        return 0;
    } catch (const std::bad_alloc &) {
        return fail(why, ENOMEM);
    }
}

int create_temp_beside(const std::string &target, mode_t mode, std::string *name) noexcept {
    try {
        return create_temp(target, mode, name);
    } catch (const std::bad_alloc &) {
        errno = ENOMEM;
        return -1;
    }
}

}  // namespace files
