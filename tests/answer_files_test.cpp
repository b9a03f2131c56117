// SPDX-License-Identifier: Apache-2.0
// The answer files the command removes itself (after --check, and when a
// signal stops a run): only those the library reported, only in the
// challenge folder, never through a link another user planted.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "answer_files.h"
#include "support/process.h"
#include "support/webroot_access.h"

#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <thread>

#include "support/command.h"
#include "support/fake_ca.h"
#endif

using namespace testsupport;

namespace {

bool exists(const std::string &path) { return platform::exists_no_follow(path.c_str()); }

// Which names the command takes for its own, by what the library reported.
TEST(AnswerFiles, RemovesOnlyReportedFilesOfTheOrdersTokens) {
    TempDir tmp;
    const std::string root = tmp.path() + "/www", dir = root + "/.well-known/acme-challenge";
    std::filesystem::create_directories(dir);
    for (const char *name : {"tokA", "tokB", "tokC", "tokA.tmp.Ab12cd", "tokB.tmp.keep", "other"})
        ASSERT_TRUE(write_file(dir + "/" + name, "x"));
    ASSERT_TRUE(write_file(tmp.path() + "/victim.txt", "x"));

    cli::AnswerFiles files;
    files.expect(root, {"tokA", "tokB", "", "../../../victim.txt"});
    EXPECT_FALSE(files.any_reported());
    files.reported(dir + "/tokA");                 // expected: removed
    files.reported(dir + "/tokC");                 // not a token of the order
    files.reported(dir + "/../../../victim.txt");  // refused by the library, never expected
    files.reported(tmp.path() + "/elsewhere/tokB");  // not the challenge folder
    EXPECT_TRUE(files.any_reported());
    files.remove();

    EXPECT_FALSE(exists(dir + "/tokA"));
    EXPECT_FALSE(exists(dir + "/tokA.tmp.Ab12cd"));  // a temporary of the writer
    for (const char *kept : {"tokB", "tokC", "tokB.tmp.keep", "other"}) EXPECT_TRUE(exists(dir + "/" + kept)) << kept;
    EXPECT_TRUE(exists(tmp.path() + "/victim.txt"));
    EXPECT_FALSE(files.any_reported());
}

#ifndef _WIN32
const std::string kTool = LUMIVANE_ACME_TOOL;

class CommandAnswers : public ::testing::Test {
protected:
    void SetUp() override {
        www = tmp.path() + "/www";
        ASSERT_EQ(mkdir(www.c_str(), 0755), 0);
    }
    std::vector<std::string> command(std::vector<std::string> extra) const {
        std::vector<std::string> argv = {kTool, "--directory", ca.directory_url(), "--ca-bundle", ca.bundle_path(), "--storage",
                                         tmp.path() + "/store", "--webroot", www};
        argv.insert(argv.end(), extra.begin(), extra.end());
        return argv;
    }
    TempDir tmp;
    FakeCa ca;
    std::string www;
};

// Links below the web root: root's own is passed through, another user's not.
TEST_F(CommandAnswers, RemovalPassesOnlyThroughLinksOfRootOrThisUser) {
    if (geteuid() != 0) GTEST_SKIP() << "only root can stand in for two users";
    for (unsigned owner : {0u, kOtherUser}) {
        SCOPED_TRACE("the .well-known link belongs to user " + std::to_string(owner));
        const std::string shared = tmp.path() + "/shared" + std::to_string(owner);
        std::filesystem::create_directories(shared + "/acme-challenge");
        ASSERT_TRUE(write_file(shared + "/acme-challenge/tok", "x"));
        std::filesystem::remove(www + "/.well-known");
        ASSERT_TRUE(plant_link(shared, www + "/.well-known", owner));
        cli::AnswerFiles files;
        files.expect(www, {"tok"});
        files.reported(www + "/.well-known/acme-challenge/tok");
        files.remove();
        EXPECT_EQ(exists(shared + "/acme-challenge/tok"), owner != 0);
    }
}

// A CA token that climbs out of the folder: the library refuses it, and the
// command's clean-up after --check removes nothing outside.
TEST_F(CommandAnswers, CheckWithAHostileTokenRemovesNothingOutsideTheFolder) {
    const std::string token = "../../../victim.txt";
    ca.on("POST /authz/0", [this, token](const HttpRequest &) {
        return http_response(200, ca.authz_json("example.com", "pending", ca.http01_challenge(token)),
                             ca.nonce_header());
    });
    for (const char *f : {"/victim.txt", "/victim.txt.tmp.keep"}) ASSERT_TRUE(write_file(tmp.path() + f, "keep\n"));

    CommandResult r = run_command(command({"--check", "example.com"}));
    EXPECT_EQ(r.exit_code, 1) << r.err;
    EXPECT_NE(r.err.find("refusing the challenge token for example.com"), std::string::npos) << r.err;
    EXPECT_EQ(read_file(tmp.path() + "/victim.txt"), "keep\n");
    EXPECT_EQ(read_file(tmp.path() + "/victim.txt.tmp.keep"), "keep\n");
}

// SIGTERM while the CA validates: the command removes the answer file it was
// told of, and when the web root's owner has swapped the folder for a link
// into a root-only folder, it removes nothing there.
TEST_F(CommandAnswers, StopBySignalRemovesTheAnswerButNothingBehindAPlantedLink) {
    if (geteuid() != 0) GTEST_SKIP() << "only root can stand in for two users";
    ASSERT_EQ(chown(www.c_str(), kOtherUser, kOtherUser), 0);
    ca.on("POST /chall/tok1", [this](const HttpRequest &) {
        return http_response(200, ca.http01_challenge("tok1", "processing"), ca.nonce_header());
    });
    ca.on("POST /authz/0", [this](const HttpRequest &) {
        return http_response(200, ca.authz_json("example.com", "pending", ca.http01_challenge("tok1")),
                             ca.nonce_header());
    });
    const std::string folder = www + "/.well-known/acme-challenge", secret = tmp.path() + "/root-only";
    ASSERT_EQ(mkdir(secret.c_str(), 0700), 0);
    ASSERT_TRUE(write_file(secret + "/tok1", "root's file\n"));

    for (bool swap : {false, true}) {
        SCOPED_TRACE(swap ? "acme-challenge swapped for a link" : "answer file in place");
        std::filesystem::remove_all(www + "/.well-known");
        std::filesystem::remove_all(tmp.path() + "/store");
        Command c;
        ASSERT_TRUE(c.start(command({"--skip-preflight", "example.com"})));
        bool published = false;
        for (int i = 0; i < 300 && !published && c.running(); ++i) {
            published = exists(folder + "/tok1");
            if (!published) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        ASSERT_TRUE(published) << c.out_so_far();
        if (swap) {
            std::filesystem::rename(folder, www + "/.well-known/moved");
            ASSERT_TRUE(plant_link(secret, folder, kOtherUser));
        }
        c.signal(SIGTERM);
        CommandResult r = c.wait(30000);
        EXPECT_EQ(r.exit_code, 143) << r.err;
        EXPECT_EQ(read_file(secret + "/tok1"), "root's file\n");
        if (!swap) {
            EXPECT_FALSE(exists(folder + "/tok1"));
        }
    }
}
#endif

}  // namespace
