// SPDX-License-Identifier: Apache-2.0
// Revocation, key rollover, deactivation and a dry run that leaves nothing
// pending, against Debian testing's Pebble 2.10 on loopback (it validates
// every authorization without fetching, so no name needs to resolve). The
// CA's management interface says what became of a certificate.
#include <gtest/gtest.h>

#ifndef _WIN32
#include <mbedtls/x509_crt.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "core/core.h"
#include <glob.h>

#include "support/command.h"
#include "support/https_response.h"
#include "support/pebble.h"
#include "support/process.h"
#include "support/strict_json.h"

using namespace testsupport;

namespace {

const std::string kName = "revoke.lumivane.test";

bool exists(const std::string &path) { return access(path.c_str(), F_OK) == 0; }

void write_file(const std::string &path, const std::string &text) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

class PebbleTesting : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        PebbleOptions options;
        options.always_valid = true;
        options.testing_release = true;
        pebble_ = new Pebble(options);
    }
    static void TearDownTestSuite() {
        delete pebble_;
        pebble_ = nullptr;
    }
    void SetUp() override {
        ASSERT_TRUE(exists(std::string(LUMIVANE_SOURCE_DIR) + "/.deps/pebble-testing/usr/bin/pebble"))
            << "scripts/setup fetches Pebble 2.10 into .deps/pebble-testing";
        ASSERT_TRUE(pebble_->ok()) << pebble_->output();
    }
    void TearDown() override {
        acme_listener_stop();
        if (HasFailure()) std::cerr << pebble_->output().substr(0, 20000) << "\n";
    }

    // The folder of the command's shared account: the one under the storage
    // folder's parent ("" before the first run made it).
    std::string account_folder() const {
        glob_t found{};
        std::string out;
        if (glob((tmp.path() + "/accounts/*/*").c_str(), 0, nullptr, &found) == 0 && found.gl_pathc == 1)
            out = found.gl_pathv[0];
        globfree(&found);
        return out;
    }

    // The library's configuration on storage; on store(), with the account the command uses.
    std::string config(const std::string &storage) const {
        const std::string shared = account_folder() + "/account.key";
        const std::string account = storage == store() && exists(shared)
                                        ? "\"account_key_path\":\"" + shared + "\","
                                        : std::string();
        return "{\"directory_url\":\"" + pebble_->directory_url() + "\",\"storage_dir\":\"" + storage + "\"," + account +
               pebble_->trust_member() + ",\"listen_addr\":\"127.0.0.1\",\"listen_port\":" +
               std::to_string(free_port()) + ",\"skip_preflight\":true}";
    }

    // The command with the CA and the storage folder.
    CommandResult tool(std::vector<std::string> args, const std::string &storage) const {
        std::vector<std::string> argv = {LUMIVANE_ACME_TOOL};
        size_t at = 1;
        // A subcommand stays the first word.
        if (!args.empty() && (args[0] == "revoke" || args[0] == "account")) {
            argv.push_back(args[0]);
            args.erase(args.begin());
            at = 2;
        }
        std::vector<std::string> common = {"--directory", pebble_->directory_url(), "--storage", storage};
        for (const std::string &t : pebble_->trust_args()) common.push_back(t);
        argv.insert(argv.begin() + (long)at, common.begin(), common.end());
        argv.insert(argv.end(), args.begin(), args.end());
        return run_command(argv);
    }
    // A certificate for kName, obtained by the command.
    CommandResult issue(const std::string &storage) const {
        return tool({"--skip-preflight", "--listen", "127.0.0.1:" + std::to_string(free_port()), "--json", kName},
                    storage);
    }

    static JsonValue json_of(const CommandResult &r) {
        std::string why;
        std::optional<JsonValue> v = parse_strict_json(r.out.substr(0, r.out.find('\n')), &why);
        EXPECT_TRUE(v.has_value()) << why << "\n" << r.out << r.err;
        return v.value_or(JsonValue{});
    }
    static std::string member(const JsonValue &v, const std::string &name) {
        const JsonValue *m = v.get(name);
        return m ? m->text : "<absent " + name + ">";
    }

    // What the CA's management interface says of the certificate of a PEM chain.
    std::string status_at_ca(const std::string &chain) const {
        mbedtls_x509_crt crt;
        mbedtls_x509_crt_init(&crt);
        std::string hex;
        if (mbedtls_x509_crt_parse(&crt, reinterpret_cast<const unsigned char *>(chain.c_str()), chain.size() + 1) >=
            0) {
            char two[3];
            for (size_t i = 0; i < crt.serial.len; i++) {
                snprintf(two, sizeof two, "%02x", crt.serial.p[i]);
                hex += two;
            }
        }
        mbedtls_x509_crt_free(&crt);
        while (hex.size() > 1 && hex[0] == '0') hex.erase(0, 1);
        Response resp;
        const std::string url =
            "https://127.0.0.1:" + std::to_string(pebble_->management_port()) + "/cert-status-by-serial/" + hex;
        // The test CA's own management interface, not the ACME exchange under test.
        if (acme_https_request("GET", url.c_str(), nullptr, nullptr, 1, &resp) != 0) return acme_last_error();
        return std::to_string(resp.status) + " " + resp.text();
    }

    // The account of the key in storage, as the library reads it; "" with the reason in *why.
    std::string account_url(const std::string &storage, std::string *why) const {
        if (acme_init(config(storage).c_str()) != 0) return *why = acme_last_error(), "";
        const char *text = acme_get_account();
        if (!text) return *why = acme_last_error(), "";
        std::optional<JsonValue> v = parse_strict_json(text, why);
        return v ? member(*v, "url") : "";
    }

    TempDir tmp;
    std::string store() const { return tmp.file("store"); }
    inline static Pebble *pebble_ = nullptr;
};

TEST_F(PebbleTesting, RevokeWithTheAccountKeyAndAgain) {
    ASSERT_EQ(issue(store()).exit_code, 0);
    const std::string chain = read_file(store() + "/fullchain.pem");
    EXPECT_NE(status_at_ca(chain).find("\"Status\": \"Valid\""), std::string::npos) << status_at_ca(chain);

    ASSERT_EQ(acme_init(config(store()).c_str()), 0) << acme_last_error();
    ASSERT_EQ(acme_revoke_certificate(chain.c_str(), 4, nullptr), 0) << acme_last_error();
    const std::string status = status_at_ca(chain);
    EXPECT_NE(status.find("\"Status\": \"Revoked\""), std::string::npos) << status;
    EXPECT_NE(status.find("\"Reason\": 4"), std::string::npos) << status;

    EXPECT_EQ(acme_revoke_certificate(chain.c_str(), 4, nullptr), -1);
    EXPECT_NE(std::string(acme_last_error()).find(" is already revoked (the CA's answer: "), std::string::npos)
        << acme_last_error();
}

// The command revokes with the certificate's key, says so when asked again,
// and the next run replaces the revoked set although it is far from expiry.
TEST_F(PebbleTesting, CommandRevokesAndTheNextRunReplacesTheSet) {
    CommandResult bad = tool({"revoke", "--reason", "compromised"}, store());
    EXPECT_EQ(bad.exit_code, 2);
    EXPECT_NE(bad.err.find("--reason: \"compromised\" is not a reason; give one of unspecified, keyCompromise"),
              std::string::npos)
        << bad.err;

    ASSERT_EQ(issue(store()).exit_code, 0);
    const std::string chain = read_file(store() + "/fullchain.pem");
    CommandResult revoked = tool({"revoke", "--with-cert-key", "--reason", "keyCompromise", "--json"}, store());
    ASSERT_EQ(revoked.exit_code, 0) << revoked.err;
    JsonValue out = json_of(revoked);
    EXPECT_EQ(member(out, "result"), "revoked");
    EXPECT_EQ(member(out, "signed_with"), "certificate key");
    EXPECT_EQ(member(out, "reason"), "keyCompromise");
    EXPECT_TRUE(exists(store() + "/.lumivane-acme.revoked"));
    EXPECT_NE(status_at_ca(chain).find("\"Reason\": 1"), std::string::npos) << status_at_ca(chain);

    CommandResult again = tool({"revoke", "--json"}, store());
    EXPECT_EQ(again.exit_code, 1);
    EXPECT_EQ(member(json_of(again), "already_revoked"), "true");
    EXPECT_NE(again.err.find("is already revoked"), std::string::npos) << again.err;

    CommandResult next = issue(store());
    ASSERT_EQ(next.exit_code, 0) << next.err;
    JsonValue renewed = json_of(next);
    EXPECT_EQ(member(renewed, "result"), "issued");
    EXPECT_EQ(member(renewed, "rule"), "revoked");
    EXPECT_NE(read_file(store() + "/fullchain.pem"), chain);
    // The marker named the old certificate: the new one is kept.
    CommandResult third = issue(store());
    EXPECT_EQ(member(json_of(third), "result"), "still-valid") << third.err;
}

// After a rollover the CA refuses the old key and knows the account by the new one.
TEST_F(PebbleTesting, RolloverRetiresTheOldKey) {
    ASSERT_EQ(issue(store()).exit_code, 0);
    const std::string old_key = read_file(account_folder() + "/account.key");
    CommandResult shown = tool({"account", "--json"}, store());
    ASSERT_EQ(shown.exit_code, 0) << shown.err;
    const JsonValue shown_json = json_of(shown);
    const JsonValue *before = shown_json.get("account");
    ASSERT_TRUE(before);
    const std::string url = member(*before, "url");
    EXPECT_EQ(member(*before, "status"), "valid");

    CommandResult rolled = tool({"account", "--rollover", "--json"}, store());
    ASSERT_EQ(rolled.exit_code, 0) << rolled.err;
    JsonValue out = json_of(rolled);
    EXPECT_EQ(member(out, "result"), "rolled-over");
    ASSERT_TRUE(out.get("account"));
    EXPECT_EQ(member(*out.get("account"), "url"), url);
    EXPECT_NE(member(*out.get("account"), "thumbprint"), member(*before, "thumbprint"));
    EXPECT_NE(read_file(account_folder() + "/account.key"), old_key);
    EXPECT_FALSE(exists(account_folder() + "/account.key.new"));
    EXPECT_FALSE(exists(account_folder() + "/account.key.old"));

    const std::string old_store = tmp.file("old");
    ASSERT_EQ(mkdir(old_store.c_str(), 0700), 0);
    write_file(old_store + "/account.key", old_key);
    std::string why;
    EXPECT_EQ(account_url(old_store, &why), "");
    EXPECT_NE(why.find("has no account for this key"), std::string::npos) << why;
    EXPECT_EQ(account_url(store(), &why), url) << why;
    CommandResult renewed = tool({"--force", "--skip-preflight", "--listen",
                                  "127.0.0.1:" + std::to_string(free_port()), kName},
                                 store());
    EXPECT_EQ(renewed.exit_code, 0) << renewed.err;
}

// Deactivation needs a confirmation; afterwards the CA refuses the key, and
// a revocation with it falls back to the certificate's key.
TEST_F(PebbleTesting, DeactivationThenRevocationWithTheCertificateKey) {
    ASSERT_EQ(issue(store()).exit_code, 0);
    CommandResult unconfirmed = tool({"account", "--deactivate"}, store());
    EXPECT_EQ(unconfirmed.exit_code, 2);
    EXPECT_NE(unconfirmed.err.find("give --yes"), std::string::npos) << unconfirmed.err;
    const std::string key = read_file(account_folder() + "/account.key");

    CommandResult done = tool({"account", "--deactivate", "--yes", "--json"}, store());
    ASSERT_EQ(done.exit_code, 0) << done.err;
    EXPECT_EQ(member(json_of(done), "result"), "deactivated");
    EXPECT_FALSE(exists(account_folder() + "/account.key"));
    EXPECT_EQ(read_file(account_folder() + "/account.key.deactivated"), key);

    const std::string old_store = tmp.file("old");
    ASSERT_EQ(mkdir(old_store.c_str(), 0700), 0);
    write_file(old_store + "/account.key", key);
    std::string why;
    EXPECT_EQ(account_url(old_store, &why), "") << "a deactivated account is refused";

    // The deactivated key back in place: the CA refuses it, the certificate's key signs.
    write_file(store() + "/account.key", key);
    const std::string chain = read_file(store() + "/fullchain.pem");
    CommandResult revoked = tool({"revoke", "--json"}, store());
    ASSERT_EQ(revoked.exit_code, 0) << revoked.err;
    EXPECT_EQ(member(json_of(revoked), "signed_with"), "certificate key");
    EXPECT_NE(status_at_ca(chain).find("\"Status\": \"Revoked\""), std::string::npos) << status_at_ca(chain);
}

// A dry run deactivates what it made pending; read back from the CA.
TEST_F(PebbleTesting, CheckLeavesNoPendingAuthorization) {
    const std::string log = tmp.file("run.log");
    CommandResult check = tool({"--check", "--listen", "127.0.0.1:" + std::to_string(free_port()), "--log", log,
                                "two." + kName, kName},
                               store());
    // The names do not resolve here: the self-check fails, and nothing may stay pending all the same.
    EXPECT_EQ(check.exit_code, 1) << check.err;
    EXPECT_NE(check.out.find("pending authorizations deactivated at the CA"), std::string::npos) << check.out;
    std::smatch m;
    const std::string text = read_file(log);
    ASSERT_TRUE(std::regex_search(text, m, std::regex("order=(https://[^ \n]+)"))) << text;
    const std::string order_url = m[1];

    std::string why;
    ASSERT_NE(account_url(store(), &why), "") << why;
    ca_response order;
    ASSERT_EQ(jws_post(order_url.c_str(), "", order), 0) << acme_last_error();
    std::optional<JsonValue> doc = parse_strict_json(std::string(order.text()), &why);
    ASSERT_TRUE(doc && doc->get("authorizations")) << why << order.text();
    ASSERT_EQ(doc->get("authorizations")->items.size(), 2u);
    for (const JsonValue &authz : doc->get("authorizations")->items) {
        ca_response r;
        ASSERT_EQ(jws_post(authz.text.c_str(), "", r), 0) << acme_last_error();
        std::optional<JsonValue> a = parse_strict_json(std::string(r.text()), &why);
        ASSERT_TRUE(a.has_value()) << why;
        EXPECT_EQ(member(*a, "status"), "deactivated") << authz.text;
    }
}

// The subcommands' usage errors say what is wrong, exit 2, and touch nothing.
TEST(SubcommandUsage, ErrorsNameWhatIsWrong) {
    TempDir tmp;
    const std::string dir = tmp.file("store");
    struct Case {
        std::vector<std::string> args;
        const char *error;
    };
    const std::vector<Case> cases = {
        {{"account", "--rollover", "--deactivate", "--storage", dir}, "--rollover and --deactivate are two actions"},
        {{"account", "--yes", "--storage", dir}, "--yes confirms --deactivate; give --deactivate"},
        {{"account", "a.example", "b.example"}, "account takes one NAME (its storage folder) or --storage DIR"},
        {{"revoke"}, "revoke needs the storage folder: give --storage DIR or a NAME"},
        {{"revoke", "--check", "--storage", dir}, "--check does not go with revoke"},
        {{"revoke", "--storage", dir, "--reason"}, "--reason needs a value"},
        {{"revoke", "--storage", dir, "--reason=removeFromCRL"}, "is not a reason; give one of unspecified"},
    };
    for (const Case &c : cases) {
        std::vector<std::string> argv = {LUMIVANE_ACME_TOOL};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        SCOPED_TRACE(c.args[0] + " " + c.args[1 % c.args.size()]);
        CommandResult r = run_command(argv);
        EXPECT_EQ(r.exit_code, 2);
        EXPECT_NE(r.err.find(c.error), std::string::npos) << r.err;
        EXPECT_FALSE(exists(dir));
    }
}

// delete --revoke: the certificate is revoked before its folder goes; when it
// cannot be, nothing goes.
TEST_F(PebbleTesting, DeleteRevokesFirst) {
    ASSERT_EQ(issue(store()).exit_code, 0);
    const std::string chain = read_file(store() + "/fullchain.pem");
    CommandResult refused = tool({"delete", kName, "--revoke", "--reason", "bogus", "--yes"}, store());
    EXPECT_EQ(refused.exit_code, 1) << refused.err;
    EXPECT_NE(refused.err.find("the certificate was not revoked, so nothing was deleted"), std::string::npos)
        << refused.err;
    EXPECT_TRUE(exists(store() + "/fullchain.pem"));
    EXPECT_NE(status_at_ca(chain).find("\"Status\": \"Valid\""), std::string::npos);

    CommandResult deleted = tool({"delete", kName, "--revoke", "--reason", "superseded", "--yes", "--json"}, store());
    ASSERT_EQ(deleted.exit_code, 0) << deleted.out << deleted.err;
    EXPECT_EQ(member(json_of(deleted), "result"), "deleted");
    EXPECT_FALSE(exists(store()));
    const std::string status = status_at_ca(chain);
    EXPECT_NE(status.find("\"Status\": \"Revoked\""), std::string::npos) << status;
    EXPECT_NE(status.find("\"Reason\": 4"), std::string::npos) << status;
}

}  // namespace

#endif
