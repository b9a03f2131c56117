// SPDX-License-Identifier: Apache-2.0
// Lineages against Pebble: the names in another order are the same
// certificate, new names renew into the same folder, a run naming only the
// lineage repeats its settings, two lineages share one account, an old
// folder's key is adopted, a failed first run leaves no folder, a move to
// another CA is refused, and list/delete.
#include <dirent.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "e2e/e2e_fixture.h"
#include "support/command.h"
#include "support/json_doc.h"

namespace e2e {
namespace {

const std::string kTool = LUMIVANE_ACME_TOOL;
const std::string kOne = kE2eNames[0], kTwo = kE2eNames[1], kThree = kE2eNames[2];

bool exists(const std::string &path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

std::string read_all(const std::string &path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

std::vector<std::string> names_in(const std::string &dir) {
    std::vector<std::string> out;
    if (DIR *d = opendir(dir.c_str())) {
        while (dirent *e = readdir(d))
            if (e->d_name[0] != '.') out.push_back(e->d_name);
        closedir(d);
    }
    std::sort(out.begin(), out.end());
    return out;
}

// The one account key under root/accounts (empty when there is not exactly one).
std::string only_account_key(const std::string &root) {
    const std::vector<std::string> hosts = names_in(root + "/accounts");
    if (hosts.size() != 1) return "";
    const std::vector<std::string> hashes = names_in(root + "/accounts/" + hosts[0]);
    if (hashes.size() != 1) return "";
    return root + "/accounts/" + hosts[0] + "/" + hashes[0] + "/account.key";
}

class LineageE2e : public E2eTest {
protected:
    std::string root() const { return tmp.path() + "/root"; }
    // The command with the CA's trust and a storage root; standalone behind nginx.
    CommandResult run(const std::vector<std::string> &args, const std::string &storage_root = "") const {
        std::vector<std::string> argv = {kTool, "--storage-root", storage_root.empty() ? root() : storage_root};
        for (const std::string &a : ca().trust_args()) argv.push_back(a);
        argv.insert(argv.end(), args.begin(), args.end());
        return run_command(argv);
    }
    std::vector<std::string> with_ca(std::vector<std::string> args) const {
        args.insert(args.begin(), {"--directory", ca().directory_url(), "--listen", "127.0.0.1:8080"});
        return args;
    }
    static Json json_of(const CommandResult &r) {
        std::string why;
        std::optional<Json> v = parse_json_doc(r.out, &why);
        EXPECT_TRUE(v.has_value()) << why << "\n" << r.out << r.err;
        return v.value_or(Json::object());
    }
    Nginx nginx;
};

TEST_F(LineageE2e, NameOrderNewNamesReplayAndASharedAccount) {
    ASSERT_TRUE(nginx.start(nginx_proxy_server("127.0.0.1:80", 8080))) << nginx.output();
    const std::string lineage = root() + "/" + kOne;

    CommandResult first = run(with_ca({"--json", kOne, kTwo}));
    ASSERT_EQ(first.exit_code, 0) << first.out << first.err;
    Json j = json_of(first);
    EXPECT_EQ(member_text(j, "result"), "issued");
    EXPECT_EQ(member_text(j, "storage"), lineage);
    const std::string key = only_account_key(root());
    ASSERT_NE(key, "") << "one account under " << root();
    EXPECT_EQ(member_text(j["files"], "account_key"), key);
    EXPECT_FALSE(exists(lineage + "/account.key")) << "the account lives apart from the certificate";
    std::string why;
    std::optional<Json> stored = parse_json_doc(read_all(lineage + "/lineage.json"), &why);
    ASSERT_TRUE(stored) << why;
    EXPECT_EQ((*stored)["names"], (Json{kOne, kTwo}));
    EXPECT_EQ(member_text(*stored, "directory"), ca().directory_url());

    // The names in another order: the same certificate, no new folder, no order.
    CommandResult again = run(with_ca({"--json", kTwo, kOne}));
    ASSERT_EQ(again.exit_code, 0) << again.out << again.err;
    EXPECT_EQ(member_text(json_of(again), "result"), "still-valid");
    EXPECT_EQ(member_text(json_of(again), "storage"), lineage);
    EXPECT_FALSE(exists(root() + "/" + kTwo));

    // Only the lineage's name: its names, CA, trust and listener come from lineage.json.
    CommandResult replay = run_command({kTool, "--storage-root", root(), "--cert-name", kOne, "--json"});
    ASSERT_EQ(replay.exit_code, 0) << replay.out << replay.err;
    Json r = json_of(replay);
    EXPECT_EQ(member_text(r, "result"), "still-valid");
    EXPECT_EQ(r["names"], (Json{kTwo, kOne})) << "in the order the last run gave them";
    EXPECT_EQ(member_text(r, "directory"), ca().directory_url());

    // A new name: a new order into the same folder.
    CommandResult grown = run(with_ca({"--json", kOne, kTwo, kThree}));
    ASSERT_EQ(grown.exit_code, 0) << grown.out << grown.err;
    Json g = json_of(grown);
    EXPECT_EQ(member_text(g, "result"), "issued");
    EXPECT_EQ(member_text(g, "rule"), "names-changed");
    EXPECT_EQ(member_text(g, "storage"), lineage);
    stored = parse_json_doc(read_all(lineage + "/lineage.json"), &why);
    ASSERT_TRUE(stored) << why;
    EXPECT_EQ((*stored)["names"], (Json{kOne, kTwo, kThree}));

    // A second lineage uses the same account.
    CommandResult second = run(with_ca({"--cert-name", "second", "--json", kThree}));
    ASSERT_EQ(second.exit_code, 0) << second.out << second.err;
    EXPECT_EQ(member_text(json_of(second), "storage"), root() + "/second");
    EXPECT_EQ(only_account_key(root()), key);
    EXPECT_EQ(names_in(root()), (std::vector<std::string>{"accounts", kOne, "second"}));

    // list, then delete one lineage: the account stays.
    CommandResult listed = run_command({kTool, "list", "--storage-root", root(), "--json"});
    ASSERT_EQ(listed.exit_code, 0) << listed.err;
    Json l = json_of(listed);
    ASSERT_EQ(l["lineages"].size(), 2u) << listed.out;
    EXPECT_EQ(member_text(l["lineages"][0], "cert_name"), kOne);
    EXPECT_EQ(l["lineages"][0]["names"], (Json{kOne, kTwo, kThree}));
    EXPECT_TRUE(l["lineages"][0]["expires"].is_string()) << listed.out;
    EXPECT_GT(l["lineages"][0]["days_left"].get<long long>(), 0) << listed.out;
    EXPECT_EQ(member_text(l["lineages"][1], "cert_name"), "second");

    CommandResult deleted = run_command({kTool, "delete", "second", "--storage-root", root(), "--yes", "--json"});
    ASSERT_EQ(deleted.exit_code, 0) << deleted.out << deleted.err;
    EXPECT_FALSE(exists(root() + "/second"));
    EXPECT_EQ(only_account_key(root()), key);
    listed = run_command({kTool, "list", "--storage-root", root(), "--json"});
    EXPECT_EQ(json_of(listed)["lineages"].size(), 1u) << listed.out;

    // Another CA is refused, naming both; --force lifts the refusal.
    const std::string other = "https://127.0.0.1:" + std::to_string(free_port()) + "/dir";
    CommandResult moved = run({"--directory", other, "--listen", "127.0.0.1:8080", kOne, kTwo, kThree});
    EXPECT_EQ(moved.exit_code, 2) << moved.err;
    EXPECT_NE(moved.err.find(ca().directory_url()), std::string::npos) << moved.err;
    EXPECT_NE(moved.err.find(other), std::string::npos) << moved.err;
    CommandResult forced = run({"--directory", other, "--listen", "127.0.0.1:8080", "--force", "--json", kOne, kTwo,
                                kThree});
    EXPECT_EQ(forced.exit_code, 1) << forced.err;
    EXPECT_EQ(member_text(json_of(forced), "error_kind"), "network") << forced.out;
    EXPECT_NE(read_all(lineage + "/lineage.json").find(ca().directory_url()), std::string::npos)
        << "a failed run leaves the lineage's CA";

    // An old folder holding its own account key: adopted as the CA's account.
    const std::string other_root = tmp.path() + "/other-root", old_folder = other_root + "/old";
    ASSERT_EQ(mkdir(other_root.c_str(), 0700), 0);
    ASSERT_EQ(mkdir(old_folder.c_str(), 0700), 0);
    const std::string old_key = read_all(key);
    std::ofstream(old_folder + "/account.key", std::ios::binary) << old_key;
    chmod((old_folder + "/account.key").c_str(), 0600);
    std::vector<std::string> legacy = {kTool, "--directory", ca().directory_url(), "--listen", "127.0.0.1:8080",
                                       "--storage", old_folder, kTwo};
    const std::vector<std::string> trust = ca().trust_args();
    legacy.insert(legacy.begin() + 1, trust.begin(), trust.end());
    CommandResult adopted = run_command(legacy);
    ASSERT_EQ(adopted.exit_code, 0) << adopted.out << adopted.err;
    EXPECT_NE(adopted.out.find("adopted " + old_folder + "/account.key"), std::string::npos) << adopted.out;
    ASSERT_NE(only_account_key(other_root), "");
    EXPECT_EQ(read_all(only_account_key(other_root)), old_key);
}

// The CA refuses the validation (nothing answers behind nginx): the first
// run leaves no lineage folder; the account the CA saw stays.
TEST_F(LineageE2e, AFailedFirstRunLeavesNoFolder) {
    ASSERT_TRUE(nginx.start(nginx_proxy_server("127.0.0.1:80", 8080))) << nginx.output();
    CommandResult failed = run({"--directory", ca().directory_url(), "--listen", "127.0.0.1:8081",
                                "--skip-preflight", "--json", kOne});
    EXPECT_EQ(failed.exit_code, 1) << failed.out << failed.err;
    EXPECT_EQ(member_text(json_of(failed), "error_kind"), "validation") << failed.out;
    EXPECT_EQ(names_in(root()), std::vector<std::string>{"accounts"});
    EXPECT_NE(only_account_key(root()), "");
}

}  // namespace
}  // namespace e2e
