// SPDX-License-Identifier: Apache-2.0
#include "base/platform/folder_trust.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <deque>
#include <fstream>

namespace platform {
namespace {

constexpr int kMaxLinks = 40;  // as the kernel's limit for one path

// Inside a user namespace the owner of every file from outside it reads as
// one overflow user, root's files among them: that owner is taken as root's
// there, since nobody inside can act as it.
struct Owners {
    uid_t self = ::geteuid();
    bool nested = false;
    uid_t overflow = 65534;

    Owners() {
        std::ifstream map("/proc/self/uid_map");
        unsigned long long inside = 0, outside = 0, count = 0;
        if (map >> inside >> outside >> count) nested = !(inside == 0 && outside == 0 && count == 4294967295ull);
        std::ifstream over("/proc/sys/kernel/overflowuid");
        unsigned long long v = 0;
        if (nested && over >> v && v < 4294967295ull) overflow = (uid_t)v;
    }
    bool trusted(uid_t uid) const { return uid == 0 || uid == self || (nested && uid == overflow); }
};

std::string describe_owner(const Owners &o, uid_t uid) {
    char text[160];
    snprintf(text, sizeof text, "belongs to user %lu, neither root nor the user running this (%lu)",
             (unsigned long)uid, (unsigned long)o.self);
    return text;
}

// A folder on the way (last: the folder itself) that others could change.
bool folder_ok(const Owners &o, const std::string &path, const struct stat &st, bool last, std::string *why) {
    if (!o.trusted(st.st_uid)) {
        *why = path + " " + describe_owner(o, st.st_uid);
        return false;
    }
    const bool others_write = (st.st_mode & 022) != 0;
    if (others_write && (last || (st.st_mode & S_ISVTX) == 0)) {
        char mode[16];
        snprintf(mode, sizeof mode, "%04o", (unsigned)(st.st_mode & 07777));
        *why = path + " can be written by other users than its owner (mode " + mode + ")";
        return false;
    }
    return true;
}

// The names of a path, in order, without empty ones and ".".
void push_names(const std::string &path, std::deque<std::string> *todo) {
    std::deque<std::string> names;
    size_t at = 0;
    while (at <= path.size()) {
        size_t slash = path.find('/', at);
        if (slash == std::string::npos) slash = path.size();
        std::string name = path.substr(at, slash - at);
        if (!name.empty() && name != ".") names.push_back(std::move(name));
        at = slash + 1;
    }
    todo->insert(todo->begin(), names.begin(), names.end());
}

std::string parent_of(const std::string &path) {
    size_t slash = path.rfind('/');
    return slash == 0 || slash == std::string::npos ? "/" : path.substr(0, slash);
}

// A path the walk cannot follow (a name missing, a file where a folder
// should be, a loop): the caller's own use of it fails with the reason.
bool unwalkable() { return true; }

// Resolves the path one name at a time, as the system does, checking each
// folder and link it meets.
bool walk(const char *path, std::string *why) {
    const Owners owners;
    std::string start = path;
    if (start.empty() || start[0] != '/') {
        char cwd[4096];
        if (!::getcwd(cwd, sizeof cwd)) return unwalkable();
        start = std::string(cwd) + "/" + start;
    }
    std::deque<std::string> todo;
    push_names(start, &todo);
    std::string at = "/";
    struct stat st;
    if (::lstat("/", &st) != 0) return unwalkable();
    if (!folder_ok(owners, "/", st, false, why)) return false;
    int links = 0;
    while (!todo.empty()) {
        std::string name = std::move(todo.front());
        todo.pop_front();
        if (name == "..") {
            at = parent_of(at);
            continue;
        }
        const std::string next = at == "/" ? "/" + name : at + "/" + name;
        if (::lstat(next.c_str(), &st) != 0) return unwalkable();
        if (S_ISLNK(st.st_mode)) {
            if (!owners.trusted(st.st_uid)) {
                *why = "the symbolic link " + next + " " + describe_owner(owners, st.st_uid);
                return false;
            }
            if (++links > kMaxLinks) return unwalkable();
            char target[4096];
            ssize_t n = ::readlink(next.c_str(), target, sizeof target - 1);
            if (n <= 0) return unwalkable();
            const std::string to(target, (size_t)n);
            if (to[0] == '/') at = "/";
            push_names(to, &todo);
            continue;
        }
        if (!S_ISDIR(st.st_mode)) return unwalkable();
        if (!folder_ok(owners, next, st, false, why)) return false;
        at = next;
    }
    // The folder itself: here no other user may write, sticky bit or not.
    if (::lstat(at.c_str(), &st) != 0) return unwalkable();
    return folder_ok(owners, at, st, true, why);
}

}  // namespace

bool folder_is_private(const char *path, std::string *why) { return walk(path, why); }

}  // namespace platform
