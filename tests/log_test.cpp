// SPDX-License-Identifier: Apache-2.0
// The run log: line format, tags, thresholds, echo streams, banners, blobs.
// Each test runs in its own process (ctest runs them one by one), so the
// log starts in its initial state every time.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <regex>
#include <string>
#include <thread>

#include "lumivane_acme.h"
#include "support/process.h"

using testing::internal::CaptureStderr;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStderr;
using testing::internal::GetCapturedStdout;
using testsupport::read_file;
using testsupport::TempDir;

namespace {
// Drives the run log through acme_log_open, acme_log, acme_log_blob and acme_log_close and
// compares what lands on stdout, on stderr and in the file. The log is process-wide state: a path,
// a threshold and an echo switch set at open decide where a later line goes. Tests that look at
// the console start a capture before the call, and tests that look at the file close the log
// before they read it. The time stamp varies from run to run, so it is matched by pattern, and
// most of the remaining text is compared exactly.
const std::string kStamp = "[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}";
const std::string kEmDash = "\xE2\x80\x94";

// The search resumes one character after each hit, so overlapping hits count too: "aa" is found
// twice in "aaa".
int count(const std::string &hay, const std::string &needle) {
    int n = 0;
    for (size_t p = hay.find(needle); p != std::string::npos; p = hay.find(needle, p + 1)) n++;
    return n;
}
}  // namespace

TEST(RunLog, DefaultsEchoInfoToStdoutOnly) {
    CaptureStdout();
    CaptureStderr();
    acme_log(2, "hello %d", 42);
    acme_log(3, "hidden");
    std::string out = GetCapturedStdout(), err = GetCapturedStderr();
    // The match has to cover the whole output, so an echoed "hidden" line would fail it as well.
    // The tag is padded to five characters, hence two blanks after INFO.
    EXPECT_TRUE(std::regex_match(out, std::regex(kStamp + " INFO  hello 42\n"))) << out;
    EXPECT_EQ(err, "");
    // With no file open the path is an empty string, not a null pointer.
    EXPECT_STREQ(acme_log_path(), "");
    EXPECT_EQ(acme_log_level(), 2);
}

TEST(RunLog, TagsAndStreams) {
    TempDir dir;
    std::string path = dir.file("run.log");
    // The last argument turns the console echo on, so each line can be checked on its stream and
    // again in the file.
    acme_log_open(path.c_str(), 5, 1);
    struct Case {
        int level;
        const char *tag;
        bool to_stderr;
    };
    // Tag and stream are chosen separately: 4 and 5 share the tag TRACE, and -1 also gets TRACE
    // but goes to stderr, as 0 and 1 do.
    const Case cases[] = {{0, "ERROR", true}, {1, "WARN ", true},  {2, "INFO ", false}, {3, "DEBUG", false},
                          {4, "TRACE", false}, {5, "TRACE", false}, {-1, "TRACE", true}};
    for (const Case &c : cases) {
        CaptureStdout();
        CaptureStderr();
        acme_log(c.level, "m%d", c.level);
        std::string out = GetCapturedStdout(), err = GetCapturedStderr();
        std::string line = std::string(" ") + c.tag + " m" + std::to_string(c.level) + "\n";
        const std::string &hit = c.to_stderr ? err : out;
        const std::string &miss = c.to_stderr ? out : err;
        // Tag and message are pasted into the pattern unescaped, which works because they hold no
        // character special to a regex.
        EXPECT_TRUE(std::regex_match(hit, std::regex(kStamp + line))) << c.level << ": " << hit;
        EXPECT_EQ(miss, "") << c.level;
    }
    CaptureStdout();
    acme_log(6, "above threshold");
    EXPECT_EQ(GetCapturedStdout(), "");
    acme_log_close();
    std::string file = read_file(path);
    // The banners contain no " m", so this counts the messages of the seven cases.
    EXPECT_EQ(count(file, " m"), 7);
    EXPECT_NE(file.find(" ERROR m0\n"), std::string::npos);
    EXPECT_NE(file.find(" TRACE m-1\n"), std::string::npos);
}

TEST(RunLog, DefaultFileNameAndBanners) {
    TempDir dir;
    const std::filesystem::path cwd = std::filesystem::current_path();
    // The default name is relative, so the file is created in whatever directory is current at the
    // open. The old directory is restored below, before TempDir goes away.
    std::filesystem::current_path(dir.path());
    CaptureStdout();
    CaptureStderr();
    // A null path selects the generated name. Echo is off, so even a line within the threshold
    // leaves both streams empty.
    acme_log_open(nullptr, 4, 0);
    acme_log(4, "quiet");
    std::string out = GetCapturedStdout(), err = GetCapturedStderr();
    std::string name = acme_log_path();
    std::filesystem::current_path(cwd);
    EXPECT_EQ(out, "");
    EXPECT_EQ(err, "");
    EXPECT_TRUE(std::regex_match(name, std::regex("lumivane-acme-http01-[0-9]{8}-[0-9]{6}\\.log"))) << name;
    acme_log_close();
    acme_log_close();  // the second close does nothing
    std::string file = read_file(dir.file(name));
    // The start banner brings its own leading line break, so the file begins with an empty line.
    std::regex shape("\n===== lumivane-acme-http01 log start " + kStamp + " pid=" + std::to_string(getpid()) +
                     " level=4 =====\n" + kStamp + " TRACE quiet\n===== log end " + kStamp + " =====\n");
    // Matching the whole file also proves that the second close added no further end banner.
    EXPECT_TRUE(std::regex_match(file, shape)) << file;
    EXPECT_EQ(acme_log_path(), name);  // the closed file's path stays
}

TEST(RunLog, ReopenAppendsWithoutEndBanner) {
    TempDir dir;
    std::string path = dir.file("a.log");
    acme_log_open(path.c_str(), 2, 0);
    acme_log(2, "first");
    acme_log_open(path.c_str(), 3, 0);  // closes the old handle without a banner
    acme_log(3, "second");
    acme_log_close();
    std::string file = read_file(path);
    EXPECT_EQ(count(file, "log start"), 2);
    EXPECT_EQ(count(file, "===== log end"), 1);
    // The first line break ends the "first" line and the second belongs to the new start banner,
    // which shows that the old content was kept.
    EXPECT_NE(file.find("INFO  first\n\n===== lumivane-acme-http01 log start"), std::string::npos) << file;
    EXPECT_NE(file.find("level=3 ====="), std::string::npos);
}

TEST(RunLog, UnopenableFileKeepsSettings) {
    TempDir dir;
    // The parent directories do not exist, so the open must fail.
    std::string path = dir.file("missing/dir/x.log");
    CaptureStderr();
    acme_log_open(path.c_str(), 3, 0);
    std::string err = GetCapturedStderr();
    // The failure is reported on stderr although echo is off.
    EXPECT_EQ(err, "[log] cannot open " + path + " " + kEmDash + " logging to stdout only\n");
    EXPECT_STREQ(acme_log_path(), "");
    // The threshold is taken over even when the open fails, and so is the echo switch, as the
    // silent stdout below shows.
    EXPECT_EQ(acme_log_level(), 3);
    CaptureStdout();
    acme_log(3, "not echoed");
    EXPECT_EQ(GetCapturedStdout(), "");
}

TEST(RunLog, BlobsAndCuts) {
    TempDir dir;
    std::string path = dir.file("b.log");
    acme_log_open(path.c_str(), 3, 0);
    std::string big(5000, 'x'), mid(1500, 'y');
    // A length of 0 means the text runs up to its terminator. The last argument caps the bytes
    // shown, and 0 there means no cap, as the "part" call relies on.
    acme_log_blob(3, "body", big.c_str(), 0, 2000);
    acme_log_blob(3, "body", mid.c_str(), 0, 2000);
    acme_log_blob(3, "body", nullptr, 0, 0);
    // An explicit length wins over the terminator: 3 of "abcdef" gives "abc".
    acme_log_blob(3, "part", "abcdef", 3, 0);
    acme_log_blob(4, "hidden", "zzz", 0, 0);
    acme_log(2, "%s", std::string(10000, 'm').c_str());
    acme_log_close();
    std::string file = read_file(path);
    // The header gives the full size of 5000, not the 2000 bytes that were kept.
    EXPECT_NE(file.find(" DEBUG body (5000 bytes, truncated):\n" + std::string(2000, 'x') + "\n"), std::string::npos);
    EXPECT_EQ(file.find(std::string(2001, 'x')), std::string::npos);
    EXPECT_NE(file.find(" DEBUG body (1500 bytes):\n" + mid + "\n"), std::string::npos);
    EXPECT_NE(file.find(" DEBUG body: (null)\n"), std::string::npos);
    EXPECT_NE(file.find(" DEBUG part (3 bytes):\nabc\n"), std::string::npos);
    EXPECT_EQ(file.find("hidden"), std::string::npos);
    // A formatted message is cut at 8191 characters, with no mark, and still gets its line break.
    EXPECT_NE(file.find(" INFO  " + std::string(8191, 'm') + "\n"), std::string::npos);
    EXPECT_EQ(file.find(std::string(8192, 'm')), std::string::npos);
}

// The listener thread logs while the host reopens and closes the file.
TEST(RunLog, ReopenWhileAnotherThreadLogs) {
    TempDir dir;
    std::string path = dir.file("t.log");
    acme_log_open(path.c_str(), 2, 0);
    std::atomic<bool> stop{false};
    // The lambda refers to locals of this test, so the thread must be joined before they go out of
    // scope.
    std::thread writer([&] {
        for (int i = 0; i < 2000 && !stop.load(); i++) acme_log(2, "http01: line %d", i);
    });
    for (int i = 0; i < 50; i++) {
        // Lines logged between a close and the next open miss the file, so the test checks the
        // form of the lines and not their number.
        acme_log_open(path.c_str(), 2, 0);
        acme_log_close();
    }
    stop.store(true);
    // Once the writer has ended, nothing can be appended while the file is read.
    writer.join();
    acme_log_close();
    std::string file = read_file(path);
    // Every line that reached the file is whole.
    std::regex line_shape("(\n?===== .* =====|" + kStamp + " INFO  http01: line [0-9]+)");
    size_t start = 0;
    while (start < file.size()) {
        size_t nl = file.find('\n', start);
        // A last line without a line break runs to the end of the file, and the step past it then
        // ends the loop.
        if (nl == std::string::npos) nl = file.size();
        std::string line = file.substr(start, nl - start);
        // Empty lines come from the line break in front of each start banner.
        if (!line.empty()) {
            EXPECT_TRUE(std::regex_match(line, line_shape)) << line;
        }
        start = nl + 1;
    }
}

// Text from the network must not forge lines or reach a terminal as control
// sequences: the writer shows every control character in an escaped form,
// in the file and on the console alike, and keeps valid UTF-8 as it is.
TEST(RunLog, ControlCharactersAreWrittenVisibly) {
    TempDir dir;
    std::string path = dir.file("c.log");
    acme_log_open(path.c_str(), 3, 1);
    const struct {
        const char *what;
        std::string text, shown;
    } cases[] = {
        {"forged line", "bad csr\n2024-01-01 00:00:00 INFO  finalize: CERTIFICATE ISSUED",
         "bad csr\\n2024-01-01 00:00:00 INFO  finalize: CERTIFICATE ISSUED"},
        {"terminal sequences", "Host=a\x1b]0;owned\x07\x1b[2J\rUA", "Host=a\\x1b]0;owned\\x07\\x1b[2J\\rUA"},
        {"tab and DEL", "a\tb\x7f", "a\\tb\\x7f"},
        {"C1 control as UTF-8", "a\xC2\x9B" "31mb", "a\\u009b31mb"},
        {"bytes that are no UTF-8", "a\xFF\xC3(\xED\xA0\x80", "a\\xff\\xc3(\\xed\\xa0\\x80"},
        {"cut sequence at the end", "a\xE2\x80", "a\\xe2\\x80"},
        {"valid UTF-8 kept", "\xE2\x80\x94 \xD0\x96 \xC2\xA0 \xF0\x9F\x98\x80 C:\\site",
         "\xE2\x80\x94 \xD0\x96 \xC2\xA0 \xF0\x9F\x98\x80 C:\\site"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        CaptureStderr();
        acme_log(1, "detail: %s", c.text.c_str());
        std::string err = GetCapturedStderr();
        EXPECT_TRUE(std::regex_match(err, std::regex(kStamp + " WARN  .*\n"))) << err;
        // 26 skips the stamp (19), a blank, the padded tag (5) and another blank.
        EXPECT_EQ(err.substr(26), "detail: " + c.shown + "\n");
    }
    // A blob keeps the one line break before its data, and no other.
    CaptureStdout();
    const std::string body = "{\"detail\":\"x\"}\r\n2024-01-01 00:00:00 ERROR forged\x1b[0m";
    acme_log_blob(3, "order body", body.c_str(), 0, 2000);
    std::string out = GetCapturedStdout();
    // The size counts the raw bytes: CR and LF count as two, though they are shown as four
    // characters.
    EXPECT_EQ(out.substr(20), "DEBUG order body (" + std::to_string(body.size()) +
                                  " bytes):\n{\"detail\":\"x\"}\\r\\n2024-01-01 00:00:00 ERROR forged\\x1b[0m\n");
    acme_log_close();

    std::string file = read_file(path);
    // The start banner accounts for two of the three banner line breaks, its leading one included.
    EXPECT_EQ(count(file, "\n"), 3 + 7 + 2) << file;  // the banners, one per case, the blob's two lines
    EXPECT_EQ(file.find('\x1b'), std::string::npos);
    EXPECT_EQ(file.find('\r'), std::string::npos);
    EXPECT_NE(file.find("WARN  detail: bad csr\\n2024-01-01 00:00:00 INFO  finalize: CERTIFICATE ISSUED\n"),
              std::string::npos);
}
