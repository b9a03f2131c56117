#include "base/file_set.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <new>
#include <set>

#include "base/fd.h"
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
        if (s.direct) continue;
        text.append(s.temp).push_back('\0');
        text.append(s.target).push_back('\0');
    }
    return text;
}

struct Pair {
    std::string temp, target;
};

// The pairs of a journal; false when it is not one of ours or is damaged.
// Only a temporary of its own target by name is accepted, so a journal can
// never rename anything but such a temporary.
bool parse_journal(std::string_view text, std::vector<Pair> *pairs) {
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
        pairs->push_back(std::move(p));
        text.remove_prefix(b + 1);
    }
    return true;
}

// Reads a whole small file; false when it cannot be read (absent included).
bool read_small(const std::string &path, std::string *out, int *err) {
    base::UniqueFd fd(platform::open_no_follow(path.c_str()));
    if (fd.get() < 0) {
        *err = errno;
        return false;
    }
    char buf[4096];
    for (;;) {
        ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            *err = errno;
            return false;
        }
        if (n == 0) return true;
        out->append(buf, (size_t)n);
        if (out->size() > (1u << 20)) {
            *err = EFBIG;
            return false;
        }
    }
}

void remove_journal(const std::string &journal) {
    platform::remove_file(journal.c_str());
    sync_directory(directory_of(journal));
}

int store_set_impl(const std::string &journal, const std::vector<SetEntry> &entries, std::string *failed_path,
                   std::string *reason) {
    std::vector<Staged> staged;
    staged.reserve(entries.size());
    auto give_up = [&](const std::string &path, const std::string &why) {
        for (const Staged &s : staged) discard(s);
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
    // The temporaries' names must be on disk before the journal that names them.
    std::set<std::string> dirs;
    for (const Staged &s : staged)
        if (!s.direct) dirs.insert(directory_of(s.target));
    for (const std::string &d : dirs) sync_directory(d);
    step("synced temporaries");

    const std::string text = journal_text(staged);
    if (store(journal.c_str(), text.data(), text.size(), 0600, &why) != 0) return give_up(journal, why);

    for (size_t i = 0; i < staged.size(); ++i) {
        if (commit(staged[i], &why) != 0) {
            // The journal stays: the next recovery completes the set.
            *failed_path = entries[i].path;
            *reason = why;
            return -1;
        }
    }
    for (const std::string &d : dirs) sync_directory(d);
    step("synced renames");
    remove_journal(journal);
    step("journal removed");
    return 0;
}

void complete_interrupted(const std::string &journal, Recovery *out) {
    std::string text;
    int err = 0;
    if (!read_small(journal, &text, &err)) {
        if (err != ENOENT) out->problem = journal + ": " + strerror(err);
        return;
    }
    std::vector<Pair> pairs;
    if (!parse_journal(text, &pairs)) {
        // Not a journal this code wrote: nothing in it can be trusted to rename.
        out->problem = journal + ": not a readable journal; removed";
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
        std::string target = resolved_target(path.c_str());
        if (!target.empty()) wanted[directory_of(target)].insert(base_name(target));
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
        complete_interrupted(journal, out);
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
