// SPDX-License-Identifier: Apache-2.0
// A storage directory on a full disk: a tiny tmpfs mounted in this test's own
// mount namespace (tests/e2e/run-isolated). Whichever file the disk runs out
// at, the old set stays whole and matching, the error names the file and the
// system's reason, and no temporary is left.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <set>
#include <string>

#include "core/cert_store.h"
#include "core/core.h"
#include "support/cert_set.h"
#include "support/command.h"
#include "support/fake_ca.h"
#include "support/log_capture.h"
#include "support/process.h"
#include "support/json_doc.h"

using namespace testsupport;

namespace {

constexpr size_t kPage = 4096;

// Fills the file system with one file; returns its size (what was free).
off_t fill(const std::string &path) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0) return -1;
    char block[kPage];
    memset(block, 'f', sizeof block);
    off_t size = 0;
    for (int i = 0; i < 100000; ++i) {  // bounded: the file system is tiny
        ssize_t n = write(fd, block, sizeof block);
        if (n <= 0) break;
        size += n;
    }
    close(fd);
    return size;
}

class DiskFull : public ::testing::Test {
protected:
    void SetUp() override {
        mnt_ = root_.file("small");
        ASSERT_EQ(mkdir(mnt_.c_str(), 0700), 0);
        ASSERT_EQ(mount("tmpfs", mnt_.c_str(), "tmpfs", 0, "size=256k,mode=0700"), 0)
            << strerror(errno) << " (run this test through tests/e2e/run-isolated)";
        store_ = mnt_ + "/store";
        ASSERT_EQ(mkdir(store_.c_str(), 0700), 0);
        memset(&g, 0, sizeof g);
        set_field(g.storage_dir, store_);
    }
    void TearDown() override { umount2(mnt_.c_str(), MNT_DETACH); }

    TempDir root_;
    std::string mnt_, store_;
};

TEST_F(DiskFull, OldSetStaysWholeWhereverTheDiskRunsOut) {
    const CertSet old_set = make_cert_set(), new_set = make_cert_set();
    ASSERT_FALSE(old_set.chain.empty() || new_set.chain.empty());
    const std::string filler = mnt_ + "/filler";
    std::set<std::string> failed_at;
    bool stored = false;
    // Each file of a set takes one page here: with n pages free the store
    // runs out at its n-th new file, until enough are free.
    for (size_t free_pages = 0; free_pages <= 10 && !stored; ++free_pages) {
        SCOPED_TRACE(std::to_string(free_pages) + " pages free");
        unlink(filler.c_str());
        write_set(store_, old_set);
        off_t room = fill(filler);
        ASSERT_GT(room, 0);
        ASSERT_EQ(truncate(filler.c_str(), room - (off_t)(free_pages * kPage)), 0);

        g_err[0] = '\0';
        if (store_certificate_set(new_set.chain, new_set.key) == 0) {
            stored = true;
            EXPECT_EQ(which_set(store_, old_set, new_set), "new");
        } else {
            const std::string err = g_err;
            const std::string prefix = "cannot write " + store_ + "/", suffix = ": No space left on device";
            ASSERT_EQ(err.rfind(prefix, 0), 0u) << err;
            ASSERT_GT(err.size(), prefix.size() + suffix.size()) << err;
            EXPECT_EQ(err.substr(err.size() - suffix.size()), suffix) << err;
            failed_at.insert(err.substr(prefix.size(), err.size() - prefix.size() - suffix.size()));
            EXPECT_EQ(which_set(store_, old_set, new_set), "old");
        }
        EXPECT_EQ(pair_problem(store_), "");
        std::set<std::string> want(stored_names().begin(), stored_names().end());
        EXPECT_EQ(dir_entries(store_), want) << "a temporary was left";
    }
    EXPECT_TRUE(stored) << "the set never fitted";
    // The disk ran out at each file in turn, the journal last.
    std::set<std::string> want(stored_names().begin(), stored_names().end());
    want.insert(".lumivane-store.journal");
    EXPECT_EQ(failed_at, want);
}

// A fresh storage folder on a full disk still takes an empty file, but not
// the account key: that is found before the CA is asked, by the library and so
// by the command, and nothing is left in the folder.
TEST_F(DiskFull, FreshStorageFolderIsRefusedBeforeTheCaIsAsked) {
    ASSERT_GT(fill(mnt_ + "/filler"), 0);
    FakeCa ca;
    {
        LogCapture log;
        EXPECT_EQ(acme_init(ca.config(store_).c_str()), -1);
        const std::string error = "cannot use storage directory " + store_ + ": No space left on device";
        EXPECT_EQ(acme_last_error(), error);
        bool logged = false;
        for (const LogLine &l : log.lines()) logged = logged || (l.tag == "ERROR" && l.message == error);
        EXPECT_TRUE(logged);
    }
    EXPECT_EQ(dir_entries(store_), std::set<std::string>{}) << "no key file, no temporary";

    const std::string fresh = mnt_ + "/fresh";
    CommandResult r = run_command({LUMIVANE_ACME_TOOL, "--directory", ca.directory_url(), "--ca-bundle", ca.bundle_path(), "--storage",
                                   fresh, "--json", "one.lumivane.test"});
    EXPECT_EQ(r.exit_code, 1) << r.err;
    EXPECT_EQ(r.err, "lumivane-acme: cannot use storage directory " + fresh + ": No space left on device\n");
    std::optional<Json> out = parse_json_doc(r.out);
    ASSERT_TRUE(out) << r.out;
    EXPECT_EQ(member_text(*out, "result"), "failed");
    EXPECT_EQ(member_text(*out, "error_kind"), "storage");
    EXPECT_EQ(out->value("files", Json()), Json::object()) << "nothing could be stored";
    EXPECT_EQ(ca.requests().size(), 0u) << "the CA was asked";
}

}  // namespace
