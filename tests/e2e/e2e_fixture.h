// SPDX-License-Identifier: Apache-2.0
// Shared fixture of the end-to-end tests: one CA (mock DNS + Pebble) per test
// binary, a run log per test, short CA polls, and readers for what the
// library reports and stores.
#pragma once
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <iostream>
#include <string>
#include <vector>

#include "core/core.h"
#include "support/e2e_env.h"
#include "support/log_capture.h"
#include "support/poll_clock.h"
#include "support/process.h"
#include "support/strict_json.h"

namespace e2e {

using namespace testsupport;

class E2eTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        world_problem_ = e2e_world_problem();
        if (world_problem_.empty()) ca_ = new E2eCa();
    }
    static void TearDownTestSuite() {
        delete ca_;
        ca_ = nullptr;
    }

    void SetUp() override {
        ASSERT_EQ(world_problem_, "");
        ASSERT_TRUE(ca_ && ca_->ok()) << (ca_ ? ca_->output() : "");
    }
    void TearDown() override {
        acme_listener_stop();
        if (HasFailure() && ca_) std::cerr << ca_->output().substr(0, 20000) << "\n";
    }

    static E2eCa &ca() { return *ca_; }
    static bool ca_started() { return ca_ != nullptr; }

    // Configuration for acme_init; extra members are appended as written.
    std::string config(const std::string &extra = "") const {
        return "{\"directory_url\":\"" + ca_->directory_url() + "\",\"email\":\"\",\"storage_dir\":\"" + store() +
               "\"," + ca_->trust_member() + ",\"listen_addr\":\"127.0.0.1\",\"listen_port\":8080" + extra + "}";
    }
    std::string store() const { return tmp.path() + "/store"; }

    static std::string domains_json(const std::vector<std::string> &names) {
        std::string out = "{\"domains\":[";
        for (size_t i = 0; i < names.size(); ++i) out += (i ? ",\"" : "\"") + names[i] + "\"";
        return out + "]}";
    }

    // The status report, parsed strictly.
    JsonValue status() const {
        std::string why;
        std::string text = acme_status();
        auto v = parse_strict_json(text, &why);
        EXPECT_TRUE(v.has_value()) << why << "\n" << text;
        return v.value_or(JsonValue{});
    }
    std::string status_text(const std::string &member) const {
        JsonValue s = status();
        const JsonValue *m = s.get(member);
        return m ? m->text : "<absent " + member + ">";
    }

    // The challenge report of acme_check_http, parsed strictly.
    static JsonValue check_report() {
        std::string why;
        std::string text = acme_check_http();
        auto v = parse_strict_json(text, &why);
        EXPECT_TRUE(v.has_value()) << why << "\n" << text;
        return v.value_or(JsonValue{});
    }

    // Whether a line with this tag containing needle was logged, counting
    // from line `from` on.
    bool logged(const std::string &tag, const std::string &needle, size_t from = 0) const {
        std::vector<LogLine> lines = log.lines();
        for (size_t i = from; i < lines.size(); ++i)
            if (lines[i].tag == tag && lines[i].message.find(needle) != std::string::npos) return true;
        return false;
    }

    // init and order; the state after each step is checked in the status report.
    void init_and_order(const std::vector<std::string> &names, const std::string &extra_config = "") {
        ASSERT_EQ(acme_init(config(extra_config).c_str()), 0) << acme_last_error();
        EXPECT_EQ(status_text("state"), "inited");
        ASSERT_EQ(acme_order(domains_json(names).c_str()), 0) << acme_last_error();
        JsonValue s = status();
        EXPECT_EQ(s.get("state")->text, "ordered");
        std::vector<std::string> listed;
        for (const JsonValue &d : s.get("domains")->items) listed.push_back(d.text);
        EXPECT_EQ(listed, names);
        ASSERT_EQ(g.authz_count, (int)names.size());
    }

    // finalize and everything that must then hold about the stored files.
    void finalize_and_check_files(const std::vector<std::string> &names) {
        ASSERT_EQ(acme_finalize(), 0) << acme_last_error();
        JsonValue s = status();
        EXPECT_EQ(s.get("state")->text, "issued");
        EXPECT_EQ(s.get("cert_path")->text, store() + "/fullchain.pem");
        EXPECT_EQ(s.get("key_path")->text, store() + "/privkey.pem");
        for (const char *f : {"fullchain.pem", "cert.pem", "chain.pem", "privkey.pem", "certificate.pem", "private.key"})
            EXPECT_GT(read_file(store() + "/" + f).size(), 0u) << f;
        EXPECT_EQ(mode_of(store() + "/privkey.pem"), 0600);
        EXPECT_EQ(mode_of(store() + "/private.key"), 0600);
        EXPECT_EQ(mode_of(store()), 0700);
        EXPECT_EQ(read_file(store() + "/fullchain.pem"), acme_get_certificate());
        EXPECT_EQ(read_file(store() + "/privkey.pem"), acme_get_private_key());

        StoredCertificate cert = inspect_certificate(store() + "/fullchain.pem", store() + "/privkey.pem");
        ASSERT_EQ(cert.problem, "");
        std::vector<std::string> sorted_names = names, sorted_sans = cert.dns_names;
        std::sort(sorted_names.begin(), sorted_names.end());
        std::sort(sorted_sans.begin(), sorted_sans.end());
        EXPECT_EQ(sorted_sans, sorted_names);
        EXPECT_GE(cert.chain_length, 2);
        EXPECT_TRUE(cert.key_matches);
    }

    // reset ends the run: PEM texts emptied, paths and configuration kept.
    void reset_and_check() {
        std::string cert_path = acme_get_certificate_path(), key_path = acme_get_private_key_path();
        ASSERT_EQ(acme_reset(), 0) << acme_last_error();
        EXPECT_STREQ(acme_get_certificate(), "");
        EXPECT_STREQ(acme_get_private_key(), "");
        EXPECT_EQ(acme_get_certificate_path(), cert_path);
        EXPECT_EQ(acme_get_private_key_path(), key_path);
        JsonValue s = status();
        EXPECT_EQ(s.get("state")->text, "inited");
        EXPECT_EQ(s.get("cert_path")->text, cert_path);
        EXPECT_EQ(s.get("listener_running")->text, "0");
    }

    LogCapture log{3};
    TempDir tmp;

private:
    inline static std::string world_problem_;
    inline static E2eCa *ca_ = nullptr;
    // Pebble validates at once (PEBBLE_VA_NOSLEEP); waiting seconds between
    // polls would only slow the suite down.
    HurriedPollClock hurry_;
};

}  // namespace e2e
