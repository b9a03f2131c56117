// SPDX-License-Identifier: Apache-2.0
// A real test CA for the tests: Debian's pebble on loopback ports, with a
// fresh self-signed TLS certificate and its own configuration per instance.
#pragma once
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "support/process.h"

namespace testsupport {

struct PebbleOptions {
    int nonce_reject_percent = 0;  // PEBBLE_WFE_NONCEREJECT (pebble's own default is 5)
    int http_port = 0;             // port validation fetches http-01 tokens on; 0 = a free port with nothing on it
    int tls_port = 0;              // tls-alpn-01 port; 0 = a free port
    std::string dns_server;        // passed as -dnsserver (e.g. "127.0.0.1:8053"); empty = not passed
    bool always_valid = false;     // PEBBLE_VA_ALWAYS_VALID=1: authorizations validate without a fetch
    int certificate_validity_s = 0;  // lifetime of issued certificates; 0 = pebble's default (5 years)
    // Debian testing's Pebble 2.10 (.deps/pebble-testing), with the profiles
    // "default" (90 days) and "shortlived" (six days). It gives an order that
    // names no profile one of them at random.
    bool testing_release = false;
    // External Account Binding: required for new accounts, and the key ids
    // with their base64url HMAC keys pebble accepts.
    bool eab_required = false;
    std::map<std::string, std::string> eab_keys = {};
    int alternate_roots = 0;  // PEBBLE_ALTERNATE_ROOTS: chains under further roots, offered as Link alternates
};

inline constexpr long long kShortlivedSeconds = 518400;

// Path of Pebble 2.10's programs, or "" when scripts/setup has not fetched them.
std::string pebble_testing_program(const std::string &name);

// Path of one of pebble's programs ("pebble", "pebble-challtestsrv"): the
// Debian 13 build scripts/setup unpacks into .deps/pebble when it is there
// (it serves renewal information), else the system's.
std::string pebble_program(const std::string &name);

class Pebble {
public:
    // Starts pebble on 127.0.0.1 and waits (bounded) until it answers.
    explicit Pebble(PebbleOptions options = {});
    Pebble(const Pebble &) = delete;
    Pebble &operator=(const Pebble &) = delete;
    ~Pebble();

    bool ok() const { return ok_ && process_ && process_->running(); }
    std::string directory_url() const { return "https://127.0.0.1:" + std::to_string(port_) + "/dir"; }
    int port() const { return port_; }
    int management_port() const { return management_port_; }
    int http_port() const { return options_.http_port; }
    // How a test tells the command (arguments) or the library (a member of
    // the configuration JSON) to trust this CA's HTTPS certificate. Every
    // test takes them from here, so the trust can change in one place.
    // A bundle file holding its certificate.
    std::vector<std::string> trust_args() const { return {"--ca-bundle", bundle_path()}; }
    std::string trust_member() const { return "\"ca_bundle\":\"" + bundle_path() + "\""; }
    std::string bundle_path() const { return dir_.file("cert.pem"); }
    // The PEM certificate of pebble's n-th root (0: the default chain's),
    // from its management interface; empty when it cannot be read.
    std::string root_pem(int n) const;
    // pebble's stdout and stderr so far (plus the fixture's own start-up
    // problems), for failure messages.
    std::string output() const;
    // Pebble 2.10's management call that makes the CA answer renewal
    // information for the certificate (PEM) with ari_json (a renewalInfo
    // object); "" on success, else why not.
    std::string set_renewal_info(const std::string &cert_pem, const std::string &ari_json) const;

private:
    bool start();

    PebbleOptions options_;
    TempDir dir_;
    std::unique_ptr<ChildProcess> process_;
    int port_ = 0;
    int management_port_ = 0;
    bool ok_ = false;
    std::string problem_;
};

}  // namespace testsupport
