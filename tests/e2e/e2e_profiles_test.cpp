// SPDX-License-Identifier: Apache-2.0
// The command against Pebble 2.10, which offers profiles: a six-day
// certificate kept in its profile on renewal, a profile the CA does not
// offer (refused, or given up with --profile-fallback), the CA's renewal
// information kept between runs, a window moved into the past, and a second
// order that names an already replaced certificate.
#include <ctime>
#include <fstream>

#include "e2e/e2e_fixture.h"
#include "stored_cert.h"
#include "support/command.h"
#include "support/json_doc.h"

namespace e2e {
namespace {

const std::string kTool = LUMIVANE_ACME_TOOL;

bool has(const std::string &haystack, const std::string &needle) { return haystack.find(needle) != std::string::npos; }

std::string rfc3339(long long t) {
    const std::string s = cli::utc_text(t);
    return s.substr(0, 10) + "T" + s.substr(11, 8) + "Z";
}

// Whether the serial in an ARI identifier begins with a zero byte (its
// base64url begins with "A" and then one of "A" to "P"): Pebble 2.6 cannot
// find the order of such a certificate named in "replaces" and answers 500;
// the tests take no chance on 2.10 doing better.
bool serial_has_leading_zero(const std::string &ari_id) {
    const size_t dot = ari_id.find('.');
    return dot != std::string::npos && ari_id.size() > dot + 2 && ari_id[dot + 1] == 'A' && ari_id[dot + 2] >= 'A' &&
           ari_id[dot + 2] <= 'P';
}

class ProfilesE2e : public E2eTest {
protected:
    static void SetUpTestSuite() {
        E2eTest::SetUpTestSuite();
        if (ca_started() && ca().ok())
            ca210_ = new Pebble(
                PebbleOptions{.http_port = 80, .dns_server = ca().dns().address(), .testing_release = true});
    }
    static void TearDownTestSuite() {
        delete ca210_;
        ca210_ = nullptr;
        E2eTest::TearDownTestSuite();
    }
    void SetUp() override {
        E2eTest::SetUp();
        ASSERT_TRUE(ca210_ && ca210_->ok()) << (ca210_ ? ca210_->output() : "");
        ASSERT_TRUE(nginx.start(nginx_proxy_server("127.0.0.1:80", 8080))) << nginx.output();
    }
    void TearDown() override {
        if (HasFailure() && ca210_) std::cerr << ca210_->output().substr(0, 20000) << "\n";
        E2eTest::TearDown();
    }

    CommandResult lumivane(const std::vector<std::string> &args) const {
        std::vector<std::string> argv = {kTool, "--directory", ca210_->directory_url(), "--storage", store(),
                                         "--listen", "127.0.0.1:8080"};
        for (const std::string &a : ca210_->trust_args()) argv.push_back(a);
        argv.insert(argv.end(), args.begin(), args.end());
        return run_command(argv);
    }
    static Json json_of(const CommandResult &r) {
        std::string why;
        std::optional<Json> v = parse_json_doc(r.out, &why);
        EXPECT_TRUE(v.has_value()) << why << "\n" << r.out << r.err;
        return v.value_or(Json::object());
    }
    static std::string text(const Json &v, const std::string &member) { return member_text(v, member); }
    cli::StoredCert stored() const { return cli::read_stored_cert(store() + "/fullchain.pem", store() + "/privkey.pem"); }
    // Makes Pebble answer the stored certificate's renewal information with a window.
    void move_window(long long start, long long end) const {
        const std::string ari = "{\"suggestedWindow\":{\"start\":\"" + rfc3339(start) + "\",\"end\":\"" +
                                rfc3339(end) + "\"}}";
        ASSERT_EQ(ca210_->set_renewal_info(read_file(store() + "/cert.pem"), ari), "");
    }
    // As if the CA's Retry-After had run out since the last run asked.
    void let_next_check_pass() const {
        std::optional<Json> kept = parse_json_doc(read_file(store() + "/renewal-info.json"));
        ASSERT_TRUE(kept && kept->is_object());
        (*kept)["checked"] = (long long)time(nullptr) - 7 * 3600;
        (*kept)["next_check"] = (long long)time(nullptr) - 3600;
        std::ofstream(store() + "/renewal-info.json", std::ios::trunc) << kept->dump();
    }

    Nginx nginx;
    inline static Pebble *ca210_ = nullptr;
};

// A shortlived certificate lives six days; the CA's renewal information is
// asked once and kept until its next check; a window the CA moves into the
// past renews at once in the same profile.
TEST_F(ProfilesE2e, ShortlivedCertificateRenewsInItsProfileWhenTheWindowPasses) {
    const std::string name = kE2eNames[0];
    CommandResult issue = lumivane({"--profile", "shortlived", "--json", name});
    ASSERT_EQ(issue.exit_code, 0) << issue.out << issue.err;
    Json i = json_of(issue);
    EXPECT_EQ(text(i, "result"), "issued");
    EXPECT_EQ(text(i, "profile"), "shortlived");
    EXPECT_EQ(i.value("profile_fallback", Json()), false);
    EXPECT_EQ(i["library"].value("profiles", Json()), Json::array({"default", "shortlived"})) << i["library"];
    EXPECT_EQ(text(i["library"], "profile"), "shortlived");
    const cli::StoredCert first = stored();
    ASSERT_EQ(first.problem, "");
    // Pebble counts the last second in: notAfter is notBefore + period - 1.
    EXPECT_GE(first.not_after - first.not_before, kShortlivedSeconds - 1);
    EXPECT_LE(first.not_after - first.not_before, kShortlivedSeconds);

    // Six days, a window days ahead: kept, and the CA's answer is kept too.
    CommandResult keep = lumivane({"--profile", "shortlived", "--json", name});
    ASSERT_EQ(keep.exit_code, 0) << keep.out << keep.err;
    Json k = json_of(keep);
    EXPECT_EQ(text(k, "result"), "still-valid");
    EXPECT_EQ(text(k, "rule"), "ari");
    EXPECT_EQ(k["renewal_window"].value("cached", Json()), false);
    std::optional<Json> kept = parse_json_doc(read_file(store() + "/renewal-info.json"));
    ASSERT_TRUE(kept) << read_file(store() + "/renewal-info.json");
    EXPECT_EQ(text(*kept, "ari_id"), first.ari_id);
    EXPECT_EQ((*kept)["next_check"].get<long long>() - (*kept)["checked"].get<long long>(), 6 * 3600);
    EXPECT_EQ(rfc3339((*kept)["window_start"].get<long long>()), text(k["renewal_window"], "start"));

    // The CA moves the window into the past; a run before the next check
    // does not ask, so it does not see that.
    const long long now = time(nullptr);
    move_window(now - 2 * 86400, now - 86400);
    CommandResult quiet = lumivane({"--profile", "shortlived", "--json", name});
    ASSERT_EQ(quiet.exit_code, 0) << quiet.out << quiet.err;
    Json q = json_of(quiet);
    EXPECT_EQ(text(q, "result"), "still-valid");
    EXPECT_EQ(q["renewal_window"].value("cached", Json()), true);
    EXPECT_EQ(text(q["renewal_window"], "start"), text(k["renewal_window"], "start"));

    let_next_check_pass();
    CommandResult renew = lumivane({"--profile", "shortlived", "--json", name});
    ASSERT_EQ(renew.exit_code, 0) << renew.out << renew.err;
    Json r = json_of(renew);
    EXPECT_EQ(text(r, "result"), "issued");
    EXPECT_EQ(text(r, "rule"), "ari");
    EXPECT_TRUE(has(text(r, "reason"), "has passed")) << text(r, "reason");
    if (!serial_has_leading_zero(first.ari_id)) {
        EXPECT_EQ(text(r, "replaces"), first.ari_id);
    }
    EXPECT_EQ(text(r, "profile"), "shortlived");
    const cli::StoredCert second = stored();
    EXPECT_NE(second.ari_id, first.ari_id);
    EXPECT_LE(second.not_after - second.not_before, kShortlivedSeconds);
}

// A profile the directory does not list is refused before anything is
// ordered, naming the ones it lists; --profile-fallback orders without it and warns.
TEST_F(ProfilesE2e, UnknownProfileIsRefusedOrGivenUp) {
    const std::string name = kE2eNames[1];
    CommandResult refused = lumivane({"--profile", "tlsserver", "--json", name});
    EXPECT_EQ(refused.exit_code, 1);
    const std::string error =
        "profile \"tlsserver\" is not offered by the CA (it offers: default, shortlived); nothing was ordered";
    EXPECT_EQ(refused.err, "lumivane-acme: " + error + "\n");
    Json f = json_of(refused);
    EXPECT_EQ(text(f, "error"), error);
    EXPECT_EQ(text(f, "error_kind"), "ca");
    EXPECT_EQ(text(f, "profile"), "tlsserver");
    EXPECT_FALSE(f.contains("files") && f["files"].contains("fullchain"));

    const std::string log_path = tmp.file("fallback.log");
    CommandResult fallback = lumivane({"--profile", "tlsserver", "--profile-fallback", "--log", log_path, name});
    ASSERT_EQ(fallback.exit_code, 0) << fallback.out << fallback.err;
    EXPECT_TRUE(has(read_file(log_path), " WARN  order: " + error + "; --profile-fallback")) << read_file(log_path);
    EXPECT_TRUE(has(fallback.out, "] order      WARNING " + error +
                                      "; --profile-fallback: ordering with the CA's default profile"))
        << fallback.out;
    EXPECT_TRUE(has(fallback.out, "  profile:   the CA's default (tlsserver was refused)")) << fallback.out;
    EXPECT_EQ(stored().problem, "");
}

// A second order that names a certificate the CA saw replaced already goes
// on without "replaces" and says so.
TEST_F(ProfilesE2e, AlreadyReplacedOrdersAgainWithoutReplaces) {
    const std::string name = kE2eNames[2];
    ASSERT_EQ(lumivane({"--profile", "default", name}).exit_code, 0);
    const cli::StoredCert first = stored();
    if (serial_has_leading_zero(first.ari_id)) GTEST_SKIP() << "Pebble may not find this serial's order";
    const std::string old_chain = read_file(store() + "/fullchain.pem"), old_cert = read_file(store() + "/cert.pem"),
                      old_key = read_file(store() + "/privkey.pem");
    const long long now = time(nullptr);
    move_window(now - 2 * 86400, now - 86400);
    CommandResult renew = lumivane({"--profile", "default", "--json", name});
    ASSERT_EQ(renew.exit_code, 0) << renew.out << renew.err;
    ASSERT_EQ(text(json_of(renew), "replaces"), first.ari_id);

    // The old set back in place, as a restored backup would put it.
    for (const auto &[file, content] : {std::pair<std::string, std::string>{"fullchain.pem", old_chain},
                                        {"cert.pem", old_cert},
                                        {"privkey.pem", old_key}})
        std::ofstream(store() + "/" + file, std::ios::trunc) << content;
    std::remove((store() + "/renewal-info.json").c_str());
    const std::string log_path = tmp.file("again.log");
    CommandResult again = lumivane({"--profile", "default", "--json", "--log", log_path, name});
    ASSERT_EQ(again.exit_code, 0) << again.out << again.err;
    Json a = json_of(again);
    EXPECT_EQ(text(a, "result"), "issued");
    EXPECT_FALSE(a.contains("replaces"));
    const std::string log_text = read_file(log_path);
    EXPECT_TRUE(has(log_text, "order: the CA says the certificate " + first.ari_id +
                                  " was already replaced; ordering without \"replaces\""))
        << log_text.substr(0, 20000);
    EXPECT_NE(stored().ari_id, first.ari_id);
}

}  // namespace
}  // namespace e2e
