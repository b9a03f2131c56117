// SPDX-License-Identifier: Apache-2.0
// The command's own files: the run lock, the --log file and what it reads by
// name are never reached through a link another user planted, and a FIFO or
// device is refused at once.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <string>

#include "platform.h"
#include "support/command.h"
#include "support/process.h"

using testsupport::read_file;
using testsupport::TempDir;

namespace {

constexpr uid_t kOther = 65534;

// Runs fn in a child, as kOther when as_other, with a time limit: its exit
// code, or -1 when it hung, crashed or could not become that user.
int in_child(bool as_other, const std::function<int()> &fn) {
    pid_t pid = fork();
    if (pid < 0) return -1;
    if (pid == 0) {
        alarm(10);
        if (as_other && (setgid(kOther) != 0 || setuid(kOther) != 0)) _exit(120);
        _exit(fn());
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void put(const std::string &path, const std::string &text) { std::ofstream(path, std::ios::binary) << text; }

// A folder below a fresh TempDir that kOther owns and may write, with a root
// file beside it that kOther would like root to write over.
class OtherUsersFolder : public ::testing::Test {
protected:
    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "acting as another user needs root";
        ASSERT_EQ(chmod(root_.path().c_str(), 0711), 0);
        theirs_ = root_.file("theirs");
        ASSERT_EQ(mkdir(theirs_.c_str(), 0755), 0);
        ASSERT_EQ(chown(theirs_.c_str(), kOther, kOther), 0);
        victim_ = root_.file("victim");
        put(victim_, "root's file\n");
    }
    // kOther makes name in their folder a link to the victim; 0 when done.
    int plant_link(const std::string &name) {
        const std::string link = theirs_ + "/" + name, victim = victim_;
        return in_child(true, [link, victim] { return symlink(victim.c_str(), link.c_str()) == 0 ? 0 : 1; });
    }

    TempDir root_;
    std::string theirs_, victim_;
};

TEST_F(OtherUsersFolder, LockFileIsNeverAnotherUsersFile) {
    const std::string lock = theirs_ + "/.lumivane-acme.lock";
    struct Case {
        const char *name;
        std::function<int()> make;
        std::string why;
    } cases[] = {
        {"a link another user made", [&] { return plant_link(".lumivane-acme.lock"); },
         "a symbolic link another user made; not followed"},
        {"another user's file",
         [&] {
             return in_child(true, [lock] {
                 std::ofstream(lock) << "theirs\n";
                 return 0;
             });
         },
         "not a lock file of this command's (another user's file, or a second name of a file)"},
        {"a second name of root's file", [&] { return link(victim_.c_str(), lock.c_str()); },
         "not a lock file of this command's (another user's file, or a second name of a file)"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        unlink(lock.c_str());
        ASSERT_EQ(c.make(), 0);
        const std::string before = read_file(lock);
        platform::RunLock run_lock;
        std::string why;
        EXPECT_FALSE(run_lock.acquire(theirs_, 0, &why));
        EXPECT_EQ(why, "cannot open the lock file " + lock + ": " + c.why);
        EXPECT_EQ(read_file(victim_), "root's file\n");
        EXPECT_EQ(read_file(lock), before);
    }
    // Its own lock file it makes, locks and writes its pid into.
    unlink(lock.c_str());
    platform::RunLock run_lock;
    std::string why;
    ASSERT_TRUE(run_lock.acquire(theirs_, 0, &why)) << why;
    EXPECT_EQ(read_file(lock), std::to_string(getpid()) + "\n");
}

TEST_F(OtherUsersFolder, LogIsNotOpenedThroughAnotherUsersLink) {
    ASSERT_EQ(plant_link("run.log"), 0);
    std::string why;
    EXPECT_EQ(platform::open_append(theirs_ + "/run.log", &why), nullptr);
    EXPECT_EQ(why, "a symbolic link another user made; not followed");
    EXPECT_EQ(read_file(victim_), "root's file\n");

    // An administrator's own link into a folder of theirs is followed.
    const std::string own = root_.file("own.log");
    ASSERT_EQ(symlink(root_.file("logs.txt").c_str(), own.c_str()), 0);
    FILE *f = platform::open_append(own, &why);
    ASSERT_NE(f, nullptr) << why;
    fputs("line\n", f);
    fclose(f);
    EXPECT_EQ(read_file(root_.file("logs.txt")), "line\n");
}

// FIFOs and devices are refused at once, for reading, for the log and for the
// password file; reads stop at their cap.
TEST(ToolFiles, SpecialFilesAreRefusedWithoutWaiting) {
    TempDir dir;
    const std::string fifo = dir.file("fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    for (const std::string &path : {fifo, std::string("/dev/zero")}) {
        SCOPED_TRACE(path);
        EXPECT_EQ(in_child(false,
                           [path] {
                               std::string data, why;
                               if (platform::read_file(path, &data, &why) != platform::ReadResult::cannot_open) return 1;
                               if (why != "not a regular file") return 2;
                               FILE *f = platform::open_append(path, &why);
                               if (f) fclose(f);
                               return f || why != "not a regular file" ? 3 : 0;
                           }),
                  0);
#ifdef LUMIVANE_ACME_TOOL
        testsupport::CommandResult r = testsupport::run_command(
            {LUMIVANE_ACME_TOOL, "--storage", dir.file("store"), "--pfx-password-file", path, "a.example"}, {}, 20000);
        EXPECT_EQ(r.exit_code, 2);
        EXPECT_EQ(r.err, "lumivane-acme: --pfx-password-file: cannot read \"" + path + "\"\n");
#endif
    }
    // Nor is a FIFO replaced by a file the command writes (the .pfx copies).
    std::string why;
    EXPECT_FALSE(platform::write_private_file(fifo, "data", platform::Readers::owner, &why));
    EXPECT_EQ(why, "cannot write " + fifo + ": not a regular file");
    struct stat st;
    ASSERT_EQ(lstat(fifo.c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));

    put(dir.file("big"), std::string(100, 'x'));
    std::string data;
    EXPECT_EQ(platform::read_file(dir.file("big"), &data, &why, 99), platform::ReadResult::failed);
    EXPECT_EQ(why, "larger than 99 bytes");
    EXPECT_EQ(platform::read_file(dir.file("big"), &data, &why, 100), platform::ReadResult::ok);
    EXPECT_EQ(data.size(), 100u);
}

}  // namespace
