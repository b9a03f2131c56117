// SPDX-License-Identifier: Apache-2.0
// The folder a web server serves the challenge answers from, reached from the
// web root down through folder descriptors (handles on Windows). The web
// root's owner is often another user (www-data) who may swap a folder for a
// link at any moment; this root process must not be steered by that. A link
// below the web root is followed only when root (Administrators or SYSTEM on
// Windows) or this process's user made it, as an administrator's
// ".well-known" -> shared folder link is; any other stops the walk.
#pragma once
#include <cstddef>
#include <string>
#include <vector>

namespace platform {

// Which file a name held when this process wrote it, so that withdrawal
// removes that file and nothing another user put there since.
struct FileIdentity {
    unsigned long long device = 0, index = 0;
    bool operator==(const FileIdentity &) const = default;
};

enum class AnswerOutcome {
    ok,
    refused,  // a link of another user, a FIFO, a device: *why is a whole message naming it
    failed,   // the system refused: *why is its reason
};

// "<name>.tmp." and six random letters or digits: where a file is written
// before it is renamed to name.
std::string answer_temp_name(const std::string &name);

class AnswerFolder {
public:
    AnswerFolder() = default;
    AnswerFolder(const AnswerFolder &) = delete;
    AnswerFolder &operator=(const AnswerFolder &) = delete;
    ~AnswerFolder();

    // Opens webroot, which must exist (a mistyped one is refused, not made),
    // then each of `below` in turn, creating a missing one readable by the
    // web server.
    AnswerOutcome open(const std::string &webroot, const std::vector<std::string> &below, std::string *why);
    // "<webroot>/<below...>", as messages name the folder.
    const std::string &path() const { return path_; }

    // Writes data as the file `name` of this folder: a new temporary file
    // (exclusive, never through a link), synced, then renamed over name. A
    // FIFO or device at name is never written, a link another user made
    // there stops it; a link of root or this user is replaced, not followed.
    // The written file's identity goes to *id.
    AnswerOutcome write(const std::string &name, const std::string &data, FileIdentity *id, std::string *why);

    // Removes name when it is still the regular file `id` wrote; false with
    // the reason otherwise (gone, or replaced by someone since).
    bool remove(const std::string &name, const FileIdentity &id, std::string *why);

private:
    long long handle_ = -1;        // a descriptor on POSIX, a HANDLE on Windows
    std::vector<long long> held_;  // Windows: the folders above it, held so that none is renamed
    std::string path_;
};

}  // namespace platform
