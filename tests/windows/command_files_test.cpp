// SPDX-License-Identifier: Apache-2.0
// The command's own system side on Windows (tools/platform_windows.cpp): the
// files it reads, appends and replaces under UTF-8 paths, and the run lock's
// contention. Who may read the .pfx files it writes: pfx_output_test.
#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "platform.h"
#include "renewal.h"
#include "stored_cert.h"
#include "support/process.h"
#include "support/tls_identity.h"

using testsupport::TempDir;

namespace {

// German and Cyrillic: no ANSI code page holds both.
const std::string kFolder = "Zertifikate-Gr\xc3\xbc\xc3\x9f" "e-\xd0\xa1\xd0\xb5\xd1\x80\xd1\x82";

std::string read(const std::string &path) {
    std::string data, why;
    EXPECT_EQ(platform::read_file(path, &data, &why), platform::ReadResult::ok) << path << ": " << why;
    return data;
}

TEST(CommandFiles, Utf8PathsNameTheFilesTheCommandReadsAppendsAndReplaces) {
    TempDir dir;
    const std::string base = dir.file(kFolder);
    ASSERT_TRUE(platform::make_directories(base + "/store", platform::Readers::owner));
    EXPECT_TRUE(std::filesystem::is_directory(std::filesystem::u8path(base + "/store")));

    std::string why;
    ASSERT_TRUE(platform::replace_file(base + "/a.txt", "one\n", &why)) << why;
    ASSERT_TRUE(platform::replace_file(base + "/a.txt", "two\n", &why)) << why;
    EXPECT_EQ(read(base + "/a.txt"), "two\n");
    EXPECT_TRUE(std::filesystem::exists(std::filesystem::u8path(base + "/a.txt")));
    std::string data;
    EXPECT_EQ(platform::read_file(base + "/absent.txt", &data, &why), platform::ReadResult::cannot_open);

    // The --log file is appended to, run after run.
    for (const char *line : {"first\n", "second\n"}) {
        FILE *f = platform::open_append(base + "/run.log", &why);
        ASSERT_NE(f, nullptr) << why;
        fputs(line, f);
        fclose(f);
    }
    EXPECT_EQ(read(base + "/run.log"), "first\nsecond\n");

    // The CA of the stored certificate is replaced when it changes (a plain
    // rename does not replace a file on Windows).
    const std::string store = base + "/store";
    ASSERT_TRUE(cli::write_cert_directory(store, "https://one.example/dir"));
    ASSERT_TRUE(cli::write_cert_directory(store, "https://two.example/dir"));
    EXPECT_EQ(cli::read_cert_directory(store), "https://two.example/dir");
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(std::filesystem::u8path(store)), {}), 1)
        << "no temporary file left behind";

    // The stored certificate and its key are read under such a path too.
    std::string problem;
    auto id = testsupport::make_localhost_identity(&problem);
    ASSERT_TRUE(id) << problem;
    ASSERT_TRUE(platform::write_private_file(store + "/fullchain.pem", id->cert_pem, platform::Readers::owner, &why));
    ASSERT_TRUE(platform::write_private_file(store + "/privkey.pem", id->key_pem, platform::Readers::owner, &why));
    cli::StoredCert cert = cli::read_stored_cert(store + "/fullchain.pem", store + "/privkey.pem");
    EXPECT_TRUE(cert.present);
    EXPECT_EQ(cert.problem, "");
    EXPECT_TRUE(cert.key_matches);
    EXPECT_NE(std::find(cert.names.begin(), cert.names.end(), "localhost"), cert.names.end());
}

TEST(CommandRunLock, ASecondRunGivesUpAfterItsTimeoutAndGetsTheLockOnceFree) {
    TempDir dir;
    const std::string storage = dir.file(kFolder);
    ASSERT_TRUE(platform::make_directories(storage, platform::Readers::owner));
    std::string why;
    auto first = std::make_unique<platform::RunLock>();
    ASSERT_TRUE(first->acquire(storage, 1, &why)) << why;

    // Locks are per handle, so a second lock in this process contends.
    platform::RunLock impatient;
    const double start = platform::monotonic_seconds();
    EXPECT_FALSE(impatient.acquire(storage, 1, &why));
    EXPECT_GE(platform::monotonic_seconds() - start, 0.9);
    EXPECT_EQ(why, "another run holds the lock on " + storage + " (pid " + std::to_string(GetCurrentProcessId()) +
                       "); gave up after 1 s");

    // A run that waits gets the lock once the holder lets it go.
    std::thread release([&] {
        platform::sleep_ms(300);
        first.reset();
    });
    platform::RunLock patient;
    const bool got = patient.acquire(storage, 10, &why);
    release.join();
    EXPECT_TRUE(got) << why;
}

}  // namespace
