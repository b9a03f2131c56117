// SPDX-License-Identifier: Apache-2.0
// `lumivane-acme renew` against Pebble over a mixed set of lineages: one due,
// one whose web root nginx does not serve, one the CA's stored renewal
// information holds back, one paused. The broken one must not hold up the
// others, and its back-off and failure hook follow.
#include <mbedtls/sha256.h>
#include <sys/stat.h>

#include <fstream>

#include "e2e/e2e_fixture.h"
#include "support/command.h"
#include "support/json_doc.h"

namespace e2e {
namespace {

const std::string kTool = LUMIVANE_ACME_TOOL;

// Replaces the whole file. The temporary stream is closed at the end of the statement, so the
// contents are written out before a command started afterwards reads them. It creates no
// directory: the parent must exist.
void write_file(const std::string &path, const std::string &text) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// Gives the digest as 64 lowercase hex digits. The last argument 0 selects SHA-256; 1 would select
// SHA-224, which leaves the end of the buffer unset.
std::string sha256_hex(const std::string &text) {
    unsigned char d[32];
    mbedtls_sha256((const unsigned char *)text.data(), text.size(), d, 0);
    std::string out;
    // Two hex digits and the terminating NUL. The width in %02x keeps leading zeros: byte 10
    // becomes "0a", not "a".
    char b[3];
    for (unsigned char c : d) {
        snprintf(b, sizeof b, "%02x", c);
        out += b;
    }
    return out;
}

class RenewE2e : public E2eTest {
protected:
    std::string root() const { return tmp.path() + "/root"; }
    std::string www() const { return tmp.path() + "/www"; }
    // A lineage in webroot mode, as a run of today's command would replay it.
    std::string lineage(const std::string &cert_name, const std::string &webroot, const std::string &name) {
        // The directory is named after the certificate, and the same name finds the lineage again
        // in entry() and in the failure hook's file name.
        const std::string dir = root() + "/" + cert_name;
        // Makes the last path component only, so the test must create root() before its first
        // lineage.
        mkdir(dir.c_str(), 0700);
        Json args = Json::array({"--directory", ca().directory_url()});
        for (const std::string &a : ca().trust_args()) args.push_back(a);
        for (const std::string &a : {std::string("--webroot"), webroot, name}) args.push_back(a);
        // The text is returned exactly as written to lineage.json, because the paused case hashes
        // these bytes; dumping the JSON again elsewhere would risk a different digest.
        const std::string text = Json{{"version", 1},      {"cert_name", cert_name}, {"names", {name}},
                                      {"mode", "webroot"}, {"webroot", webroot},     {"arguments", args}}
                                     .dump();
        write_file(dir + "/lineage.json", text);
        return text;
    }
    // Runs one renewal pass over every lineage below root() and returns its JSON summary. The
    // summary is parsed whatever the exit code, since a pass with a failed lineage still reports
    // the others. Unparsable output yields an empty object, so the caller's checks fail on
    // defaults instead of throwing.
    Json pass(const std::vector<std::string> &extra, int expect_exit) {
        // The hook's own shell expands the variable in the redirection, so each lineage whose hook
        // runs gets a file of its own, such as hook-broken.
        std::vector<std::string> argv = {kTool, "renew", "--storage-root", root(), "--json", "--failure-hook",
                                         "env | grep ^LUMIVANE_ACME_ >" + tmp.path() +
                                             "/hook-$LUMIVANE_ACME_CERT_NAME"};
        argv.insert(argv.end(), extra.begin(), extra.end());
        CommandResult r = run_command(argv, {}, 600000);
        EXPECT_EQ(r.exit_code, expect_exit) << r.out << r.err;
        std::string why;
        std::optional<Json> v = parse_json_doc(r.out, &why);
        EXPECT_TRUE(v.has_value()) << why << "\n" << r.out << r.err;
        return v.value_or(Json::object());
    }
    // A lineage missing from the summary gives an empty object: its "result" then reads as "" and
    // the comparison fails with a readable message.
    static Json entry(const Json &summary, const std::string &cert_name) {
        for (const Json &l : summary.value("lineages", Json::array()))
            if (l.value("cert_name", "") == cert_name) return l;
        return Json::object();
    }
    // An absent or unreadable state also becomes an empty object, so callers see the defaults they
    // pass to value().
    static Json state(const std::string &dir) {
        return parse_json_doc(read_file(dir + "/renew-state.json")).value_or(Json::object());
    }
    Nginx nginx;
};

TEST_F(RenewE2e, MixedSetRenewsTheDueOneAndBacksOffTheBrokenOne) {
    mkdir(root().c_str(), 0700);
    mkdir(www().c_str(), 0755);
    // This directory exists, so answer files can be written there, but no nginx server has it as
    // root: the self-check for "broken" cannot succeed.
    mkdir((tmp.path() + "/unserved").c_str(), 0755);
    // The front name resolves to 127.0.0.2 for the command's own check.
    ASSERT_TRUE(nginx.start(nginx_webroot_server("127.0.0.1:80", www()) + nginx_webroot_server("127.0.0.2:80", www()),
                            {"127.0.0.1:80", "127.0.0.2:80"}))
        << nginx.output();
    lineage("due", www(), kE2eNames[0]);
    lineage("broken", tmp.path() + "/unserved", kE2eNames[1]);
    lineage("held", www(), kE2eNames[2]);
    const long long now = (long long)time(nullptr);
    // The window opens a day from now and the next check is due in an hour, so neither time is
    // reached while the test runs.
    write_file(root() + "/held/renewal-info.json",
               Json{{"checked", now}, {"next_check", now + 3600}, {"window_start", now + 86400},
                    {"window_end", now + 2 * 86400}}
                   .dump());
    const std::string paused_settings = lineage("paused", www(), kFrontName);
    // The next attempt is already ten seconds overdue, so back-off cannot be what holds this
    // lineage: the pause must. The digest matches the settings just written.
    write_file(root() + "/paused/renew-state.json",
               Json{{"failures", 20}, {"next_attempt", now - 10}, {"paused", true}, {"last_result", "failed"},
                    {"settings", sha256_hex(paused_settings)}}
                   .dump());

    // One failed lineage makes the whole pass exit 1, even though "due" is renewed in it.
    Json first = pass({}, 1);
    EXPECT_EQ(first.value("result", ""), "failed");
    EXPECT_EQ(entry(first, "due").value("result", ""), "renewed") << first.dump();
    EXPECT_TRUE(inspect_certificate(root() + "/due/fullchain.pem", root() + "/due/privkey.pem").key_matches);
    EXPECT_EQ(entry(first, "broken").value("result", ""), "failed");
    EXPECT_EQ(entry(first, "broken").value("error_kind", ""), "validation") << first.dump();
    EXPECT_EQ(entry(first, "held").value("result", ""), "skipped");
    EXPECT_EQ(entry(first, "paused").value("result", ""), "paused");
    // Neither left-out lineage ran: no process wrote a key or a lock there.
    for (const char *dir : {"held", "paused"})
        EXPECT_EQ(files_in(root() + "/" + dir).size(), 2u) << dir;

    const Json broken = state(root() + "/broken");
    EXPECT_EQ(broken.value("failures", 0), 1);
    // Both times come from the same state file, so the first back-off is exactly 60 seconds
    // however long the pass took.
    EXPECT_EQ(broken.value("next_attempt", 0LL) - broken.value("last_run", 0LL), 60);
    EXPECT_EQ(broken.value("last_error_kind", ""), "validation");
    EXPECT_EQ(state(root() + "/due").value("last_result", ""), "renewed");

    const std::string hook = read_file(tmp.path() + "/hook-broken");
    EXPECT_NE(hook.find("LUMIVANE_ACME_CERT_NAME=broken\n"), std::string::npos) << hook;
    EXPECT_NE(hook.find("LUMIVANE_ACME_NAMES=" + kE2eNames[1] + "\n"), std::string::npos) << hook;
    EXPECT_NE(hook.find("LUMIVANE_ACME_ERROR_KIND=validation\n"), std::string::npos) << hook;
    // No newline ends this needle, unlike those above, because the reason follows the name in the
    // error text.
    EXPECT_NE(hook.find("LUMIVANE_ACME_ERROR=preflight failed for " + kE2eNames[1]), std::string::npos) << hook;
    // Empty means the failure hook wrote nothing for the lineage that succeeded.
    EXPECT_EQ(read_file(tmp.path() + "/hook-due"), "");

    // The next pass: the renewed one is still valid, the broken one waits.
    Json second = pass({}, 0);
    EXPECT_EQ(entry(second, "due").value("result", ""), "not-due") << second.dump();
    EXPECT_EQ(entry(second, "broken").value("result", ""), "skipped");
    // Still 1: a skipped lineage is not counted as another failure, and the pass exits 0.
    EXPECT_EQ(state(root() + "/broken").value("failures", 0), 1);

    // --force tries the waiting one and the paused one; the broken one's count grows.
    Json forced = pass({"--force"}, 1);
    EXPECT_EQ(state(root() + "/broken").value("failures", 0), 2);
    EXPECT_EQ(entry(forced, "paused").value("result", ""), "renewed") << forced.dump();
    // Even --force leaves the lineage whose renewal window has not opened.
    EXPECT_EQ(entry(forced, "held").value("result", ""), "skipped");
}

}  // namespace
}  // namespace e2e
