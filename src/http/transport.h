// SPDX-License-Identifier: Apache-2.0
// How every connection to the CA is made: the certificates it is trusted
// through and the proxy it goes through. Process-wide, set by acme_init and
// used by every request of the HTTPS client, acme_https_request included.
#pragma once
#include <mbedtls/x509_crt.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "http/connect_tunnel.h"

namespace http {

struct TransportConfig {
    std::string ca_bundle;        // a PEM file of certificates to trust; empty: none
    bool ca_bundle_only = false;  // the bundle takes the place of the built-in roots
    bool system_trust = false;    // the operating system's store of roots too
    std::string proxy;            // an http:// proxy URL; empty: direct connections
};

// The trust anchors of one configuration, parsed once and shared read-only
// by the handshakes that use them.
class TrustAnchors {
public:
    TrustAnchors();
    ~TrustAnchors();
    TrustAnchors(const TrustAnchors &) = delete;
    TrustAnchors &operator=(const TrustAnchors &) = delete;

    mbedtls_x509_crt *chain() const { return &chain_; }
    size_t count() const { return count_; }
    // What they are, for messages: "the built-in roots and FILE".
    const std::string &description() const { return description_; }

    // Adds the certificates of a PEM text (or one DER certificate) and
    // names their source in the description. Returns how many were taken;
    // *unreadable counts those the parser refused.
    size_t add(const std::string &data, bool der, const std::string &source, size_t *unreadable);

private:
    mutable mbedtls_x509_crt chain_;
    size_t count_ = 0;
    std::vector<std::string> sources_;
    std::string description_;
};

struct Transport {
    TransportConfig config;  // as given
    std::shared_ptr<const TrustAnchors> anchors;
    std::optional<ProxyUrl> proxy;
    unsigned generation = 0;  // changes with every configuration
};

// Reads the bundle and the system's store and checks the proxy URL, then puts
// the result in force. 0, or -1 with the last error set (the settings in
// force are then the default ones). *notes gets lines for the run log.
int configure_transport(const TransportConfig &config, std::vector<std::string> *notes);
// The built-in roots and no proxy, as before any configuration.
void reset_transport();
// The settings in force.
std::shared_ptr<const Transport> current_transport();
// The configuration members that give the settings in force again (each
// preceded by a comma; "" for the default), for a reinitialisation.
std::string transport_members();

// Why a certificate verification failed, for the handshake's message: what
// the chain's top certificate was issued by (and that it is not trusted),
// and what fixes it. `flags` are the verification's result bits, `issuer`
// the top certificate's issuer name ("" when unknown).
std::string verification_advice(unsigned flags, const std::string &issuer, const std::string &host,
                                const TrustAnchors &anchors);

}  // namespace http
