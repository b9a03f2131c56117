// SPDX-License-Identifier: Apache-2.0
// Lineages and shared accounts as the command finds them on disk: which
// folder a run belongs to, what a run without names takes from its
// lineage, a refused move to another CA, and the account a lineage uses.
#include <gtest/gtest.h>
#include <mbedtls/ctr_drbg.h>
#include <mbedtls/entropy.h>
#include <mbedtls/pk.h>
#include <mbedtls/rsa.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "accounts.h"
#include "lineage.h"
#include "options.h"
#include "support/file_access.h"
#include "support/key_fixtures.h"
#include "support/process.h"

namespace {

using namespace cli;
using testsupport::TempDir;

const std::string kCa = "https://ca.example:14000/dir";
const std::string kOtherCa = "https://other-ca.example/directory";

void write_file(const std::string &path, const std::string &text) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

std::string read_file(const std::string &path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

bool exists(const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

Options parsed(std::vector<std::string> args) {
    args.insert(args.begin(), "lumivane-acme");
    std::vector<char *> argv;
    for (std::string &a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    ParseResult r = parse_options((int)args.size(), argv.data());
    EXPECT_EQ(r.error, "");
    return r.options;
}

// A lineage on disk as a successful run of these arguments leaves it.
void store_lineage(const std::string &root, const std::vector<std::string> &args) {
    Options o = parsed(args);
    o.storage_root = root;
    Resolution res;
    std::string error;
    ASSERT_TRUE(resolve_lineage(&o, &res, &error)) << error;
    mkdir(o.storage.c_str(), 0700);
    ASSERT_TRUE(save_lineage(o.storage, lineage_of(o, 1798000000), &error)) << error;
}

struct Resolved {
    bool ok = false;
    std::string error;
    Options o;
    Resolution res;
};

Resolved resolve(const std::string &root, std::vector<std::string> args) {
    Resolved r;
    args.insert(args.begin(), {"--storage-root", root});
    r.o = parsed(args);
    r.ok = resolve_lineage(&r.o, &r.res, &r.error);
    return r;
}

TEST(Lineage, CertNamesThatCannotNameAFolderAreRefused) {
    struct Case {
        std::string name;
        bool ok;
    };
    const std::vector<Case> cases = {
        {"example.com", true},        {"my-sites_2", true},          {"", false},
        {"..", false},                {"../etc", false},            {"a/b", false},
        {"a\\b", false},              {".hidden", false},           {"a\x01" "b", false},
        {"a\x7f", false},             {"a\nb", false},              {"accounts", false},
        {std::string(128, 'a'), true}, {std::string(129, 'a'), false}, {"x..y", false},
        {"a*b", false},               {"trailing ", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.name));
        EXPECT_EQ(cert_name_problem(c.name).empty(), c.ok) << cert_name_problem(c.name);
    }
    // The folder a colon would make on Windows (an IPv6 literal) has none.
    EXPECT_EQ(lineage_folder_name("2001:db8::1"), "2001-db8--1");
}

// The same names in another order, under another first name, are the
// lineage already there; new names go into the same folder.
TEST(Lineage, NameOrderFindsTheLineageAndNewNamesKeepItsFolder) {
    TempDir tmp;
    store_lineage(tmp.path(), {"--directory", kCa, "a.example", "b.example"});
    ASSERT_TRUE(exists(tmp.file("a.example/lineage.json")));

    Resolved other_order = resolve(tmp.path(), {"--directory", kCa, "b.example", "a.example"});
    ASSERT_TRUE(other_order.ok) << other_order.error;
    EXPECT_EQ(other_order.o.storage, tmp.file("a.example"));
    EXPECT_EQ(other_order.o.cert_name, "a.example");
    EXPECT_TRUE(other_order.res.had_lineage);

    Resolved more = resolve(tmp.path(), {"--directory", kCa, "a.example", "c.example"});
    ASSERT_TRUE(more.ok) << more.error;
    EXPECT_EQ(more.o.storage, tmp.file("a.example"));
    EXPECT_EQ(more.o.names, (std::vector<std::string>{"a.example", "c.example"}));

    // A set that matches nothing starts its own lineage by its first name.
    Resolved fresh = resolve(tmp.path(), {"--directory", kCa, "b.example"});
    ASSERT_TRUE(fresh.ok) << fresh.error;
    EXPECT_EQ(fresh.o.storage, tmp.file("b.example"));
    EXPECT_FALSE(fresh.res.existed);

    // --cert-name names the folder, whatever the names.
    Resolved named = resolve(tmp.path(), {"--directory", kCa, "--cert-name", "shop", "b.example", "a.example"});
    ASSERT_TRUE(named.ok) << named.error;
    EXPECT_EQ(named.o.storage, tmp.file("shop"));
}

// A run naming only its lineage repeats the stored settings, with this
// run's own options in place of the ones they set again.
TEST(Lineage, RunWithoutNamesReplaysTheStoredSettings) {
    TempDir tmp;
    store_lineage(tmp.path(), {"--directory", kCa, "--webroot", "/srv/www", "--email", "ops@example.com", "--days",
                               "20", "--force", "--json", "--cert-name", "site", "a.example", "b.example"});
    const std::string stored = read_file(tmp.file("site/lineage.json"));
    for (const char *one_shot : {"--force", "--json"})
        EXPECT_EQ(stored.find(one_shot), std::string::npos) << stored;

    Resolved r = resolve(tmp.path(), {"--cert-name", "site", "--listen", "127.0.0.1:9000", "--check"});
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.o.names, (std::vector<std::string>{"a.example", "b.example"}));
    EXPECT_EQ(r.o.directory, kCa);
    EXPECT_EQ(r.o.email, "ops@example.com");
    EXPECT_EQ(r.o.days, 20);
    EXPECT_EQ(r.o.webroot, "") << "--listen given now replaces the stored --webroot";
    EXPECT_EQ(r.o.listen_port, 9000);
    EXPECT_TRUE(r.o.check);
    EXPECT_FALSE(r.o.force) << "a one-shot flag is never replayed";
    EXPECT_EQ(r.o.storage, tmp.file("site"));

    // --storage names the lineage folder itself, as before lineages.
    Resolved by_folder = resolve(tmp.path(), {"--storage", tmp.file("site")});
    ASSERT_TRUE(by_folder.ok) << by_folder.error;
    EXPECT_EQ(by_folder.o.webroot, "/srv/www");
    EXPECT_EQ(by_folder.o.cert_name, "site");

    Resolved none = resolve(tmp.path(), {"--cert-name", "nothing-here"});
    EXPECT_FALSE(none.ok);
    EXPECT_EQ(none.error, "no names given (see --help)");
}

TEST(Lineage, AnotherCaIsRefusedUnlessForced) {
    TempDir tmp;
    store_lineage(tmp.path(), {"--directory", kCa, "a.example"});
    Resolved refused = resolve(tmp.path(), {"--directory", kOtherCa, "a.example"});
    EXPECT_FALSE(refused.ok);
    EXPECT_NE(refused.error.find(kCa), std::string::npos) << refused.error;
    EXPECT_NE(refused.error.find(kOtherCa), std::string::npos) << refused.error;
    EXPECT_NE(refused.error.find("--force (or --break-my-certs)"), std::string::npos) << refused.error;
    // The default CA is another CA too: a cron line without --directory.
    EXPECT_FALSE(resolve(tmp.path(), {"a.example"}).ok);
    for (const char *flag : {"--force", "--break-my-certs"}) {
        Resolved moved = resolve(tmp.path(), {"--directory", kOtherCa, flag, "a.example"});
        EXPECT_TRUE(moved.ok) << flag << ": " << moved.error;
    }
}

TEST(Lineage, RecordsAreCheckedAndKeptWhenUnchanged) {
    TempDir tmp;
    const std::string folder = tmp.file("a.example");
    ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
    // A record that is not ours: named in the error, never a crash.
    for (const std::string &text : {std::string("[1,2]"), std::string("{\"names\":[]}"), std::string("{not json")}) {
        write_file(folder + "/lineage.json", text);
        Resolved r = resolve(tmp.path(), {"--cert-name", "a.example"});
        EXPECT_FALSE(r.ok);
        EXPECT_NE(r.error.find(folder + "/lineage.json"), std::string::npos) << r.error;
        // Names given: the run goes on and writes it anew.
        EXPECT_TRUE(resolve(tmp.path(), {"--directory", kCa, "a.example"}).ok);
    }
    std::remove((folder + "/lineage.json").c_str());
    Options o = parsed({"--directory", kCa, "--deploy-hook", "systemctl reload nginx", "a.example"});
    o.storage = folder;
    o.cert_name = "a.example";
    std::string why;
    ASSERT_TRUE(save_lineage(folder, lineage_of(o, 100), &why)) << why;
    ASSERT_TRUE(save_lineage(folder, lineage_of(o, 200), &why)) << why;
    Lineage l;
    ASSERT_EQ(load_lineage(folder, &l, &why), LineageFound::ok) << why;
    EXPECT_EQ(l.updated, 100) << "unchanged settings are not rewritten";
    EXPECT_EQ(l.deploy_hook, "systemctl reload nginx");
    EXPECT_EQ(l.key_type, "ec256");
#ifndef _WIN32
    struct stat st;
    ASSERT_EQ(stat((folder + "/lineage.json").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
#endif
}

std::string new_key_pem(bool rsa) {
    mbedtls_entropy_context entropy;
    mbedtls_ctr_drbg_context drbg;
    mbedtls_pk_context key;
    mbedtls_entropy_init(&entropy);
    mbedtls_ctr_drbg_init(&drbg);
    mbedtls_pk_init(&key);
    unsigned char pem[4096] = {};
    const bool ok = mbedtls_ctr_drbg_seed(&drbg, mbedtls_entropy_func, &entropy, nullptr, 0) == 0 &&
                    mbedtls_pk_setup(&key, mbedtls_pk_info_from_type(rsa ? MBEDTLS_PK_RSA : MBEDTLS_PK_ECKEY)) == 0 &&
                    (rsa ? mbedtls_rsa_gen_key(mbedtls_pk_rsa(key), mbedtls_ctr_drbg_random, &drbg, 2048, 65537)
                         : mbedtls_ecp_gen_key(MBEDTLS_ECP_DP_SECP256R1, mbedtls_pk_ec(key), mbedtls_ctr_drbg_random,
                                               &drbg)) == 0 &&
                    mbedtls_pk_write_key_pem(&key, pem, sizeof pem) == 0;
    mbedtls_pk_free(&key);
    mbedtls_ctr_drbg_free(&drbg);
    mbedtls_entropy_free(&entropy);
    EXPECT_TRUE(ok);
    return reinterpret_cast<const char *>(pem);
}

std::string new_ec_key_pem() { return new_key_pem(false); }

TEST(Accounts, OnePerCaAndContactUnderTheRoot) {
    const std::string a = account_folder("/r", kCa, "");
    EXPECT_EQ(a.rfind("/r/accounts/ca.example_14000/", 0), 0u) << a;
    EXPECT_EQ(a.size(), std::string("/r/accounts/ca.example_14000/").size() + 16) << a;
    EXPECT_EQ(account_folder("/r", kCa, ""), a);
    EXPECT_NE(account_folder("/r", kCa, "ops@example.com"), a);
    EXPECT_NE(account_folder("/r", kCa + "2", ""), a);
    EXPECT_EQ(ca_host_folder("https://[::1]:14000/dir"), "___1__14000");
    EXPECT_EQ(ca_host_folder("https://u@CA.Example/x"), "ca.example");
}

// Two lineages share the account; an old folder's own key becomes it when
// the CA has none yet, and a key the library would refuse stays where it is.
TEST(Accounts, SharedAndAdoptedFromAnOldFolder) {
    TempDir tmp;
    const std::string root = tmp.path(), old_folder = tmp.file("old.example"), plain = tmp.file("new.example");
    ASSERT_EQ(mkdir(old_folder.c_str(), 0700), 0);
    ASSERT_EQ(mkdir(plain.c_str(), 0700), 0);
    const std::string old_key = new_ec_key_pem();
    write_file(old_folder + "/account.key", old_key);

    AccountSetup first;
    std::string why;
    ASSERT_TRUE(prepare_account(root, kCa, "", old_folder, &first, &why)) << why;
    EXPECT_EQ(first.key_path, account_key_file(account_folder(root, kCa, "")));
    EXPECT_EQ(read_file(first.key_path), old_key);
    EXPECT_NE(first.note.find("adopted " + old_folder + "/account.key"), std::string::npos) << first.note;
    EXPECT_EQ(first.created.size(), 3u) << "accounts, the CA's host and the hash";
#ifndef _WIN32
    for (const std::string &dir : first.created) {
        struct stat st;
        ASSERT_EQ(stat(dir.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0700u) << dir;
    }
    struct stat st;
    ASSERT_EQ(stat(first.key_path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
#endif

    // The second lineage uses the same key; its own old key is no longer adopted.
    write_file(plain + "/account.key", new_ec_key_pem());
    AccountSetup second;
    ASSERT_TRUE(prepare_account(root, kCa, "", plain, &second, &why)) << why;
    EXPECT_EQ(second.key_path, first.key_path);
    EXPECT_TRUE(second.created.empty());
    EXPECT_EQ(read_file(second.key_path), old_key);

    // Another CA: a password-protected key is not copied, it stays in use in place.
    const std::string locked = tmp.file("locked.example");
    ASSERT_EQ(mkdir(locked.c_str(), 0700), 0);
    write_file(locked + "/account.key", testsupport::kPasswordProtectedKeyPem);
    AccountSetup third;
    ASSERT_TRUE(prepare_account(root, kOtherCa, "", locked, &third, &why)) << why;
    EXPECT_EQ(third.key_path, locked + "/account.key");
    EXPECT_FALSE(exists(account_key_file(account_folder(root, kOtherCa, ""))));

    // An RSA account key (--account-key-type) is an account like any other: adopted.
    const std::string rsa = tmp.file("rsa.example"), rsa_key = new_key_pem(true);
    ASSERT_EQ(mkdir(rsa.c_str(), 0700), 0);
    write_file(rsa + "/account.key", rsa_key);
    AccountSetup fourth;
    ASSERT_TRUE(prepare_account(root, kCa + "/rsa", "", rsa, &fourth, &why)) << why;
    EXPECT_EQ(fourth.key_path, account_key_file(account_folder(root, kCa + "/rsa", "")));
    EXPECT_EQ(read_file(fourth.key_path), rsa_key);
}

TEST(Accounts, AnAccountNeverUsedLeavesNothing) {
    TempDir tmp;
    AccountSetup setup;
    std::string why;
    ASSERT_TRUE(prepare_account(tmp.path(), kCa, "", tmp.file("a.example"), &setup, &why)) << why;
    write_file(setup.key_path, "key the library made");
    discard_unused_account(setup);
    EXPECT_FALSE(exists(tmp.file("accounts")));

    // An account that was there before stays.
    ASSERT_TRUE(prepare_account(tmp.path(), kCa, "", tmp.file("a.example"), &setup, &why)) << why;
    write_file(setup.key_path, "key");
    AccountSetup again;
    ASSERT_TRUE(prepare_account(tmp.path(), kCa, "", tmp.file("a.example"), &again, &why)) << why;
    discard_unused_account(again);
    EXPECT_EQ(read_file(setup.key_path), "key");
}

}  // namespace
