// SPDX-License-Identifier: Apache-2.0
// The command's lineages without a CA: refused certificate names, a failed
// first run that leaves nothing, a refused move to another CA, and
// list/delete over lineages made by hand.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include <fstream>
#include <sstream>

#include "json.h"
#include "support/command.h"
#include "support/e2e_env.h"
#include "support/process.h"

// The POSIX file rules (links, modes); under Wine the command's other tests run.
#ifndef _WIN32
namespace {

using namespace testsupport;

// Runs the built command as a child process and judges it only by exit code, output and the files
// left on disk. Each test takes its own TempDir, lets tool() start the command, and then reads the
// first output line through json_of() or looks at the folder with exists() and read_file(). Stored
// lineages are written by make_lineage() rather than by a real run, so no CA has to answer. Exit
// code 2 stands for a refused command line, and 1 for a run or listing that failed.
const std::string kTool = LUMIVANE_ACME_TOOL;
const std::string kCa = "https://ca.example/dir";

// Takes args by value, because the program's path is inserted in front of them; callers pass only
// what follows the command's name.
CommandResult tool(std::vector<std::string> args) {
    args.insert(args.begin(), kTool);
    return run_command(args, {}, 60000);
}

// lstat does not follow links, so a symbolic link counts as existing even when its target is gone.
bool exists(const std::string &path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

void write_file(const std::string &path, const std::string &text) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// A file that cannot be opened reads as an empty string, so comparing with non-empty text also
// proves that the file is there.
std::string read_file(const std::string &path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

// Parses only the first line of standard output; without a newline, find gives npos and substr
// takes it all. A bad parse is recorded as a failure, yet an empty object is returned, so the
// caller's lookups have an object to work on. EXPECT is needed here because ASSERT cannot be used
// in a function that returns a value.
cli::Json json_of(const CommandResult &r) {
    std::optional<cli::Json> v = cli::parse_json(r.out.substr(0, r.out.find('\n')));
    EXPECT_TRUE(v && v->is_object()) << r.out << r.err;
    return v && v->is_object() ? *v : cli::Json::object();
}

// Looks only for the three names these tests could create, in this fixed order, and not for
// whatever else dir holds. A dir that does not exist gives an empty list.
std::vector<std::string> entries(const std::string &dir) {
    std::vector<std::string> out;
    for (const std::string &name : {std::string("a.example"), std::string("accounts"), std::string("shop")})
        if (exists(dir + "/" + name)) out.push_back(name);
    return out;
}

// A lineage as a run leaves it, without its certificate.
void make_lineage(const std::string &root, const std::string &cert_name, const std::string &names_json) {
    // names_json goes into the record as raw JSON, so callers pass a whole array such as
    // ["a.example"]. The directory is always kCa, which the tests about moving to another CA rely
    // on.
    const std::string folder = root + "/" + cert_name;
    // The result is ignored because a second lineage in the same root finds it already made. The
    // lineage's own folder must be new, so using one name twice fails the assertion below.
    mkdir(root.c_str(), 0700);
    ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
    write_file(folder + "/lineage.json",
               "{\"version\":1,\"cert_name\":\"" + cert_name + "\",\"names\":" + names_json + ",\"directory\":\"" +
                   kCa + "\",\"mode\":\"standalone\",\"key_type\":\"ec256\",\"profile\":\"\",\"arguments\":[]}");
}

TEST(LineageCli, HostileCertNamesAreUsageErrorsThatMakeNothing) {
    TempDir tmp;
    const std::string root = tmp.file("root");
    // "../escape" would land beside root, "accounts" is the folder that holds the shared account
    // keys, and the last name is too long at 200 characters.
    for (const std::string &name : {std::string("../escape"), std::string("a/b"), std::string(".hidden"),
                                    std::string("accounts"), std::string("bell\x07"), std::string(200, 'x')}) {
        // PrintToString escapes the control character, so a failure message stays readable.
        SCOPED_TRACE(testing::PrintToString(name));
        CommandResult r = tool({"--storage-root", root, "--cert-name", name, "--directory", kCa, "a.example"});
        EXPECT_EQ(r.exit_code, 2) << r.err;
        // rfind with position 0 matches only at the start, so the message must open with the
        // option at fault.
        EXPECT_EQ(r.err.rfind("lumivane-acme: --cert-name: ", 0), 0u) << r.err;
        // Not even the root may appear: the name has to be refused before any folder is made.
        EXPECT_FALSE(exists(root));
        EXPECT_FALSE(exists(tmp.file("escape")));
    }
}

// Nothing was stored and no CA saw the account: no lineage folder and no
// account folder stay; an existing lineage's failed run keeps it.
TEST(LineageCli, AFailedFirstRunLeavesNothingBehind) {
    TempDir tmp;
    const std::string root = tmp.file("root");
    // A free local port has no listener, so the connection fails at once without leaving the
    // machine.
    const std::string unreachable = "https://127.0.0.1:" + std::to_string(free_port()) + "/dir";
    CommandResult r = tool({"--storage-root", root, "--directory", unreachable, "--json", "a.example"});
    EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
    EXPECT_EQ(cli::string_or(json_of(r), "result"), "failed");
    EXPECT_EQ(entries(root), std::vector<std::string>{}) << "neither a.example nor accounts";

    make_lineage(root, "a.example", "[\"a.example\"]");
    // The record names kCa while this run names another directory. Without --force the move would
    // be refused with exit code 2, and the failed connection would never be reached.
    r = tool({"--storage-root", root, "--directory", unreachable, "--force", "a.example"});
    EXPECT_EQ(r.exit_code, 1) << r.err;
    EXPECT_TRUE(exists(root + "/a.example/lineage.json"));
    EXPECT_NE(read_file(root + "/a.example/lineage.json").find(kCa), std::string::npos)
        << "a failed run does not move the lineage";
}

// A --storage folder whose parent takes no account folder (a service
// confined to its folder) keeps its own account key, as before accounts
// were shared.
TEST(LineageCli, StorageWhoseParentTakesNoAccountsKeepsItsOwnKey) {
    TempDir tmp;
    // A plain file takes the place of the accounts folder beside the store, so creating that
    // folder fails whatever rights the test runs with.
    write_file(tmp.file("accounts"), "in the way");
    const std::string unreachable = "https://127.0.0.1:" + std::to_string(free_port()) + "/dir";
    CommandResult r = tool({"--storage", tmp.file("store"), "--directory", unreachable, "a.example"});
    EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
    EXPECT_NE(r.out.find("] account    cannot create the account folder " + tmp.file("accounts") +
                         ": it exists and is not a directory; the account key stays in " + tmp.file("store")),
              std::string::npos)
        << r.out;
    EXPECT_EQ(r.err.rfind("lumivane-acme: connect 127.0.0.1:", 0), 0u) << "the run went on to the CA: " << r.err;
    // The file in the way must be neither replaced nor emptied.
    EXPECT_EQ(read_file(tmp.file("accounts")), "in the way");
}

TEST(LineageCli, AnotherCaIsRefusedNamingBoth) {
    TempDir tmp;
    const std::string root = tmp.file("root");
    make_lineage(root, "a.example", "[\"a.example\",\"www.a.example\"]");
    const std::string other = "https://other.example/dir";
    // The names in another order are the same lineage, and so the same refusal.
    CommandResult r = tool({"--storage-root", root, "--directory", other, "--json", "www.a.example", "a.example"});
    // Code 2 rather than 1 shows that the refusal comes from comparing the record with the
    // arguments, not from a failed connection to the other CA.
    EXPECT_EQ(r.exit_code, 2) << r.err;
    const cli::Json out = json_of(r);
    EXPECT_EQ(cli::string_or(out, "error_kind"), "usage");
    const std::string error = cli::string_or(out, "error");
    EXPECT_NE(error.find(kCa), std::string::npos) << error;
    EXPECT_NE(error.find(other), std::string::npos) << error;
    EXPECT_FALSE(exists(root + "/www.a.example"));
}

TEST(LineageCli, ListShowsEveryLineageWithItsState) {
    TempDir tmp;
    const std::string root = tmp.file("root");
    make_lineage(root, "a.example", "[\"a.example\",\"www.a.example\"]");
    make_lineage(root, "shop", "[\"shop.example\"]");
    // The unknown member "surprise" must not make the state unreadable.
    write_file(root + "/shop/renew-state.json",
               "{\"failures\":3,\"next_attempt\":1798000600,\"paused\":false,\"last_result\":\"failed\","
               "\"last_error\":\"validation failed\",\"surprise\":[1]}");
    write_file(root + "/shop/renewal-info.json",
               "{\"checked\":1798000000,\"next_check\":1798021600,\"window_start\":1798500000,"
               "\"window_end\":1798600000}");
    // The lineage counts as having a deploy pending because of this file; a.example has none and
    // must report false.
    write_file(root + "/shop/.lumivane-acme.pending-deploy", "{\"command\":\"reload\"}");
    // Neither folder holds a lineage.json, so the list must stay at two entries.
    ASSERT_EQ(mkdir((root + "/accounts").c_str(), 0700), 0);
    ASSERT_EQ(mkdir((root + "/not-a-lineage").c_str(), 0700), 0);

    CommandResult r = tool({"list", "--storage-root", root, "--json"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const cli::Json out = json_of(r);
    ASSERT_TRUE(out["lineages"].is_array()) << r.out;
    ASSERT_EQ(out["lineages"].size(), 2u) << r.out;
    // The indexes rely on a.example being listed before shop.
    const cli::Json &a = out["lineages"][0], &shop = out["lineages"][1];
    EXPECT_EQ(a["cert_name"], "a.example");
    EXPECT_EQ(a["names"], (cli::Json{"a.example", "www.a.example"}));
    EXPECT_EQ(a["directory"], kCa);
    EXPECT_TRUE(a["expires"].is_null()) << "no certificate yet";
    // Without a renew-state.json the count is zero, not an error.
    EXPECT_EQ(a["failures"], 0);
    EXPECT_EQ(a["deploy_pending"], false);
    EXPECT_EQ(shop["failures"], 3);
    EXPECT_EQ(shop["last_result"], "failed");
    EXPECT_EQ(shop["last_error"], "validation failed");
    // Stored Unix seconds come out as UTC text: 1798000000 is 04:26:40 on 2026-12-23, so
    // 1798000600 is ten minutes later, 04:36:40.
    EXPECT_EQ(shop["next_attempt"], "2026-12-23T04:36:40Z");
    EXPECT_EQ(shop["next_check"], "2026-12-23T10:26:40Z");
    EXPECT_EQ(shop["renewal_window"], (cli::Json{{"start", "2026-12-28T23:20:00Z"}, {"end", "2026-12-30T03:06:40Z"}}));
    EXPECT_EQ(shop["deploy_pending"], true);

    r = tool({"list", "--storage-root", root});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    // The plain listing has one line for each lineage and no heading or summary.
    EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 2) << r.out;
    EXPECT_NE(r.out.find("shop: shop.example | CA " + kCa), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("back-off 3 failure(s), next attempt 2026-12-23T04:36:40Z | hook PENDING"),
              std::string::npos)
        << r.out;

    // A record that is not ours is named, and the others are still listed.
    write_file(root + "/a.example/lineage.json", "{\"names\":");
    r = tool({"list", "--storage-root", root, "--json"});
    EXPECT_EQ(r.exit_code, 1);
    // Standard output must still be valid JSON with shop in it, while the broken record is
    // reported on standard error and through exit code 1.
    EXPECT_EQ(json_of(r)["lineages"].size(), 1u);
    EXPECT_NE(r.err.find(root + "/a.example/lineage.json"), std::string::npos) << r.err;
}

TEST(LineageCli, DeleteAsksOrTakesYesAndRemovesOnlyTheLineage) {
    TempDir tmp;
    const std::string root = tmp.file("root"), folder = root + "/a.example";
    make_lineage(root, "a.example", "[\"a.example\"]");
    make_lineage(root, "shop", "[\"shop.example\"]");
    write_file(folder + "/privkey.pem", "key");
    const std::string outside = tmp.file("outside");
    write_file(outside, "not the lineage's");
    // The link points out of the lineage, so a delete that followed it would destroy the file
    // outside.
    ASSERT_EQ(symlink(outside.c_str(), (folder + "/planted").c_str()), 0);
    ASSERT_EQ(mkdir((root + "/accounts").c_str(), 0700), 0);
    write_file(root + "/accounts/key", "shared");

    // No terminal to ask on, no --yes: refused, nothing removed.
    CommandResult r = tool({"delete", "a.example", "--storage-root", root, "--json"});
    EXPECT_EQ(r.exit_code, 2) << r.err;
    EXPECT_NE(cli::string_or(json_of(r), "error").find("--yes"), std::string::npos) << r.out;
    EXPECT_TRUE(exists(folder + "/privkey.pem"));

    r = tool({"delete", "a.example", "--storage-root", root, "--yes", "--json"});
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    const cli::Json out = json_of(r);
    EXPECT_EQ(out["result"], "deleted");
    // Three matches what the folder held: lineage.json, privkey.pem and the link.
    EXPECT_EQ(out["removed"].size(), 3u) << r.out;
    EXPECT_FALSE(exists(folder));
    EXPECT_EQ(read_file(outside), "not the lineage's") << "a link goes, not what it names";
    EXPECT_EQ(read_file(root + "/accounts/key"), "shared");
    EXPECT_TRUE(exists(root + "/shop/lineage.json"));

    struct Case {
        std::vector<std::string> args;
        int code;
        std::string error;
    };
    // These run after the deletion, so a.example is now an unknown name. "accounts" is refused
    // although that folder exists, and --yes does not get past either check.
    const std::vector<Case> cases = {
        {{"delete", "a.example", "--storage-root", root, "--yes"}, 2, "no certificate a.example under " + root},
        {{"delete", "--storage-root", root, "--yes"}, 2, "delete needs the certificate's name (see --help)"},
        {{"delete", "../root", "--yes"}, 2, "delete: \"../root\""},
        {{"delete", "accounts", "--storage-root", root, "--yes"}, 2, "delete: \"accounts\""},
        {{"list", "a.example"}, 2, "list takes no names (see --help)"},
    };
    for (const Case &c : cases) {
        r = tool(c.args);
        EXPECT_EQ(r.exit_code, c.code) << r.err;
        EXPECT_NE(r.err.find(c.error), std::string::npos) << r.err;
    }
    // The refused delete of "accounts" must have left the shared key in place.
    EXPECT_TRUE(exists(root + "/accounts/key"));
}

}  // namespace
#endif
