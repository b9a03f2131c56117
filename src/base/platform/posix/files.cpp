#include "base/platform/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>

namespace platform {

const char kOwnerOnly[] = "0600";

FILE *open_file(const char *path, const char *mode) { return fopen(path, mode); }

int remove_file(const char *path) { return remove(path); }

int make_directory(const char *path, bool owner_only) { return mkdir(path, owner_only ? 0700 : 0755); }

Narrowing narrow_to_owner(const char *path, std::string *why) {
    struct stat st;
    if (stat(path, &st) != 0 || !S_ISREG(st.st_mode) || (st.st_mode & 077) == 0) return Narrowing::not_needed;
    if (chmod(path, 0600) == 0) return Narrowing::narrowed;
    if (why) *why = strerror(errno);
    return Narrowing::failed;
}

void write_stream(FILE *stream, const char *text) { fputs(text, stream); }

bool exists_no_follow(const char *path) {
    struct stat st;
    return ::lstat(path, &st) == 0;
}

int open_no_follow(const char *path) { return ::open(path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW); }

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
    int fd = ::open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    handle_ = fd;
    // Bounded: a holder that hangs must not hang this run too.
    for (int tries = 0; tries < 200; ++tries) {
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0 || (errno != EWOULDBLOCK && errno != EINTR)) return;
        ::usleep(50 * 1000);
    }
}

DirectoryLock::~DirectoryLock() {
    if (handle_ >= 0) ::close((int)handle_);
}

}  // namespace platform
