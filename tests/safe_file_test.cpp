// SPDX-License-Identifier: Apache-2.0
// The one safe file writer: replace atomically, keep the old file on failure.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#ifndef _WIN32
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#endif

#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include "base/platform/files.h"
#include "base/safe_file.h"
#include "support/file_access.h"
#include "support/process.h"

using testsupport::dir_entries;
using testsupport::read_file;
using testsupport::TempDir;

#ifndef _WIN32
namespace {
mode_t mode_of(const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}
}  // namespace
#endif

TEST(SafeFile, ReplacesAndNarrowsMode) {
    TempDir dir;
    std::string path = dir.file("privkey.pem");
    {
        int fd = open(path.c_str(), O_WRONLY | O_CREAT, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(write(fd, "old-and-longer", 14), 14);
        close(fd);
        chmod(path.c_str(), 0644);
    }
    std::string err;
    ASSERT_EQ(files::store(path.c_str(), "new", 3, 0600, &err), 0) << err;
    EXPECT_EQ(read_file(path), "new");
#ifdef _WIN32
    EXPECT_TRUE(testsupport::owner_only_access(path));
#else
    EXPECT_EQ(mode_of(path), 0600u);
#endif
    EXPECT_EQ(dir_entries(dir.path()).size(), 1u);  // no temporary file left
}

TEST(SafeFile, MissingDirectoryFailsWithReason) {
    TempDir dir;
    std::string err;
    EXPECT_EQ(files::store(dir.file("no/such/file").c_str(), "x", 1, 0644, &err), -1);
    EXPECT_FALSE(err.empty());
}

TEST(SafeFile, WriteFailureKeepsOldFile) {
#ifdef _WIN32
    GTEST_SKIP() << "Windows has no per-process file-size limit to cut a write short";
#else
    TempDir dir;
    std::string path = dir.file("fullchain.pem");
    std::string err;
    ASSERT_EQ(files::store(path.c_str(), "good", 4, 0644, &err), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        signal(SIGXFSZ, SIG_IGN);
        struct rlimit lim = {1024, 1024};
        setrlimit(RLIMIT_FSIZE, &lim);
        std::string big(64 * 1024, 'c');
        _exit(files::store(path.c_str(), big.data(), big.size(), 0644, nullptr) == -1 ? 0 : 1);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the oversized write was reported as success";
    EXPECT_EQ(read_file(path), "good");
    EXPECT_EQ(dir_entries(dir.path()).size(), 1u);
#endif
}

TEST(SafeFile, SymlinkStaysALink) {
#ifdef _WIN32
    GTEST_SKIP() << "Wine's CreateSymbolicLinkW reports success and makes no link, and the Windows writer "
                    "replaces a link itself";
#else
    TempDir dir;
    std::string real = dir.file("real.pem"), link = dir.file("link.pem");
    std::string err;
    ASSERT_EQ(files::store(real.c_str(), "one", 3, 0644, &err), 0);
    ASSERT_EQ(symlink(real.c_str(), link.c_str()), 0);
    ASSERT_EQ(files::store(link.c_str(), "two", 3, 0644, &err), 0) << err;
    struct stat st;
    ASSERT_EQ(lstat(link.c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    EXPECT_EQ(read_file(real), "two");

    // A link to a file not yet there (a relative one, through a second link)
    // creates that file and stays a link.
    std::string first = dir.file("first.pem"), second = dir.file("second.pem");
    ASSERT_EQ(symlink("second.pem", first.c_str()), 0);
    ASSERT_EQ(symlink("later.pem", second.c_str()), 0);
    ASSERT_EQ(files::store(first.c_str(), "three", 5, 0644, &err), 0) << err;
    for (const std::string &l : {first, second}) {
        ASSERT_EQ(lstat(l.c_str(), &st), 0);
        EXPECT_TRUE(S_ISLNK(st.st_mode)) << l;
    }
    EXPECT_EQ(read_file(dir.file("later.pem")), "three");

    // A loop of links is refused and left as it is.
    std::string loop = dir.file("loop.pem");
    ASSERT_EQ(symlink("loop.pem", loop.c_str()), 0);
    EXPECT_EQ(files::store(loop.c_str(), "four", 4, 0644, &err), -1);
    ASSERT_EQ(lstat(loop.c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
#endif
}

#ifndef _WIN32
namespace {
// Runs fn in a child with a time limit: its exit code, or -1 when it hung or crashed.
int bounded(int (*fn)(const std::string &), const std::string &arg) {
    pid_t pid = fork();
    if (pid < 0) return -1;
    if (pid == 0) {
        alarm(10);
        _exit(fn(arg));
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}
}  // namespace

// A FIFO or a device is never written into nor replaced: the write is
// refused at once, and the special file stays.
TEST(SafeFile, RefusesSpecialFiles) {
    TempDir dir;
    const std::string fifo = dir.file("chain.pem");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // With a reader open, a writer that opened the FIFO would not block.
    int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    for (const std::string &path : {fifo, std::string("/dev/null")}) {
        SCOPED_TRACE(path);
        std::string err;
        EXPECT_EQ(files::store(path.c_str(), "x", 1, 0600, &err), -1);
        EXPECT_EQ(err, "not a regular file");
        std::string why;
        EXPECT_NE(files::probe_replaceable(path.c_str(), &why), 0);
    }
    char buf[8];
    EXPECT_LE(read(reader, buf, sizeof buf), 0) << "the FIFO was written into";
    close(reader);
    struct stat st;
    ASSERT_EQ(lstat(fifo.c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
    EXPECT_EQ(dir_entries(dir.path()), std::set<std::string>{"chain.pem"});
}

// Reading by name takes regular files only and a bounded amount: a FIFO
// gets no wait for a writer, /dev/zero no endless read.
TEST(SafeFile, ReadsOnlyBoundedRegularFiles) {
    TempDir dir;
    ASSERT_EQ(mkfifo(dir.file("fifo").c_str(), 0600), 0);
    std::ofstream(dir.file("big"), std::ios::binary) << std::string(2000, 'b');
    struct Case {
        std::string path, why;
    } cases[] = {
        {dir.file("fifo"), "not a regular file"},
        {"/dev/zero", "not a regular file"},
        {dir.path(), "not a regular file"},
        {dir.file("big"), "larger than 1000 bytes"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.path);
        static std::string want;
        want = c.why;
        EXPECT_EQ(bounded(
                      [](const std::string &path) {
                          std::string out, why;
                          return files::read_stored(path.c_str(), 1000, &out, &why) == -1 && why == want ? 0 : 1;
                      },
                      c.path),
                  0);
    }
}

// A link is followed only when root or this process's user made it and it
// leads into a folder one of them owns: anyone else's could steer a root
// process's write or chmod onto a file of its choosing.
TEST(SafeFile, LinksAnotherUserMadeAreNotFollowed) {
    if (geteuid() != 0) GTEST_SKIP() << "making a link or a folder another user's needs root";
    constexpr uid_t kOther = 65534;
    TempDir dir;
    const std::string victim = dir.file("victim"), theirs = dir.file("theirs");
    ASSERT_EQ(mkdir(theirs.c_str(), 0755), 0);
    ASSERT_EQ(chown(theirs.c_str(), kOther, kOther), 0);
    struct Case {
        const char *name;
        std::string target;
        bool link_theirs;
        std::string why;
    } cases[] = {
        {"a link another user made", victim, true, "a symbolic link another user made; not followed"},
        {"a root link into another user's folder", theirs + "/file", false,
         "a symbolic link into " + theirs + ", a folder another user owns; not followed"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::ofstream(c.target) << "keep";
        ASSERT_EQ(chmod(c.target.c_str(), 0644), 0);
        const std::string link = dir.file("privkey.pem");
        unlink(link.c_str());
        ASSERT_EQ(symlink(c.target.c_str(), link.c_str()), 0);
        if (c.link_theirs) {
            ASSERT_EQ(lchown(link.c_str(), kOther, kOther), 0);
        }
        std::string err;
        EXPECT_EQ(files::store(link.c_str(), "secret", 6, 0600, &err), -1);
        EXPECT_EQ(err, c.why);
        std::string why;
        EXPECT_EQ(platform::narrow_to_owner(link.c_str(), &why), platform::Narrowing::failed);
        EXPECT_EQ(why, c.why);
        EXPECT_EQ(read_file(c.target), "keep");
        EXPECT_EQ(mode_of(c.target), 0644u) << "the chmod went through the link";
        struct stat st;
        ASSERT_EQ(lstat(link.c_str(), &st), 0);
        EXPECT_TRUE(S_ISLNK(st.st_mode));
    }
}
#endif

// Without a mode of its own a file gets what an ordinary create would give:
// the umask's share of 0666 when new, the older file's permissions when replaced.
#ifndef _WIN32
TEST(SafeFile, DefaultModeFollowsTheUmaskOrTheOlderFile) {
    struct Case {
        const char *name;
        mode_t mask;
        int old_mode;  // -1: no older file
        mode_t expected;
    } cases[] = {
        {"new, umask 022", 022, -1, 0644},
        {"new, umask 077", 077, -1, 0600},
        {"new, umask 002", 002, -1, 0664},
        {"replaces a 0640 file", 022, 0640, 0640},
        {"replaces a 0604 file under umask 077", 077, 0604, 0604},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        std::string path = dir.file("fullchain.pem");
        if (c.old_mode >= 0) {
            int fd = open(path.c_str(), O_WRONLY | O_CREAT, 0600);
            ASSERT_GE(fd, 0);
            ASSERT_EQ(write(fd, "old", 3), 3);
            close(fd);
            ASSERT_EQ(chmod(path.c_str(), (mode_t)c.old_mode), 0);
        }
        std::string err;
        mode_t saved = umask(c.mask);
        int rc = files::store(path.c_str(), "new", 3, files::kDefaultMode, &err);
        umask(saved);
        ASSERT_EQ(rc, 0) << err;
        EXPECT_EQ(read_file(path), "new");
        EXPECT_EQ(mode_of(path), c.expected);
        EXPECT_EQ(dir_entries(dir.path()).size(), 1u);
    }
}
#else
// On Windows: the folder's access list when new, the older file's own list
// when replaced.
TEST(SafeFile, DefaultModeFollowsTheFolderOrTheOlderFile) {
    TempDir dir;
    std::string path = dir.file("fullchain.pem"), err;
    ASSERT_EQ(files::store(path.c_str(), "new", 3, files::kDefaultMode, &err), 0) << err;
    EXPECT_TRUE(testsupport::folder_access(path));

    // An older file with a narrower list than the folder's keeps it.
    ASSERT_EQ(files::store(path.c_str(), "old", 3, 0600, &err), 0) << err;
    const std::string narrow = testsupport::access_text(path);
    ASSERT_FALSE(testsupport::folder_access(path)) << narrow;
    ASSERT_EQ(files::store(path.c_str(), "newer", 5, files::kDefaultMode, &err), 0) << err;
    EXPECT_EQ(read_file(path), "newer");
    EXPECT_EQ(testsupport::access_text(path), narrow);
    EXPECT_EQ(dir_entries(dir.path()).size(), 1u);
}
#endif
