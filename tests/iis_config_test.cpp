// SPDX-License-Identifier: Apache-2.0
// The web.config writer: exact bytes of both variants, replacement of an
// existing file, and failures that must not pass for success.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#ifndef _WIN32
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#endif

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lumivane_acme.h"
#include "support/file_access.h"
#include "support/log_capture.h"
#include "support/process.h"

namespace {

using testsupport::dir_entries;
using testsupport::LogCapture;
using testsupport::read_file;
using testsupport::TempDir;

// Reads an expected file from the source tree. A missing or empty fixture is recorded as a
// failure, but the empty string is still returned, so the caller's comparison runs as well.
std::string fixture(const std::string &name) {
    std::string bytes = read_file(std::string(LUMIVANE_SOURCE_DIR) + "/tests/fixtures/iis/" + name);
    EXPECT_FALSE(bytes.empty()) << "missing fixture " << name;
    return bytes;
}

// The proxy fixture with the port of its rule replaced.
std::string proxy_for_port(const std::string &port) {
    std::string bytes = fixture("web.config.proxy-8080");
    const std::string from = "127.0.0.1:8080/";
    size_t at = bytes.find(from);
    EXPECT_NE(at, std::string::npos);
    // A second match would be left with port 8080 after the single replace below, so the pattern
    // has to occur exactly once. For port "80" the result is two bytes shorter than the fixture.
    EXPECT_EQ(bytes.find(from, at + 1), std::string::npos);
    if (at != std::string::npos) bytes.replace(at, from.size(), "127.0.0.1:" + port + "/");
    return bytes;
}

// Pins the sizes so that a changed fixture, such as one whose CR LF pairs became LF on checkout,
// is reported here by itself and not only as a mismatch in the writer's tests.
TEST(IisConfig, FixturesHaveTheirFixedSizes) {
    EXPECT_EQ(fixture("web.config.static").size(), 2059u);
    EXPECT_EQ(fixture("web.config.proxy-8080").size(), 2290u);
}

struct VariantCase {
    const char *name;
    int port;
    int proxy;
    // A function instead of a string, because the table below is built before any test runs, while
    // fixture() reads files and reports failures that belong to a running test. Lambdas without
    // captures convert to this pointer type.
    std::string (*expected)();
};

const VariantCase kVariants[] = {
    {"static_8080", 8080, 0, [] { return fixture("web.config.static"); }},
    {"static_port_is_irrelevant", 443, 0, [] { return fixture("web.config.static"); }},
    {"proxy_8080", 8080, 1, [] { return fixture("web.config.proxy-8080"); }},
    {"proxy_80", 80, 1, [] { return proxy_for_port("80"); }},
    // The port is written as given, not range-checked.
    {"proxy_out_of_range", 70000, 1, [] { return proxy_for_port("70000"); }},
    {"proxy_negative", -1, 1, [] { return proxy_for_port("-1"); }},
};

class IisConfigVariant : public ::testing::TestWithParam<VariantCase> {};

TEST_P(IisConfigVariant, WritesExactBytesWithCrLfAndDefaultMode) {
    const VariantCase &c = GetParam();
    TempDir dir;
#ifndef _WIN32
    // A fixed mask makes the expected mode independent of the caller's environment: 0666 without
    // the bits of 027 is 0640.
    mode_t old_mask = umask(027);
#endif
    std::string path = dir.file("web.config");
    ASSERT_EQ(acme_write_iis_config_mode(path.c_str(), c.port, c.proxy), 0) << acme_last_error();
    std::string got = read_file(path);
    EXPECT_EQ(got, c.expected());

    // Must stop the test on shorter output: size() - 2 is unsigned and would wrap, and substr
    // would then throw.
    ASSERT_GE(got.size(), 2u);
    EXPECT_EQ(got.substr(got.size() - 2), "\r\n");
    // Checks the pairing from both sides, so neither half of a CR LF may stand alone. The index
    // tests keep a leading LF or a trailing CR from reading outside the string.
    for (size_t i = 0; i < got.size(); ++i) {
        if (got[i] == '\n') {
            ASSERT_TRUE(i > 0 && got[i - 1] == '\r') << "bare LF at " << i;
        }
        if (got[i] == '\r') {
            ASSERT_TRUE(i + 1 < got.size() && got[i + 1] == '\n') << "bare CR at " << i;
        }
    }
#ifdef _WIN32
    EXPECT_TRUE(testsupport::folder_access(path));  // what any new file there gets
#else
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    umask(old_mask);
    // The mask 07777 drops the file type but keeps the set-ID and sticky bits, so these must be
    // clear too. A file left at a temporary file's private 0600 would fail here.
    EXPECT_EQ(st.st_mode & 07777, 0640u);  // the process's default permissions
#endif
}

// The case names become part of the test names, so they must be unique and use only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Variants, IisConfigVariant, ::testing::ValuesIn(kVariants),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(IisConfig, ShortFormIsTheProxyVariant) {
    TempDir dir;
    std::string path = dir.file("web.config");
    ASSERT_EQ(acme_write_iis_config(path.c_str(), 8080), 0);
    EXPECT_EQ(read_file(path), fixture("web.config.proxy-8080"));
}

TEST(IisConfig, LogsWhatWasWritten) {
    TempDir dir;
    std::string path = dir.file("web.config");
    const std::string where = "  it must live in the web root of the site bound to the hostname you are certifying";
    {
        LogCapture log;
        ASSERT_EQ(acme_write_iis_config_mode(path.c_str(), 8081, 1), 0);
        EXPECT_EQ(log.messages(), (std::vector<std::string>{
                                      "wrote IIS config: " + path + " (proxies the challenge path to this tool)",
                                      "  target: http://127.0.0.1:8081/.well-known/acme-challenge/",
                                      where,
                                  }));
        for (const auto &l : log.lines()) EXPECT_EQ(l.tag, "INFO");
    }
    {
        // The static variant logs two messages, not three: it has no target line, and port 8081
        // appears nowhere.
        LogCapture log;
        ASSERT_EQ(acme_write_iis_config_mode(path.c_str(), 8081, 0), 0);
        EXPECT_EQ(log.messages(),
                  (std::vector<std::string>{
                      "wrote IIS config: " + path + " (serves challenge files from disk, no modules required)",
                      where,
                  }));
    }
}

TEST(IisConfig, ReplacesAnExistingFileWholeAndKeepsTheLastError) {
    TempDir dir;
    std::string path = dir.file("web.config");
    {
        int fd = open(path.c_str(), O_WRONLY | O_CREAT, 0600);
        ASSERT_GE(fd, 0);
        // Longer than the 2059 bytes that replace it, so writing over the start without truncating
        // would leave a visible tail of x.
        std::string old(5000, 'x');
        ASSERT_EQ(write(fd, old.data(), old.size()), (ssize_t)old.size());
        close(fd);
    }
    // Success must not clear or overwrite the stored error, so a known text is planted before the
    // call.
    acme_set_error("earlier failure");
    ASSERT_EQ(acme_write_iis_config_mode(path.c_str(), 8080, 0), 0);
    EXPECT_EQ(read_file(path), fixture("web.config.static"));
    EXPECT_STREQ(acme_last_error(), "earlier failure");
    EXPECT_EQ(dir_entries(dir.path()), std::set<std::string>{"web.config"});
}

// The parent directory "absent" is not created on the way. The same text goes to the last error
// and to a single ERROR log line.
TEST(IisConfig, MissingDirectoryFailsWithoutCreatingAFile) {
    TempDir dir;
    std::string path = dir.file("absent/web.config");
    LogCapture log;
    EXPECT_EQ(acme_write_iis_config_mode(path.c_str(), 8080, 1), -1);
    std::string message = "cannot write IIS config to " + path;
    EXPECT_EQ(acme_last_error(), message);
    auto lines = log.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].tag, "ERROR");
    EXPECT_EQ(lines[0].message, message);
    EXPECT_TRUE(dir_entries(dir.path()).empty());
}

TEST(IisConfig, NullPathFails) {
    EXPECT_EQ(acme_write_iis_config_mode(nullptr, 8080, 1), -1);
    // A null path appears as empty text, so the message ends right after "to ".
    EXPECT_STREQ(acme_last_error(), "cannot write IIS config to ");
}

// A write cut short by the file-size limit must fail and leave the good file.
TEST(IisConfig, FailedWriteKeepsTheOldFile) {
#ifdef _WIN32
    GTEST_SKIP() << "Windows has no per-process file-size limit to cut a write short";
#else
    TempDir dir;
    std::string path = dir.file("web.config");
    ASSERT_EQ(acme_write_iis_config_mode(path.c_str(), 8080, 1), 0);
    const std::string good = read_file(path);

    // The limit is set in a child because it applies to the whole process and would also hit the
    // later tests. The child reports through its exit status, since a failed expectation there
    // would not reach the parent.
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // 1024 bytes is less than the 2059 of the static variant, so the write cannot complete.
        struct rlimit lim = {1024, 1024};
        // By default this signal kills the process when the limit is passed. Ignored, it lets the
        // write fail with an error that the writer has to notice.
        signal(SIGXFSZ, SIG_IGN);
        if (setrlimit(RLIMIT_FSIZE, &lim) != 0) _exit(2);
        // Asks for the static variant over the existing proxy one, so even a partial replacement
        // would change the content compared below.
        int rc = acme_write_iis_config_mode(path.c_str(), 8080, 0);
        bool reported = std::string(acme_last_error()) == "cannot write IIS config to " + path;
        // Leaves with _exit because returning would carry on with the test run in the child, and
        // destroying its copy of the TempDir could disturb the parent's files.
        _exit(rc == -1 && reported ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    // The exit code has meaning only after a normal exit; a child killed by a signal fails here.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: the writer reported success or the wrong text; 2: no limit";
    EXPECT_EQ(read_file(path), good);
    EXPECT_EQ(dir_entries(dir.path()), std::set<std::string>{"web.config"});
#endif
}

// A FIFO is neither written into nor replaced: the write is refused at once.
TEST(IisConfig, RefusesAFifo) {
#ifdef _WIN32
    GTEST_SKIP() << "a Windows file system holds no FIFOs";
#else
    TempDir dir;
    std::string path = dir.file("web.config");
    ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
    // A reader is open, so a writer that opened the FIFO would not block and
    // what it wrote would show here.
    int reader = open(path.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    EXPECT_EQ(acme_write_iis_config_mode(path.c_str(), 8080, 1), -1);
    EXPECT_EQ(std::string(acme_last_error()), "cannot write IIS config to " + path);
    char buf[64];
    // With no writer read gives 0, and with an idle writer -1 because of O_NONBLOCK; only bytes
    // that arrived give a positive count.
    EXPECT_LE(read(reader, buf, sizeof buf), 0) << "the FIFO was written into";
    close(reader);
    struct stat st;
    // lstat looks at the entry itself, so a symbolic link put in the FIFO's place would not pass
    // for it.
    ASSERT_EQ(lstat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
    EXPECT_EQ(dir_entries(dir.path()), std::set<std::string>{"web.config"});
#endif
}

}  // namespace
