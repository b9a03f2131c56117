// SPDX-License-Identifier: Apache-2.0
// The one safe file writer: every stored file (keys, certificates, token
// files, web.config) goes through it, so a failed write never leaves a
// half-written file in place of a good one.
#pragma once
#include <sys/types.h>

#include <cstddef>
#include <string>
#include <string_view>

namespace files {

// For files nobody needs to keep private (certificates): what an ordinary
// create would give, 0666 less the umask for a new file and the older file's
// permissions when one is replaced.
inline constexpr mode_t kDefaultMode = static_cast<mode_t>(-1);

// Writes len bytes to path with permissions `mode` (or kDefaultMode). A
// missing path or a regular file is replaced atomically: temporary file in the
// same directory, written, synced, closed, then renamed over the target. An
// existing path that is not a regular file (FIFO, device, socket) is refused
// with platform::kNotRegular and left alone. A symbolic link that root or this process's
// user made, into a folder one of them owns, stays a link and the file it
// names is replaced, or created when not there yet; any other link, and a loop
// of links, is refused. Returns 0, or -1 with the reason in *error.
int store(const char *path, const void *data, size_t len, mode_t mode, std::string *error) noexcept;

// The two halves of store(), for callers that replace several files together.
struct Staged {
    std::string target;  // the file the rename replaces (trusted links followed)
    std::string temp;    // the synced temporary beside it
};
// Writes and syncs the temporary that will replace path. 0, or -1 with the
// reason; nothing is left behind.
int stage(const char *path, const void *data, size_t len, mode_t mode, Staged *out, std::string *error) noexcept;
// Renames the temporary over its target; 0, or -1 with the system's reason.
int commit(const Staged &staged, std::string *error) noexcept;
// Removes a temporary that is not to be committed.
void discard(const Staged &staged) noexcept;
// Makes renames and new names in dir durable; failures are passed over.
void sync_directory(const std::string &dir) noexcept;

// Temporaries are named "<target>.tmp." followed by this many letters or digits.
inline constexpr size_t kTempSuffixLen = 6;
// True when name is a temporary of base by that pattern.
bool is_temp_of(std::string_view name, std::string_view base);
// A new, empty temporary beside target (mode as for open); the descriptor, or
// -1 with errno set.
int create_temp_beside(const std::string &target, mode_t mode, std::string *name) noexcept;
// The file a write to path replaces: trusted symbolic links followed as
// store() does, a dangling one to the file it would create. 0, or -1 with the
// reason in *why (a loop, a link someone else made).
int resolve_target(const char *path, std::string *target, std::string *why) noexcept;
// A new hard link "<target>.tmp.XXXXXX" to target (which keeps the old file
// when target is then replaced); 0, or -1 with errno set.
int link_beside(const std::string &target, std::string *name) noexcept;
// 0 when the file path names (trusted links followed) can be replaced by a
// rename: absent, or a regular file that is neither immutable nor append-only
// nor a file mounted over the name; -1 with the reason in *why otherwise.
int probe_replaceable(const char *path, std::string *why) noexcept;
// Reads a regular file of at most cap bytes by name, trusted links followed as
// store() does; 0, or -1 with the reason in *why and errno (ENOENT: absent).
int read_stored(const char *path, size_t cap, std::string *out, std::string *why) noexcept;
// The real path of path's folder joined with its last part (that part is not
// followed); path itself when the folder cannot be resolved.
std::string canonical_path(const std::string &path);
// "dir" of "dir/name"; "." without a slash.
std::string directory_of(const std::string &path);

// Test seam, not reachable through the exported interface: when set, called
// after every step of a write that changes the disk (a temporary created,
// written, synced; a rename), with a short description.
extern void (*g_store_step)(const char *step);

}  // namespace files
