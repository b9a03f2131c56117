// SPDX-License-Identifier: Apache-2.0
// The POSIX side of answer_folder.h: openat from a descriptor of the web root,
// each folder opened with O_NOFOLLOW, a trusted link's target walked the same
// way, one component at a time.
#include "base/platform/answer_folder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/fd.h"

namespace platform {
namespace {

using base::UniqueFd;

// Links followed in one walk; a loop of links ends here.
constexpr int kMaxLinks = 16;
constexpr int kTempTries = 16;

bool trusted_owner(uid_t uid) { return uid == 0 || uid == geteuid(); }

std::string untrusted_link(const std::string &shown, uid_t uid) {
    return "refusing to follow the link " + shown + ": it belongs to user " + std::to_string((unsigned long)uid) +
           ", and only links made by root or by this process's user are followed";
}

int open_folder(int parent, const std::string &parent_shown, const std::string &name, int *links_left,
                std::string *why);

// Walks a link's target from parent (or from "/" when it is absolute),
// every component by open_folder; the descriptor, or -1.
int walk_target(int parent, const std::string &parent_shown, const std::string &target, int *links_left,
                std::string *why) {
    const bool absolute = !target.empty() && target[0] == '/';
    UniqueFd cur(absolute ? ::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC) : fcntl(parent, F_DUPFD_CLOEXEC, 0));
    std::string shown = absolute ? "" : parent_shown;
    if (!cur.valid()) {
        *why = "cannot open " + (absolute ? std::string("/") : shown) + ": " + strerror(errno);
        return -1;
    }
    for (size_t at = 0; at <= target.size();) {
        size_t slash = target.find('/', at);
        if (slash == std::string::npos) slash = target.size();
        const std::string part = target.substr(at, slash - at);
        at = slash + 1;
        if (part.empty() || part == ".") continue;
        int next = open_folder(cur.get(), shown, part, links_left, why);
        if (next < 0) {
            if (why->empty()) *why = "cannot open " + shown + "/" + part + ": " + strerror(errno);
            return -1;
        }
        cur.reset(next);
        shown += "/" + part;
    }
    return cur.release();
}

// Opens the folder name in parent without following a link another user
// made; a trusted link is followed through walk_target. -1 with errno set
// and *why empty for a plain failure (ENOENT: not there), or with *why set
// when it refuses.
int open_folder(int parent, const std::string &parent_shown, const std::string &name, int *links_left,
                std::string *why) {
    int fd = ::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0 || (errno != ELOOP && errno != ENOTDIR)) return fd;
    const int saved = errno;
    const std::string shown = parent_shown + "/" + name;
    struct stat st;
    if (::fstatat(parent, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISLNK(st.st_mode)) {
        errno = saved;  // a file in the way: a plain failure
        return -1;
    }
    if (!trusted_owner(st.st_uid)) {
        *why = untrusted_link(shown, st.st_uid);
        errno = EPERM;
        return -1;
    }
    if (--*links_left < 0) {
        *why = "cannot open " + shown + ": too many levels of links";
        errno = ELOOP;
        return -1;
    }
    // A link's size is a hint only: the text is read into a bounded buffer.
    char target[4096];
    ssize_t n = ::readlinkat(parent, name.c_str(), target, sizeof target);
    if (n <= 0 || (size_t)n >= sizeof target) {
        *why = "cannot read the link " + shown;
        return -1;
    }
    return walk_target(parent, parent_shown, std::string(target, (size_t)n), links_left, why);
}

bool write_all(int fd, const std::string &data) {
    for (size_t done = 0; done < data.size();) {
        ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += (size_t)n;
    }
    return true;
}

FileIdentity identity_of(const struct stat &st) { return {(unsigned long long)st.st_dev, (unsigned long long)st.st_ino}; }

}  // namespace

AnswerFolder::~AnswerFolder() {
    if (handle_ >= 0) ::close((int)handle_);
}

AnswerOutcome AnswerFolder::open(const std::string &webroot, const std::vector<std::string> &below, std::string *why) {
    why->clear();
    path_ = webroot;
    for (const std::string &name : below) path_ += "/" + name;
    // The web root itself is the administrator's: its path is followed as given.
    UniqueFd cur(::open(webroot.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!cur.valid()) {
        const int e = errno;
        if (e == ENOENT)
            *why = "the web root " + webroot + " does not exist \xE2\x80\x94 check the webroot path (it is not created)";
        else
            *why = "cannot open the web root " + webroot + ": " + strerror(e);
        return e == ENOENT ? AnswerOutcome::refused : AnswerOutcome::failed;
    }
    std::string shown = webroot;
    int links_left = kMaxLinks;
    for (const std::string &name : below) {
        int fd = open_folder(cur.get(), shown, name, &links_left, why);
        if (fd < 0 && errno == ENOENT && why->empty()) {
            // The web server, another user, must reach the answers: 0755.
            if (::mkdirat(cur.get(), name.c_str(), 0755) != 0 && errno != EEXIST) {
                *why = "cannot create " + shown + "/" + name + ": " + strerror(errno);
                return AnswerOutcome::failed;
            }
            fd = open_folder(cur.get(), shown, name, &links_left, why);
        }
        if (fd < 0) {
            if (!why->empty()) return AnswerOutcome::refused;
            *why = "cannot open " + shown + "/" + name + ": " + strerror(errno);
            return AnswerOutcome::failed;
        }
        cur.reset(fd);
        shown += "/" + name;
    }
    if (handle_ >= 0) ::close((int)handle_);
    handle_ = cur.release();
    return AnswerOutcome::ok;
}

AnswerOutcome AnswerFolder::write(const std::string &name, const std::string &data, FileIdentity *id,
                                  std::string *why) {
    const int dir = (int)handle_;
    const std::string shown = path_ + "/" + name;
    struct stat st;
    if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
        if (S_ISLNK(st.st_mode) && !trusted_owner(st.st_uid)) {
            *why = "refusing to replace the link " + shown + ": it belongs to user " +
                   std::to_string((unsigned long)st.st_uid) + ", and only links made by root or by this process's "
                   "user are replaced";
            return AnswerOutcome::refused;
        }
        if (!S_ISLNK(st.st_mode) && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) {
            *why = "refusing to write " + shown + ": it is a FIFO, socket or device, not a regular file";
            return AnswerOutcome::refused;
        }
    }
    std::string temp;
    UniqueFd fd;
    for (int i = 0; i < kTempTries && !fd.valid(); ++i) {
        temp = answer_temp_name(name);
        fd.reset(::openat(dir, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!fd.valid() && errno != EEXIST) break;
    }
    if (!fd.valid()) {
        *why = std::string("create a temporary file: ") + strerror(errno);
        return AnswerOutcome::failed;
    }
    auto fail = [&](const char *step) {
        *why = std::string(step) + ": " + strerror(errno);
        ::unlinkat(dir, temp.c_str(), 0);
        return AnswerOutcome::failed;
    };
    // The web server, another user, reads it: 0644 whatever the umask.
    if (::fchmod(fd.get(), 0644) != 0) return fail("chmod");
    if (!write_all(fd.get(), data)) return fail("write");
    if (::fsync(fd.get()) != 0) return fail("fsync");
    if (::fstat(fd.get(), &st) != 0) return fail("stat");
    if (!fd.close()) return fail("close");
    if (::renameat(dir, temp.c_str(), dir, name.c_str()) != 0) return fail("rename");
    *id = identity_of(st);
    return AnswerOutcome::ok;
}

bool AnswerFolder::remove(const std::string &name, const FileIdentity &id, std::string *why) {
    struct stat st;
    if (::fstatat((int)handle_, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        *why = strerror(errno);
        return false;
    }
    if (!S_ISREG(st.st_mode) || !(identity_of(st) == id)) {
        *why = "it is no longer the file this run wrote";
        return false;
    }
    if (::unlinkat((int)handle_, name.c_str(), 0) != 0) {
        *why = strerror(errno);
        return false;
    }
    return true;
}

}  // namespace platform
