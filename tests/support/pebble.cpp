// SPDX-License-Identifier: Apache-2.0
#include "support/pebble.h"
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
    char config[2048];
    snprintf(config, sizeof config,
             "{\"pebble\":{\"listenAddress\":\"127.0.0.1:%d\",\"managementListenAddress\":\"127.0.0.1:%d\","
             "\"certificate\":\"%s\",\"privateKey\":\"%s\",\"httpPort\":%d,\"tlsPort\":%d,"
             "\"ocspResponderURL\":\"\",\"externalAccountBindingRequired\":false%s}}\n",
             port_, management_port_, child_path(cert).c_str(), child_path(key).c_str(), options_.http_port,
             options_.tls_port, validity);
    const std::string config_path = dir_.file("pebble-config.json");
    if (!write_text(config_path, config)) {
        problem_ = "cannot write the pebble configuration";
        return false;
    }

    const std::string program = pebble_program("pebble");
    std::vector<std::string> argv = {program, "-config", child_path(config_path)};
    if (!options_.dns_server.empty()) {
        argv.push_back("-dnsserver");
        argv.push_back(options_.dns_server);
    }
    std::vector<std::string> env = {"PEBBLE_VA_NOSLEEP=1", "PEBBLE_AUTHZREUSE=0",
                                    "PEBBLE_WFE_NONCEREJECT=" + std::to_string(options_.nonce_reject_percent)};
    if (options_.always_valid) env.push_back("PEBBLE_VA_ALWAYS_VALID=1");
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

std::string Pebble::output() const {
    std::string out = read_file(dir_.file("pebble.log"));
    if (!problem_.empty()) out += "\n[fixture] " + problem_ + "\n";
    return out;
}

}  // namespace testsupport
