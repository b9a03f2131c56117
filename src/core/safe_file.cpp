/*
 * Replaces a file's content in one step: store writes a temporary file beside the target, sets its
 * mode, flushes it and renames it over the old one, so a reader finds either the whole old content
 * or the whole new one. A path that exists but is not a regular file, such as a device or a pipe,
 * is written in place by store_direct, because a rename would replace the node itself. Both ways
 * return 0, or -1 with the errno text in *error if the caller passed a string.
 */
#include "core/safe_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace files {

namespace {

// Owns a descriptor; close() reports the close result once.
class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    int get() const { return fd_; }
    bool close() {
        int f = fd_;
        // Given up before the close, so the destructor cannot close the same number a second time,
        // even when this close fails.
        fd_ = -1;
        return ::close(f) == 0;
    }

private:
    int fd_;
};

// A write may take fewer bytes than asked, so the loop continues after the part taken; an
// interrupted call is repeated. A result of 0 sets no errno, hence the EIO.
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

std::string directory_of(const std::string &path) {
    size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

int store_direct(const char *path, const void *data, size_t len, std::string *error) {
    Fd fd(::open(path, O_WRONLY | O_CLOEXEC));
    if (fd.get() < 0) return fail(error, errno);
    if (!write_all(fd.get(), data, len)) return fail(error, errno);
    if (!fd.close()) return fail(error, errno);
    return 0;
}

}  // namespace

int store(const char *path, const void *data, size_t len, mode_t mode, std::string *error) {
    struct stat st;
    if (::stat(path, &st) == 0 && !S_ISREG(st.st_mode)) return store_direct(path, data, len, error);

    // A symbolic link stays a link: the file it points to is replaced.
    std::string target(path);
    struct stat lst;
    if (::lstat(path, &lst) == 0 && S_ISLNK(lst.st_mode)) {
        char *real = ::realpath(path, nullptr);
        if (real) {
            target = real;
            free(real);
        }
    }
    // The same directory keeps both names on one file system, which rename needs.
    std::string tmp = target + ".tmp.XXXXXX";
    Fd fd(::mkostemp(tmp.data(), O_CLOEXEC));
    if (fd.get() < 0) return fail(error, errno);
    // Mode and data must be in place before the rename makes the file visible under its real name.
    bool ok = write_all(fd.get(), data, len) && ::fchmod(fd.get(), mode) == 0 && ::fsync(fd.get()) == 0;
    // Kept now, because the unlink below may overwrite errno.
    int err = errno;
    if (ok) {
        ok = fd.close();
        err = errno;
    }
    if (ok && ::rename(tmp.c_str(), target.c_str()) != 0) {
        ok = false;
        err = errno;
    }
    if (!ok) {
        ::unlink(tmp.c_str());
        return fail(error, err);
    }
    // Make the rename itself durable; a failure here loses nothing already written.
    Fd dir(::open(directory_of(target).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.get() >= 0) ::fsync(dir.get());
    return 0;
}

}  // namespace files
