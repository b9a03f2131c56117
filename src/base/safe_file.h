// The one safe file writer: every stored file (keys, certificates, token
// files, web.config) goes through it, so a failed write never leaves a
// half-written file in place of a good one.
#pragma once
#include <sys/types.h>

#include <cstddef>
#include <string>

namespace files {

// For files nobody needs to keep private (certificates): what an ordinary
// create would give, 0666 less the umask for a new file and the older file's
// permissions when one is replaced.
inline constexpr mode_t kDefaultMode = static_cast<mode_t>(-1);

// Writes len bytes to path with permissions `mode` (or kDefaultMode). A
// missing path or a regular file is replaced atomically: temporary file in the
// same directory, written, synced, closed, then renamed over the target. An
// existing path that is not a regular file (FIFO, device) is written directly
// and never removed or renamed over; a symbolic link stays a link and the file
// it names is replaced, or created when not there yet (a loop of links fails).
// Returns 0, or -1 with the system's reason in *error.
int store(const char *path, const void *data, size_t len, mode_t mode, std::string *error) noexcept;

}  // namespace files
