// SPDX-License-Identifier: Apache-2.0
// The six certificate files stored as one set: a crash at any step of a
// store leaves, once the next run has recovered, the whole old set or the
// whole new set; stale temporaries go and nothing else is touched.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#ifdef _WIN32
#include <memory>
#include <thread>

#include "base/platform/files.h"
#include "base/platform/windows/win.h"
#include "support/windows/self_child.h"
#else
#include <linux/fs.h>
#include <sched.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/wait.h>
#endif

#include <cstring>
#include <fstream>
#include <functional>
#include <set>
#include <string>

#include "base/safe_file.h"
#include "core/cert_store.h"
#include "core/core.h"
#include "core/crypto.h"
#include "core/keys.h"
#include "support/cert_set.h"
#include "support/file_access.h"
#include "support/log_capture.h"
#include "support/process.h"

using namespace testsupport;

namespace {

void put(const std::string &path, const std::string &text) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

#ifdef _WIN32
// Storage on Windows is plain files: Wine's CreateSymbolicLinkW reports
// success and makes no link, and the Windows writer replaces a link itself.
constexpr bool kLinks = false;
#else
constexpr bool kLinks = true;

bool is_link(const std::string &path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}
#endif

// Files a store must never touch, with their contents: look-alikes of the
// temporaries that do not follow their exact pattern, and others' files.
const std::vector<std::pair<std::string, std::string>> kBystanders = {
    {"account.key", "ACCOUNT KEY\n"},
    {"notes.txt", "the administrator's\n"},
    {"fullchain.pem.bak", "a backup\n"},
    {"privkey.pem.tmp.abc", "too short a suffix\n"},
    {"privkey.pem.tmp.ab-cd!", "not letters and digits\n"},
    {"site.key.tmp.abcdef", "a temporary of someone else's file\n"},
    {"xprivkey.pem.tmp.abcdef", "another file's temporary\n"},
};

int g_kill_at = 0, g_steps = 0;
#ifdef _WIN32
constexpr unsigned kKilled = 9;
void kill_at_step(const char *) {
    if (++g_steps == g_kill_at) testsupport::end_process_now(kKilled);
}
#else
void kill_at_step(const char *) {
    if (++g_steps == g_kill_at) raise(SIGKILL);
}
#endif
void count_step(const char *) { ++g_steps; }

#ifdef _WIN32
// The child's side on Windows, where a second process is this program run
// again: "k\nstorage\nfolder" stores the set the parent left in folder,
// ended by the system after step k (k 0: not ended), after it has said so
// with a file "started" in folder.
int store_in_child(const std::string &arg) {
    const size_t a = arg.find('\n'), b = arg.find('\n', a + 1);
    if (b == std::string::npos) return 101;
    const std::string store = arg.substr(a + 1, b - a - 1), folder = arg.substr(b + 1);
    const std::string chain = read_file(folder + "/new-chain"), key = read_file(folder + "/new-key");
    if (chain.empty() || key.empty()) return 102;
    memset(&g, 0, sizeof g);
    set_field(g.storage_dir, store);
    g_steps = 0;
    g_kill_at = std::stoi(arg.substr(0, a));
    if (g_kill_at > 0) files::g_store_step = kill_at_step;
    put(folder + "/started", "");
    return store_certificate_set(chain, key) == 0 ? 0 : 1;
}
const testsupport::ChildJob kStoreInChild("store", store_in_child);
#endif

// Storage below dir: plain files, or fullchain.pem and privkey.pem as links
// into a directory beside it (as an administrator may have set up).
struct Layout {
    const char *name;
    bool linked;
};

class CertStore : public ::testing::Test {
protected:
    void SetUp() override {
        old_set_ = make_cert_set();
        new_set_ = make_cert_set();
        ASSERT_FALSE(old_set_.chain.empty() || new_set_.chain.empty());
        store_ = root_.file("store");
        other_ = root_.file("elsewhere");
        ASSERT_EQ(mkdir(store_.c_str(), 0700), 0);
        ASSERT_EQ(mkdir(other_.c_str(), 0700), 0);
#ifdef _WIN32
        put(root_.file("new-chain"), new_set_.chain);
        put(root_.file("new-key"), new_set_.key);
#endif
        memset(&g, 0, sizeof g);
        set_field(g.storage_dir, store_);
        g_err[0] = g_path_fullchain[0] = g_path_key[0] = '\0';
    }
    void TearDown() override { files::g_store_step = nullptr; }

    void lay_out(bool linked) {
#ifdef _WIN32
        ASSERT_FALSE(linked);
#endif
        for (const std::string &d : {store_, other_})
            for (const std::string &e : dir_entries(d)) unlink((d + "/" + e).c_str());
        write_set(store_, old_set_);
        for (const auto &[name, text] : kBystanders) put(store_ + "/" + name, text);
#ifndef _WIN32
        if (linked) {
            for (const char *n : {"fullchain.pem", "privkey.pem"}) {
                std::string there = other_ + "/site-" + n;
                ASSERT_EQ(rename((store_ + "/" + n).c_str(), there.c_str()), 0);
                ASSERT_EQ(symlink(there.c_str(), (store_ + "/" + n).c_str()), 0);
            }
        }
#endif
    }

    // Everything in the storage directory and beside the link targets is
    // what it should be: one whole set, the bystanders, nothing more.
    void expect_clean(const char *set, bool linked) {
        EXPECT_EQ(which_set(store_, old_set_, new_set_), set);
        EXPECT_EQ(pair_problem(store_), "");
        std::set<std::string> want;
        for (const std::string &n : stored_names()) want.insert(n);
        for (const auto &[name, text] : kBystanders) {
            want.insert(name);
            EXPECT_EQ(read_file(store_ + "/" + name), text) << name;
        }
        EXPECT_EQ(dir_entries(store_), want);
#ifndef _WIN32
        if (linked) {
            EXPECT_TRUE(is_link(store_ + "/fullchain.pem"));
            EXPECT_TRUE(is_link(store_ + "/privkey.pem"));
            EXPECT_EQ(dir_entries(other_), (std::set<std::string>{"site-fullchain.pem", "site-privkey.pem"}));
        }
#else
        EXPECT_FALSE(linked);
        EXPECT_TRUE(dir_entries(other_).empty());
#endif
    }

    CertSet old_set_, new_set_;
    TempDir root_;
    std::string store_, other_;
};

TEST_F(CertStore, StoresTheWholeSetAndRecordsThePaths) {
    for (Layout layout : {Layout{"plain", false}, Layout{"linked", true}}) {
        if (layout.linked && !kLinks) continue;
        SCOPED_TRACE(layout.name);
        lay_out(layout.linked);
        LogCapture log;
        ASSERT_EQ(store_certificate_set(new_set_.chain, new_set_.key), 0) << g_err;
        expect_clean("new", layout.linked);
        EXPECT_EQ(std::string(g_path_fullchain), store_ + "/fullchain.pem");
        EXPECT_EQ(std::string(g_path_key), store_ + "/privkey.pem");
        EXPECT_EQ(log.messages(), (std::vector<std::string>{"saved " + store_ + "/fullchain.pem",
                                                            "saved " + store_ + "/cert.pem",
                                                            "saved " + store_ + "/chain.pem",
                                                            "saved " + store_ + "/privkey.pem"}));
    }
}

// A child process stores the new set and is killed with SIGKILL after step k
// of the store, for every k; the parent looks at the directory as the crash
// left it, then runs the next run's recovery and looks again.
TEST_F(CertStore, KilledAtEveryStepLeavesOneWholeSet) {
    // How many steps a store takes.
    lay_out(false);
    g_steps = 0;
    files::g_store_step = count_step;
    ASSERT_EQ(store_certificate_set(new_set_.chain, new_set_.key), 0) << g_err;
    files::g_store_step = nullptr;
    const int steps = g_steps;
    // Three steps per temporary (created, written, synced), as many for the
    // journal, a rename per file, the syncs and the journal's removal.
    ASSERT_GE(steps, 6 * 4 + 4);

    for (Layout layout : {Layout{"plain", false}, Layout{"linked", true}}) {
        if (layout.linked && !kLinks) continue;
        bool journal_seen = false;
        for (int k = 1; k <= steps; ++k) {
            SCOPED_TRACE(std::string(layout.name) + ", killed after step " + std::to_string(k));
            lay_out(layout.linked);
#ifdef _WIN32
            testsupport::SelfChild child("store", std::to_string(k) + "\n" + store_ + "\n" + root_.path());
            ASSERT_TRUE(child.started());
            ASSERT_EQ(child.wait(), (int)kKilled);
#else
            pid_t pid = fork();
            ASSERT_GE(pid, 0);
            if (pid == 0) {
                g_steps = 0;
                g_kill_at = k;
                files::g_store_step = kill_at_step;
                store_certificate_set(new_set_.chain, new_set_.key);
                _exit(3);  // not reached when the kill came
            }
            int status = 0;
            ASSERT_EQ(waitpid(pid, &status, 0), pid);
            ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "status " << status;
#endif

            // As the crash left it: the old set until the journal is there;
            // after it the set may be part renamed, and the journal says so.
            const bool journal = dir_entries(store_).count(".lumivane-store.journal") == 1;
            const std::string before = which_set(store_, old_set_, new_set_);
            if (!journal) {
                EXPECT_EQ(before, journal_seen ? "new" : "old");
            }
            journal_seen |= journal;

            LogCapture log;
            storage_recover(store_.c_str());
            expect_clean(journal_seen ? "new" : "old", layout.linked);
            if (before != "old" && before != "new") {
                bool told = false;
                for (const std::string &m : log.messages())
                    told |= m.rfind("storage: completed the interrupted update of ", 0) == 0;
                EXPECT_TRUE(told) << "a part-renamed set is completed without a word";
            }
        }
        EXPECT_TRUE(journal_seen);
    }
}

// Temporaries an interrupted run left (some with a private key in them) are
// removed at the next start; acme_init does it before the CA is asked.
TEST_F(CertStore, StaleTemporariesAreRemovedAtInit) {
    lay_out(kLinks);
    std::vector<std::string> stale = {
        store_ + "/cert.pem.tmp.Ab12Cd",      store_ + "/private.key.tmp.zzzzzz",
        store_ + "/account.key.tmp.A1b2C3",   store_ + "/.lumivane-store.journal.tmp.q9Q9q9",
    };
    if (kLinks) stale.push_back(other_ + "/site-privkey.pem.tmp.x0X0x0");
    for (const std::string &s : stale) put(s, old_set_.key.substr(0, 40));
    LogCapture log;
    const std::string config = "{\"directory_url\":\"https://127.0.0.1:" + std::to_string(free_port()) +
                               "/dir\",\"storage_dir\":\"" + store_ + "\"}";
    EXPECT_EQ(acme_init(config.c_str()), -1) << "no CA is there";
    EXPECT_EQ(std::string(acme_last_error()).rfind("connect 127.0.0.1:", 0), 0u) << acme_last_error();
    expect_clean("old", kLinks);
    std::set<std::string> told;
    for (const LogLine &l : log.lines())
        if (l.tag == "INFO" && l.message.rfind("storage: removed ", 0) == 0) told.insert(l.message);
    std::set<std::string> want;
    for (const std::string &s : stale) want.insert("storage: removed " + s + " left by an interrupted run");
    EXPECT_EQ(told, want);
}

// A journal not written by this code renames nothing: neither a damaged one
// nor one naming a temporary beside a file that is not one of the stored
// names, in the storage directory or in a folder beside it.
TEST_F(CertStore, ForeignJournalRenamesNothing) {
    lay_out(false);
    const std::string notes = store_ + "/notes.txt", sibling = other_ + "/fullchain.pem";
    struct Case {
        const char *name;
        std::string victim, text;
    } cases[] = {
        {"damaged", notes, "garbage"},
        {"a temporary of another file in the folder", notes,
         std::string("lumivane-file-set 1\n") + notes + ".tmp.abcdef" + '\0' + store_ + "/fullchain.pem" + '\0'},
        {"the same name in a sibling folder", sibling,
         std::string("lumivane-file-set 1\n") + sibling + ".tmp.abcdef" + '\0' + sibling + '\0'},
        {"a way out of the folder", sibling,
         std::string("lumivane-file-set 1\n") + store_ + "/../elsewhere/fullchain.pem.tmp.abcdef" + '\0' + store_ +
             "/../elsewhere/fullchain.pem" + '\0'},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        put(c.victim, "the administrator's\n");
        put(c.victim + ".tmp.abcdef", "replacement");
        put(store_ + "/.lumivane-store.journal", c.text);
        LogCapture log;
        storage_recover(store_.c_str());
        EXPECT_EQ(read_file(c.victim), "the administrator's\n");
        EXPECT_EQ(which_set(store_, old_set_, new_set_), "old");
        EXPECT_EQ(dir_entries(store_).count(".lumivane-store.journal"), 0u);
        ASSERT_FALSE(log.lines().empty());
        EXPECT_EQ(log.lines().back().tag, "WARN");
        unlink((c.victim + ".tmp.abcdef").c_str());
    }
    unlink(sibling.c_str());
}

// A rename that fails part-way through the set (here: a directory put in
// place of the next file) puts back every file already replaced, so the old
// set stands byte for byte and no temporary or journal is left.
int g_renames = 0, g_sabotage_after = 0;
std::string g_sabotaged, g_saved;
void sabotage_next_rename(const char *step) {
    if (strcmp(step, "renamed") != 0 || ++g_renames != g_sabotage_after) return;
    if (rename(g_sabotaged.c_str(), g_saved.c_str()) != 0 || mkdir(g_sabotaged.c_str(), 0700) != 0) abort();
}

TEST_F(CertStore, FailedRenamePutsBackTheOldSet) {
    for (Layout layout : {Layout{"plain", false}, Layout{"linked", true}}) {
        if (layout.linked && !kLinks) continue;
        for (int k = 1; k < (int)stored_names().size(); ++k) {
            const std::string name = stored_names()[k];
            SCOPED_TRACE(std::string(layout.name) + ", the rename of " + name + " fails");
            lay_out(layout.linked);
            const bool elsewhere = layout.linked && (name == "fullchain.pem" || name == "privkey.pem");
            g_sabotaged = elsewhere ? other_ + "/site-" + name : store_ + "/" + name;
            g_saved = root_.file("saved");
            g_renames = 0;
            g_sabotage_after = k + 1;  // the journal's own rename comes first
            files::g_store_step = sabotage_next_rename;
            LogCapture log;
            const int rc = store_certificate_set(new_set_.chain, new_set_.key);
            files::g_store_step = nullptr;
            EXPECT_EQ(rc, -1);
            EXPECT_EQ(std::string(g_err).rfind("cannot write " + store_ + "/" + name + ": ", 0), 0u) << g_err;
            ASSERT_EQ(rmdir(g_sabotaged.c_str()), 0);
            ASSERT_EQ(rename(g_saved.c_str(), g_sabotaged.c_str()), 0);
            expect_clean("old", layout.linked);
        }
    }
}

#ifndef _WIN32
// Runs fn in a child with a time limit; its exit code, or -1 when it hung or crashed.
int bounded(const std::function<int()> &fn) {
    pid_t pid = fork();
    if (pid < 0) return -1;
    if (pid == 0) {
        alarm(10);
        _exit(fn());
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Sets or clears inode flags; false when this file system or user cannot.
bool set_inode_flags(const std::string &path, int flags) {
    int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return false;
    int now = 0;
    bool ok = ioctl(fd, FS_IOC_GETFLAGS, &now) == 0;
    now = flags ? (now | flags) : (now & ~(FS_IMMUTABLE_FL | FS_APPEND_FL));
    ok = ok && ioctl(fd, FS_IOC_SETFLAGS, &now) == 0;
    close(fd);
    return ok;
}

// A stored name a rename cannot replace is found when the directory is
// checked, before anything is asked of the CA, and a store that goes ahead
// anyway leaves the old set as it was.
TEST_F(CertStore, UnreplaceableNamesAreFoundBeforeTheCa) {
    struct Case {
        const char *name;
        const char *file;
        const char *reason;  // what the message says after the path
        std::function<bool(const std::string &path, std::string *skip)> make;
        bool in_namespace;  // the check runs in a child with its own mount namespace
    };
    auto flag = [](int f) {
        return [f](const std::string &path, std::string *skip) {
            if (set_inode_flags(path, f)) return true;
            *skip = "this user or file system cannot set inode flags (chattr needs root and ext4 or alike)";
            return false;
        };
    };
    const Case cases[] = {
        {"a FIFO", "chain.pem", "not a regular file",
         [](const std::string &path, std::string *) { return unlink(path.c_str()) == 0 && mkfifo(path.c_str(), 0600) == 0; },
         false},
        {"a FIFO journal", ".lumivane-store.journal", "not a regular file",
         [](const std::string &path, std::string *) { return mkfifo(path.c_str(), 0600) == 0; }, false},
        {"immutable", "privkey.pem", "immutable or append-only (file attributes); it cannot be replaced",
         flag(FS_IMMUTABLE_FL), false},
        {"append-only", "cert.pem", "immutable or append-only (file attributes); it cannot be replaced",
         flag(FS_APPEND_FL), false},
        {"a file bind-mounted over it", "private.key", "a file mounted over this name; it cannot be replaced",
         [this](const std::string &path, std::string *skip) {
             const std::string volume = root_.file("volume");
             put(volume, read_file(path));
             if (unshare(CLONE_NEWNS) == 0 && mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
                 mount(volume.c_str(), path.c_str(), nullptr, MS_BIND, nullptr) == 0)
                 return true;
             *skip = std::string("no mount namespace here (needs root): ") + strerror(errno);
             return false;
         },
         true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        lay_out(false);
        const std::string path = store_ + "/" + c.file;
        const std::string want = "cannot write " + path + ": " + c.reason;
        // 0: as expected; 1: the check passed; 2: another message; 3: the old set changed; 77: skipped
        auto check = [&](std::string *skip) {
            if (!c.make(path, skip)) return 77;
            g_err[0] = '\0';
            if (storage_check(store_.c_str()) == 0) return 1;
            if (want != g_err) {
                fprintf(stderr, "message: %s\n", g_err);
                return 2;
            }
            if (store_certificate_set(new_set_.chain, new_set_.key) != -1) return 3;
            for (const auto &[name, text] : old_set_.files())
                if (name != c.file && read_file(store_ + "/" + name) != text) return 3;
            return 0;
        };
        std::string skip;
        int rc = c.in_namespace ? bounded([&] {
            std::string why;
            int r = check(&why);
            if (r == 77) fprintf(stderr, "skipped: %s\n", why.c_str());
            return r;
        })
                                : check(&skip);
        set_inode_flags(path, 0);
        if (rc == 77) {
            if (!skip.empty()) fprintf(stderr, "%s skipped: %s\n", c.name, skip.c_str());
            continue;
        }
        EXPECT_EQ(rc, 0) << "1: the check passed; 2: another message than \"" << want << "\"; 3: the old set changed";
    }
}

// A FIFO in place of the journal or of account.key is refused at once with
// a WARN line: neither recovery nor loading the key waits for a writer.
TEST_F(CertStore, FifosInPlaceOfStoredFilesDoNotHang) {
    lay_out(false);
    const std::string journal = store_ + "/.lumivane-store.journal", key = store_ + "/account.key";
    unlink(key.c_str());
    ASSERT_EQ(mkfifo(journal.c_str(), 0600), 0);
    ASSERT_EQ(mkfifo(key.c_str(), 0600), 0);
    auto warned = [](const LogCapture &log, const std::string &text) {
        for (const LogLine &l : log.lines())
            if (l.tag == "WARN" && l.message.find(text) != std::string::npos) return true;
        return false;
    };
    EXPECT_EQ(bounded([&] {
                  LogCapture log;
                  storage_recover(store_.c_str());
                  return warned(log, journal + ": not a regular file") ? 0 : 1;
              }),
              0);
    EXPECT_EQ(bounded([&] {
                  LogCapture log;
                  if (seed_global_drbg() != 0 || load_or_create_account_key(key.c_str()) != 0) return 2;
                  return warned(log, "init: cannot read " + key + " (not a regular file)") ? 0 : 1;
              }),
              0);
    struct stat st;
    for (const std::string &p : {journal, key}) {
        ASSERT_EQ(lstat(p.c_str(), &st), 0);
        EXPECT_TRUE(S_ISFIFO(st.st_mode)) << p;
    }
    EXPECT_EQ(which_set(store_, old_set_, new_set_), "old");
}

// A storage directory others can write to (they could plant links or FIFOs
// at the stored names) is refused before the CA is asked.
TEST_F(CertStore, StorageOthersCanWriteIsRefused) {
    struct Case {
        const char *name;
        mode_t mode;
        uid_t owner;
        std::string reason;
    } cases[] = {
        {"group-writable", 0770, 0, " can be written by other users than its owner (mode 0770)"},
        {"world-writable and sticky", 01777, 0, " can be written by other users than its owner (mode 1777)"},
        {"another user's", 0700, 65534, " belongs to user 65534, neither root nor the user running this (0)"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        if (c.owner != geteuid() && geteuid() != 0) continue;  // only root can hand a folder to another user
        ASSERT_EQ(chmod(store_.c_str(), c.mode), 0);
        ASSERT_EQ(chown(store_.c_str(), c.owner, (gid_t)-1), 0);
        EXPECT_EQ(storage_check(store_.c_str()), -1);
        EXPECT_EQ(std::string(g_err), "cannot use storage directory " + store_ + ": " + store_ + c.reason +
                                          " \xE2\x80\x94 keys are kept only where no other user can change them");
        ASSERT_EQ(chown(store_.c_str(), geteuid(), (gid_t)-1), 0);
        ASSERT_EQ(chmod(store_.c_str(), 0700), 0);
    }
    EXPECT_EQ(storage_check(store_.c_str()), 0) << g_err;
}
#endif

// Two processes storing into one directory take turns: while another holds
// the directory, a store waits (its tidying would otherwise remove the
// other's temporaries), and it goes ahead once the other is done.
TEST_F(CertStore, StoresIntoOneDirectoryTakeTurns) {
    lay_out(false);
#ifdef _WIN32
    // Held the way the library holds it; the other store runs in a child.
    auto held = std::make_unique<platform::DirectoryLock>(store_.c_str());
    const std::set<std::string> held_before = dir_entries(store_);  // the lock's file among them
    testsupport::SelfChild child("store", "0\n" + store_ + "\n" + root_.path());
    ASSERT_TRUE(child.started());
    const std::string started = root_.file("started");
    for (int i = 0; i < 600 && !platform::exists_no_follow(started.c_str()); ++i) Sleep(50);
    ASSERT_TRUE(platform::exists_no_follow(started.c_str())) << "the child did not start";
    Sleep(300);
    EXPECT_EQ(which_set(store_, old_set_, new_set_), "old") << "stored while the directory was held";
    EXPECT_EQ(dir_entries(store_), held_before) << "a temporary was made while the directory was held";
    held.reset();
    EXPECT_EQ(child.wait(), 0);
#else
    const std::set<std::string> before = dir_entries(store_);
    int dir_fd = open(store_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(dir_fd, 0);
    ASSERT_EQ(flock(dir_fd, LOCK_EX), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) _exit(store_certificate_set(new_set_.chain, new_set_.key) == 0 ? 0 : 1);
    usleep(300 * 1000);
    EXPECT_EQ(which_set(store_, old_set_, new_set_), "old") << "stored while the directory was held";
    EXPECT_EQ(dir_entries(store_), before) << "a temporary was made while the directory was held";
    flock(dir_fd, LOCK_UN);
    close(dir_fd);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
#endif
    expect_clean("new", false);
}

#ifdef _WIN32
// Windows refuses to replace a file another process has open (a web server,
// a backup, a virus scanner reading it). A reader that lets go soon is waited
// for, whether it opened the file before the store or after the journal; one
// that holds on fails the store before anything is renamed, so a new chain
// never stands beside an old key.
HANDLE g_reader = INVALID_HANDLE_VALUE;
std::wstring g_held;

HANDLE open_reader(const std::wstring &path) {
    return CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
}

TEST_F(CertStore, WaitsForAReaderThatLetsGo) {
    struct Case {
        const char *name;
        bool after_journal;
    } cases[] = {{"open before the store", false}, {"opened after the temporaries", true}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        lay_out(false);
        ASSERT_TRUE(platform::win::widen((store_ + "/privkey.pem").c_str(), &g_held));
        std::thread letting_go;
        bool opened = false;
        auto hold = [&letting_go, &opened] {
            g_reader = open_reader(g_held);
            opened = g_reader != INVALID_HANDLE_VALUE;
            letting_go = std::thread([] {
                Sleep(400);
                CloseHandle(g_reader);
            });
        };
        if (c.after_journal) {
            static std::function<void()> at_step;
            at_step = hold;
            files::g_store_step = [](const char *step) {
                if (strcmp(step, "synced temporaries") == 0) at_step();
            };
        } else {
            hold();
        }
        const int rc = store_certificate_set(new_set_.chain, new_set_.key);
        files::g_store_step = nullptr;
        if (letting_go.joinable()) letting_go.join();
        g_reader = INVALID_HANDLE_VALUE;
        ASSERT_TRUE(opened) << "the reader did not open privkey.pem";
        ASSERT_EQ(rc, 0) << g_err;
        expect_clean("new", false);
    }
}

TEST_F(CertStore, AReaderThatHoldsOnFailsTheStoreBeforeAnyRename) {
    lay_out(false);
    std::wstring key;
    ASSERT_TRUE(platform::win::widen((store_ + "/privkey.pem").c_str(), &key));
    HANDLE reader = open_reader(key);
    ASSERT_NE(reader, INVALID_HANDLE_VALUE);
    const int rc = store_certificate_set(new_set_.chain, new_set_.key);
    const std::string err = g_err;
    CloseHandle(reader);
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(err.rfind("cannot write " + store_ + "/privkey.pem: ", 0), 0u) << err;
    expect_clean("old", false);
}
#endif

}  // namespace
