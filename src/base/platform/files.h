// SPDX-License-Identifier: Apache-2.0
// Files and directories by UTF-8 path, and who may read them. Owner-only is
// mode 0600 (0700 for a directory) on POSIX; on Windows a protected DACL that
// grants the current user, SYSTEM and Administrators, and nobody else.
#pragma once
#include <cstdio>
#include <string>
#include <vector>

namespace platform {

// How messages name the owner-only permissions.
extern const char kOwnerOnly[];

// fopen with a UTF-8 path; nullptr with errno set.
FILE *open_file(const char *path, const char *mode);

// Removes a file; 0, or -1 with errno set.
int remove_file(const char *path);

// Creates one directory, owner-only or readable by everyone (0755); 0, or -1
// with errno set (EEXIST when something is there already).
int make_directory(const char *path, bool owner_only);

enum class Narrowing { not_needed, narrowed, failed };

// Makes an existing regular file owner-only when others may read it; the
// reason of a failure in *why.
Narrowing narrow_to_owner(const char *path, std::string *why);


// Whether something (a link included, not followed) is at path.
bool exists_no_follow(const char *path);

// Why something that is there is not written or read in place.
inline constexpr char kNotRegular[] = "not a regular file";

// Reads the whole of path into *out when it is a regular file of at most cap
// bytes; a FIFO, device or directory is refused without waiting on it. With
// follow_links false a final symbolic link is refused too. 0, or -1 with the
// reason in *why and errno set (ENOENT when nothing is there).
int read_regular_file(const char *path, size_t cap, bool follow_links, std::string *out, std::string *why);

// Renames from over to (replacing it) in one step; 0, or -1 with errno set.
int replace_file(const char *from, const char *to);

// The names in a directory (without "." and ".."); false when it cannot be read.
bool list_directory(const char *dir, std::vector<std::string> *names);

// An exclusive lock on a directory held while the object lives, so that two
// processes take turns; waits at most about 10 seconds for a holder, and a
// directory that cannot be locked is used unlocked.
class DirectoryLock {
public:
    explicit DirectoryLock(const char *dir);
    DirectoryLock(const DirectoryLock &) = delete;
    DirectoryLock &operator=(const DirectoryLock &) = delete;
    ~DirectoryLock();

private:
    long long handle_ = -1;  // a descriptor on POSIX, a HANDLE on Windows
};

// Writes UTF-8 text to a standard stream; a Windows console gets it as
// characters, everything else as bytes.
void write_stream(FILE *stream, const char *text);

}  // namespace platform
