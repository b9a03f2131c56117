#include "base/platform/files.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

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

}  // namespace platform
