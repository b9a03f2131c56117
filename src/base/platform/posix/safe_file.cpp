#include "base/safe_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>

#include "base/fd.h"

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

// Creates a new file "<target>.tmp.XXXXXX" beside target with creation mode
// `mode` (the umask and any default ACL apply, as for any new file). The
// descriptor, or -1 with errno set. O_EXCL keeps an existing name or link
// from being opened, so a guessable name is harmless.
int create_temp(const std::string &target, mode_t mode, std::string *name) {
    static std::atomic<uint64_t> counter{0};
    static const char kAlphabet[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    for (int attempt = 0; attempt < 100; ++attempt) {
        timespec ts{};
        clock_gettime(CLOCK_REALTIME, &ts);
        // splitmix64 over time, process and a counter: distinct names for
        // concurrent writers without a source that can fail.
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
        *name = target + ".tmp." + suffix;
        int fd = ::open(name->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
        if (fd >= 0 || errno != EEXIST) return fd;
    }
    errno = EEXIST;
    return -1;
}

// The file a path names once symbolic links are followed, so that a link
// stays a link and the file behind it is replaced; like an ordinary open, a
// link to a file not yet there names the file to create. Empty for a loop.
std::string link_target(const char *path) {
    std::string target(path);
    for (int hop = 0; hop < 40; ++hop) {
        struct stat lst;
        if (::lstat(target.c_str(), &lst) != 0 || !S_ISLNK(lst.st_mode)) return target;
        if (char *real = ::realpath(target.c_str(), nullptr)) {
            target = real;
            free(real);
            return target;
        }
        // Dangling: read one hop and go on from there.
        char buf[4096];
        ssize_t n = ::readlink(target.c_str(), buf, sizeof buf - 1);
        if (n <= 0) return target;
        std::string next(buf, (size_t)n);
        target = next[0] == '/' ? next : directory_of(target) + "/" + next;
    }
    return {};
}

int store_direct(const char *path, const void *data, size_t len, std::string *error) {
    Fd fd(::open(path, O_WRONLY | O_CLOEXEC));
    if (fd.get() < 0) return fail(error, errno);
    if (!write_all(fd.get(), data, len)) return fail(error, errno);
    if (!fd.close()) return fail(error, errno);
    return 0;
}

}  // namespace

namespace {

int stage_file(const char *path, const void *data, size_t len, mode_t mode, Staged *out, std::string *error) {
    *out = Staged{};
    struct stat st;
    const bool exists = ::stat(path, &st) == 0;
    if (exists && !S_ISREG(st.st_mode)) {
        // Directories fail here with the system's reason; FIFOs and devices are written as they are.
        out->direct = true;
        return store_direct(path, data, len, error);
    }

    std::string target = link_target(path);
    if (target.empty()) return fail(error, ELOOP);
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
    if (staged.direct) return 0;
    if (::rename(staged.temp.c_str(), staged.target.c_str()) != 0) return fail(error, errno);
    step("renamed");
    return 0;
}

void discard(const Staged &staged) noexcept {
    if (!staged.direct && !staged.temp.empty()) ::unlink(staged.temp.c_str());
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

std::string resolved_target(const char *path) { return link_target(path); }

int create_temp_beside(const std::string &target, mode_t mode, std::string *name) noexcept {
    try {
        return create_temp(target, mode, name);
    } catch (const std::bad_alloc &) {
        errno = ENOMEM;
        return -1;
    }
}

}  // namespace files
