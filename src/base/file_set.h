// SPDX-License-Identifier: Apache-2.0
// Several files that change together: either every one of them is replaced
// or none, also across a crash. All new contents are first written to synced
// temporaries; a journal naming them then marks the set as complete, the
// renames follow, and the journal goes last. A run interrupted before the
// journal leaves only temporaries (removed by the next recovery, the old set
// stands); one interrupted after it is completed by the next recovery.
#pragma once
#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

#include "base/platform/files.h"

namespace files {

struct SetEntry {
    std::string path;
    std::string_view data;
    mode_t mode;  // as for store(): kDefaultMode or an explicit mode
};

// Replaces every entry's file (trusted links followed, as store() does). 0
// when all are replaced. -1 with *failed_path (the entry's path, or the
// journal's) and *reason otherwise: before the journal nothing has changed;
// a rename that fails after it puts back the files already replaced (from
// hard links, or copies where the file system has none, taken before the
// first rename), so the old set stands; only when that too fails does the
// journal stay, for recover_set to complete the new set, and *reason says so.
int store_set(const std::string &journal, const std::vector<SetEntry> &entries, std::string *failed_path,
              std::string *reason) noexcept;

struct Recovery {
    std::vector<std::string> completed;  // files an interrupted set replaced now
    std::vector<std::string> removed;    // stale temporaries removed
    std::string problem;                 // why an interrupted set could not be completed
};

// Completes a set whose journal is there, then removes the temporaries of the
// given files (and of the journal) left by an interrupted write: only names of
// the form "<file>.tmp.XXXXXX" beside each file (beside the file a link names),
// nothing else. The journal is read only as a regular file of bounded size,
// and it may rename only onto the given files: one that names anything else
// is removed unused. A set that cannot be completed keeps its journal and its
// temporaries for the next try.
void recover_set(const std::string &journal, const std::vector<std::string> &files, Recovery *out) noexcept;

// 0 when a new file can be created in dir (a temporary of `beside`, removed
// at once); -1 with the system's reason otherwise.
int probe_directory(const std::string &beside, std::string *reason) noexcept;

// Holds an exclusive advisory lock on a directory while it lives, so that two
// processes storing into one directory take turns (one's tidying must not
// remove the other's temporaries). Best effort: it waits at most 10 seconds
// for a holder, and a file system without locks is used unlocked.
class DirLock {
public:
    explicit DirLock(const std::string &dir);

private:
    platform::DirectoryLock lock_;
};

}  // namespace files
