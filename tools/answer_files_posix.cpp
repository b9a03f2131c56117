// SPDX-License-Identifier: Apache-2.0
// The POSIX side of remove_answer_files: openat from the web root down, a
// link followed only when root or this process's user made it, unlinkat in
// the folder reached, and only for regular files.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "answer_files.h"

namespace cli {
namespace {

constexpr size_t kTempSuffix = 6;  // "<name>.tmp." and six letters or digits

struct Fd {
    int fd = -1;
    explicit Fd(int f) : fd(f) {}
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
    ~Fd() {
        if (fd >= 0) close(fd);
    }
};

// The folder name in parent, or -1 when it is missing, not a folder, or a
// link somebody else made.
int open_folder(int parent, const char *name) {
    int fd = openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0 || (errno != ELOOP && errno != ENOTDIR)) return fd;
    struct stat st;
    if (fstatat(parent, name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISLNK(st.st_mode)) return -1;
    if (st.st_uid != 0 && st.st_uid != geteuid()) return -1;
    return openat(parent, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

bool is_temp_of(const std::string &entry, const std::string &name) {
    const std::string prefix = name + ".tmp.";
    if (entry.size() != prefix.size() + kTempSuffix || entry.compare(0, prefix.size(), prefix) != 0) return false;
    for (size_t i = prefix.size(); i < entry.size(); ++i) {
        const char c = entry[i];
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) return false;
    }
    return true;
}

void remove_regular(int dir, const std::string &name) {
    struct stat st;
    if (fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode)) unlinkat(dir, name.c_str(), 0);
}

}  // namespace

void remove_answer_files(const std::string &webroot, const std::set<std::string> &files,
                         const std::set<std::string> &temps_of) {
    Fd root(open(webroot.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (root.fd < 0) return;
    Fd well_known(open_folder(root.fd, ".well-known"));
    if (well_known.fd < 0) return;
    Fd folder(open_folder(well_known.fd, "acme-challenge"));
    if (folder.fd < 0) return;
    for (const std::string &name : files) remove_regular(folder.fd, name);
    // The listing reads a descriptor of its own; the folder's stays for unlinkat.
    const int listing = fcntl(folder.fd, F_DUPFD_CLOEXEC, 0);
    DIR *d = listing >= 0 ? fdopendir(listing) : nullptr;
    if (!d) {
        if (listing >= 0) close(listing);
        return;
    }
    std::vector<std::string> temps;
    while (dirent *e = readdir(d))
        for (const std::string &name : temps_of)
            if (is_temp_of(e->d_name, name)) temps.push_back(e->d_name);
    closedir(d);
    for (const std::string &t : temps) remove_regular(folder.fd, t);
}

}  // namespace cli
