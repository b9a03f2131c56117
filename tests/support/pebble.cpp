// SPDX-License-Identifier: Apache-2.0
#include "support/pebble.h"
#include "support/https_response.h"
#include "support/tls_identity.h"

#ifndef _WIN32
#include <unistd.h>
#endif

#include <cstdio>
#include <cstring>
#include <fstream>

namespace testsupport {

namespace {


bool write_text(const std::string &path, const std::string &text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    return static_cast<bool>(out);
}

// ,"externalAccountMACKeys":{...}, or nothing when there are none.
std::string eab_keys_member(const std::map<std::string, std::string> &keys) {
    if (keys.empty()) return "";
    std::string out = ",\"externalAccountMACKeys\":{";
    for (const auto &[kid, key] : keys) out += (out.back() == '{' ? "\"" : ",\"") + kid + "\":\"" + key + "\"";
    return out + "}";
}

}  // namespace

std::string pebble_program(const std::string &name) {
    const std::string local = std::string(LUMIVANE_SOURCE_DIR) + "/.deps/pebble/usr/bin/" + name;
#ifdef _WIN32
    // Started on the Linux side by the launcher, which starts only these
    // (scripts/setup --windows unpacks them).
    return local;
#else
    return access(local.c_str(), X_OK) == 0 ? local : "/usr/bin/" + name;
#endif
}

std::string pebble_testing_program(const std::string &name) {
    const std::string local = std::string(LUMIVANE_SOURCE_DIR) + "/.deps/pebble-testing/usr/bin/" + name;
#ifdef _WIN32
    return local;
#else
    return access(local.c_str(), X_OK) == 0 ? local : "";
#endif
}

Pebble::Pebble(PebbleOptions options) : options_(std::move(options)) {
    // Both ports were free a moment ago; a rare clash with another test
    // shows up as pebble exiting, so try again with new ports.
    for (int attempt = 0; attempt < 3 && !ok_; attempt++) ok_ = start();
}

Pebble::~Pebble() {
    if (process_) process_->stop();
}

bool Pebble::start() {
    if (process_) process_->stop();
    process_ = std::make_unique<ChildProcess>();
    const std::string cert = dir_.file("cert.pem"), key = dir_.file("key.pem");
    std::optional<TlsIdentity> identity = shared_localhost_identity(&problem_);
    if (!identity) return false;
    if (!write_text(cert, identity->cert_pem) || !write_text(key, identity->key_pem)) {
        problem_ = "cannot write the TLS identity";
        return false;
    }

    port_ = free_port();
    management_port_ = free_port();
    while (management_port_ == port_) management_port_ = free_port();
    if (options_.http_port == 0) options_.http_port = free_port();
    if (options_.tls_port == 0) options_.tls_port = free_port();

    char validity[64] = "";
    if (options_.certificate_validity_s > 0)
        snprintf(validity, sizeof validity, ",\"certificateValidityPeriod\":%d", options_.certificate_validity_s);
    std::string profiles;
    if (options_.testing_release)
        profiles = ",\"profiles\":{\"default\":{\"description\":\"The usual one\",\"validityPeriod\":7776000},"
                   "\"shortlived\":{\"description\":\"Six days\",\"validityPeriod\":" +
                   std::to_string(kShortlivedSeconds) + "}}";
    char config[2048];
    snprintf(config, sizeof config,
             "{\"pebble\":{\"listenAddress\":\"127.0.0.1:%d\",\"managementListenAddress\":\"127.0.0.1:%d\","
             "\"certificate\":\"%s\",\"privateKey\":\"%s\",\"httpPort\":%d,\"tlsPort\":%d,"
             "\"ocspResponderURL\":\"\",\"externalAccountBindingRequired\":%s%s%s%s}}\n",
             port_, management_port_, child_path(cert).c_str(), child_path(key).c_str(), options_.http_port,
             options_.tls_port, options_.eab_required ? "true" : "false", eab_keys_member(options_.eab_keys).c_str(),
             validity, profiles.c_str());
    const std::string config_path = dir_.file("pebble-config.json");
    if (!write_text(config_path, config)) {
        problem_ = "cannot write the pebble configuration";
        return false;
    }

    const std::string program =
        options_.testing_release ? pebble_testing_program("pebble") : pebble_program("pebble");
    if (program.empty()) {
        problem_ = "Pebble 2.10 is not in .deps/pebble-testing (scripts/setup fetches it)";
        return false;
    }
    std::vector<std::string> argv = {program, "-config", child_path(config_path)};
    if (!options_.dns_server.empty()) {
        argv.push_back("-dnsserver");
        argv.push_back(options_.dns_server);
    }
    std::vector<std::string> env = {"PEBBLE_VA_NOSLEEP=1", "PEBBLE_AUTHZREUSE=0",
                                    "PEBBLE_WFE_NONCEREJECT=" + std::to_string(options_.nonce_reject_percent)};
    if (options_.always_valid) env.push_back("PEBBLE_VA_ALWAYS_VALID=1");
    if (options_.alternate_roots > 0) env.push_back("PEBBLE_ALTERNATE_ROOTS=" + std::to_string(options_.alternate_roots));
    if (!process_->start(argv, env, dir_.file("pebble.log"))) {
        problem_ = "cannot start " + program;
        return false;
    }
    // Poll both listeners; give up early when pebble has exited.
    for (int i = 0; i < 150; i++) {
        if (!process_->running()) {
            problem_ = "pebble exited during start-up";
            return false;
        }
        if (wait_for_port("127.0.0.1", port_, 100) && wait_for_port("127.0.0.1", management_port_, 100)) {
            problem_.clear();
            return true;
        }
    }
    problem_ = "pebble did not answer within 15 seconds";
    return false;
}

std::string Pebble::set_renewal_info(const std::string &cert_pem, const std::string &ari_json) const {
    std::string pem;  // as a JSON string
    for (char c : cert_pem) pem += c == '\n' ? std::string("\\n") : std::string(1, c);
    std::string ari;
    for (char c : ari_json) ari += c == '"' ? std::string("\\\"") : std::string(1, c);
    const std::string body = "{\"certificate\":\"" + pem + "\",\"ariResponse\":\"" + ari + "\"}";
    const std::string url = "https://127.0.0.1:" + std::to_string(management_port_) + "/set-renewal-info/";
    // The management listener serves the certificate this fixture made for it.
    Response r;
    if (acme_https_request("POST", url.c_str(), "application/json", body.c_str(), 1, &r) != 0)
        return "POST " + url + ": " + acme_last_error();
    if (r.status != 200) return "POST " + url + " answered HTTP " + std::to_string(r.status) + ": " + r.text();
    return "";
}

std::string Pebble::root_pem(int n) const {
    Response r;
    const std::string url = "https://127.0.0.1:" + std::to_string(management_port_) + "/roots/" + std::to_string(n);
    // The management listener serves the certificate this fixture just made
    // for itself; what is read is checked by what the tests compare it with.
    if (acme_https_request("GET", url.c_str(), nullptr, nullptr, 1, &r) != 0 || r.status != 200) return "";
    return r.text();
}

std::string Pebble::output() const {
    std::string out = read_file(dir_.file("pebble.log"));
    if (!problem_.empty()) out += "\n[fixture] " + problem_ + "\n";
    return out;
}

}  // namespace testsupport
