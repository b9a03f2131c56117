// SPDX-License-Identifier: Apache-2.0
#include "base/file_set.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <new>
#include <set>

#include "base/platform/files.h"
#include "base/safe_file.h"

namespace files {

namespace {

// First line of a journal; the pairs "temporary\0target\0" follow.
constexpr std::string_view kJournalMagic = "lumivane-file-set 1\n";

void step(const char *what) {
    if (g_store_step) g_store_step(what);
}

std::string base_name(const std::string &path) {
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool exists_no_follow(const std::string &path) { return platform::exists_no_follow(path.c_str()); }

std::string journal_text(const std::vector<Staged> &staged) {
    std::string text(kJournalMagic);
    for (const Staged &s : staged) {
        text.append(s.temp).push_back('\0');
        text.append(s.target).push_back('\0');
    }
    return text;
}

struct Pair {
    std::string temp, target;
};

// A journal names a few small pairs; anything larger is not one of ours.
constexpr size_t kMaxJournal = 1u << 20;
// The largest old file the set keeps a copy of where hard links are refused.
constexpr size_t kMaxCopy = 16u << 20;

// The pairs of a journal; false with *why when it is not one of ours, is
// damaged, or names a target outside `allowed`. Only a temporary of its own
// target by name, beside it, is accepted, so a journal can never rename
// anything but such a temporary onto one of the files the caller stores.
bool parse_journal(std::string_view text, const std::set<std::string> &allowed, std::vector<Pair> *pairs,
                   std::string *why) {
    *why = "not a readable journal";
    if (text.substr(0, kJournalMagic.size()) != kJournalMagic) return false;
    text.remove_prefix(kJournalMagic.size());
    while (!text.empty()) {
        size_t a = text.find('\0');
        if (a == std::string_view::npos) return false;
        size_t b = text.find('\0', a + 1);
        if (b == std::string_view::npos) return false;
        Pair p{std::string(text.substr(0, a)), std::string(text.substr(a + 1, b - a - 1))};
        if (p.target.empty() || directory_of(p.temp) != directory_of(p.target) ||
            !is_temp_of(base_name(p.temp), base_name(p.target)))
            return false;
        if (allowed.count(canonical_path(p.target)) == 0) {
            *why = "names " + p.target + ", which is not one of the stored files";
            return false;
        }
        pairs->push_back(std::move(p));
        text.remove_prefix(b + 1);
    }
    return true;
}

void remove_journal(const std::string &journal) {
    platform::remove_file(journal.c_str());
    sync_directory(directory_of(journal));
}

// Keeps the file that staged's rename will replace: a hard link to it, or a
// copy where the file system has none. *kept is empty when nothing is there.
int keep_old(const Staged &staged, std::string *kept, std::string *why) {
    kept->clear();
    if (!exists_no_follow(staged.target)) return 0;
    if (link_beside(staged.target, kept) == 0) return 0;
    const int link_err = errno;
    if (link_err != EPERM && link_err != EOPNOTSUPP && link_err != EMLINK) {
        *why = strerror(link_err);
        return -1;
    }
    std::string old;
    if (platform::read_regular_file(staged.target.c_str(), kMaxCopy, false, &old, why) != 0) return -1;
    Staged copy;
    if (stage(staged.target.c_str(), old.data(), old.size(), kDefaultMode, &copy, why) != 0) return -1;
    *kept = copy.temp;
    return 0;
}

void remove_kept(std::vector<std::string> *kept) {
    for (std::string &k : *kept)
        if (!k.empty()) platform::remove_file(k.c_str());
    kept->clear();
}

// After the rename of staged[failed] failed: puts back what the renames
// before it replaced, so the old set stands byte for byte. When that cannot
// be done the journal and the remaining temporaries stay, and the next
// recovery completes the new set rather than leave a mix; *reason says so.
void roll_back(const std::string &journal, const std::vector<Staged> &staged, size_t failed,
               std::vector<std::string> *kept, const std::set<std::string> &dirs, std::string *reason) {
    bool restored = true;
    for (size_t j = 0; j < failed; ++j) {
        std::string &k = (*kept)[j];
        const bool ok = k.empty() ? platform::remove_file(staged[j].target.c_str()) == 0
                                  : platform::replace_file(k.c_str(), staged[j].target.c_str()) == 0;
        if (!ok) {
            restored = false;
        } else {
            k.clear();
        }
    }
    for (const std::string &d : dirs) sync_directory(d);
    if (!restored) {
        *reason += "; the files already replaced could not all be put back, so the next start completes the new set";
        return;
    }
    step("rolled back");
    for (size_t j = failed; j < staged.size(); ++j) discard(staged[j]);
    remove_journal(journal);
    remove_kept(kept);
}

int store_set_impl(const std::string &journal, const std::vector<SetEntry> &entries, std::string *failed_path,
                   std::string *reason) {
    std::vector<Staged> staged;
    std::vector<std::string> kept;
    staged.reserve(entries.size());
    auto give_up = [&](const std::string &path, const std::string &why) {
        for (const Staged &s : staged) discard(s);
        remove_kept(&kept);
        *failed_path = path;
        *reason = why;
        return -1;
    };
    std::string why;
    for (const SetEntry &e : entries) {
        Staged s;
        if (stage(e.path.c_str(), e.data.data(), e.data.size(), e.mode, &s, &why) != 0) return give_up(e.path, why);
        staged.push_back(std::move(s));
    }
    for (size_t i = 0; i < staged.size(); ++i) {
        std::string k;
        if (keep_old(staged[i], &k, &why) != 0) return give_up(entries[i].path, "cannot keep the old file: " + why);
        kept.push_back(std::move(k));
    }
    // The temporaries' names must be on disk before the journal that names them.
    std::set<std::string> dirs;
    for (const Staged &s : staged) dirs.insert(directory_of(s.target));
    for (const std::string &d : dirs) sync_directory(d);
    step("synced temporaries");

    const std::string text = journal_text(staged);
    if (store(journal.c_str(), text.data(), text.size(), 0600, &why) != 0) return give_up(journal, why);

    for (size_t i = 0; i < staged.size(); ++i) {
        if (commit(staged[i], &why) != 0) {
            *failed_path = entries[i].path;
            *reason = why;
            roll_back(journal, staged, i, &kept, dirs, reason);
            return -1;
        }
    }
    for (const std::string &d : dirs) sync_directory(d);
    step("synced renames");
    remove_journal(journal);
    step("journal removed");
    // Left behind by a crash here, these are temporaries the next recovery removes.
    remove_kept(&kept);
    return 0;
}

// The files recovery may rename onto: the given names, trusted links followed.
std::set<std::string> allowed_targets(const std::vector<std::string> &names) {
    std::set<std::string> allowed;
    for (const std::string &n : names) {
        std::string target, why;
        if (resolve_target(n.c_str(), &target, &why) == 0) allowed.insert(canonical_path(target));
    }
    return allowed;
}

void complete_interrupted(const std::string &journal, const std::vector<std::string> &names, Recovery *out) {
    std::string text, why;
    if (platform::read_regular_file(journal.c_str(), kMaxJournal, false, &text, &why) != 0) {
        // A FIFO or link in its place is left alone: nothing in it is ours to rename.
        if (errno != ENOENT) out->problem = journal + ": " + why;
        return;
    }
    std::vector<Pair> pairs;
    if (!parse_journal(text, allowed_targets(names), &pairs, &why)) {
        // Not a journal this code wrote: nothing in it can be trusted to rename.
        out->problem = journal + ": " + why + "; removed";
        platform::remove_file(journal.c_str());
        return;
    }
    std::set<std::string> dirs;
    for (const Pair &p : pairs) {
        if (!exists_no_follow(p.temp)) continue;  // renamed before the interruption
        if (platform::replace_file(p.temp.c_str(), p.target.c_str()) != 0) {
            out->problem = p.target + ": " + strerror(errno);
            return;
        }
        out->completed.push_back(p.target);
        dirs.insert(directory_of(p.target));
    }
    for (const std::string &d : dirs) sync_directory(d);
    remove_journal(journal);
}

void remove_stale(const std::string &journal, const std::vector<std::string> &names, Recovery *out) {
    // Directory -> base names whose temporaries live there.
    std::map<std::string, std::set<std::string>> wanted;
    auto want = [&](const std::string &path) {
        std::string target, why;
        if (resolve_target(path.c_str(), &target, &why) == 0) wanted[directory_of(target)].insert(base_name(target));
    };
    want(journal);
    for (const std::string &n : names) want(n);
    for (const auto &[dir, bases] : wanted) {
        std::vector<std::string> names;
        if (!platform::list_directory(dir.c_str(), &names)) continue;
        std::vector<std::string> stale;
        for (const std::string &name : names)
            for (const std::string &b : bases)
                if (is_temp_of(name, b)) {
                    stale.push_back(name);
                    break;
                }
        for (const std::string &name : stale) {
            std::string path = dir + "/" + name;
            if (platform::remove_file(path.c_str()) == 0) out->removed.push_back(path);
        }
    }
}

}  // namespace

int store_set(const std::string &journal, const std::vector<SetEntry> &entries, std::string *failed_path,
              std::string *reason) noexcept {
    try {
        return store_set_impl(journal, entries, failed_path, reason);
    } catch (const std::bad_alloc &) {
        *reason = strerror(ENOMEM);
        return -1;
    }
}

void recover_set(const std::string &journal, const std::vector<std::string> &names, Recovery *out) noexcept {
    try {
        complete_interrupted(journal, names, out);
        // A set that could not be completed still needs its temporaries.
        if (out->problem.empty() || !exists_no_follow(journal)) remove_stale(journal, names, out);
    } catch (const std::bad_alloc &) {
        out->problem = strerror(ENOMEM);
    }
}

int probe_directory(const std::string &beside, std::string *reason) noexcept {
    std::string name;
    int fd = create_temp_beside(beside, 0600, &name);
    if (fd < 0) {
        *reason = strerror(errno);
        return -1;
    }
    ::close(fd);
    platform::remove_file(name.c_str());
    return 0;
}

DirLock::DirLock(const std::string &dir) : lock_(dir.c_str()) {}

}  // namespace files
