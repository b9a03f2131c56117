// SPDX-License-Identifier: Apache-2.0
// A scripted ACME CA over real TLS for the answers a real CA does not give:
// every route has a sound default (directory, nonces, account, one order with
// one pending http-01 authorization for the first name ordered) that a test
// replaces where it needs to.
#pragma once
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "support/tls_server.h"

namespace testsupport {

class FakeCa {
public:
    // The raw reply for one request.
    using Route = std::function<std::string(const HttpRequest &)>;

    FakeCa();
    FakeCa(const FakeCa &) = delete;
    FakeCa &operator=(const FakeCa &) = delete;

    // Replaces the answer to "METHOD /path" (e.g. "POST /order").
    void on(const std::string &method_path, Route route);

    std::string url(const std::string &path) const { return server_.url(path); }
    std::string directory_url() const { return url("/dir"); }
    // Configuration JSON for acme_init against this CA with the given storage.
    std::string config(const std::string &storage_dir) const;
    // The member of that configuration that makes the library trust this
    // CA's certificate (the shared bundle, see tls_identity.h).
    std::string trust_member() const { return "\"ca_bundle\":\"" + bundle_ + "\""; }
    const std::string &bundle_path() const { return bundle_; }

    // A fresh nonce as a header line; every nonce handed out is remembered.
    std::string nonce_header();
    std::vector<std::string> issued_nonces() const;

    // The identifier values of the last newOrder the default route answered;
    // its default authorization is for the first of them, as a real CA's would be.
    std::vector<std::string> ordered_names() const;

    std::vector<HttpRequest> requests() const { return server_.requests(); }
    // The requests to "METHOD /path", in order.
    std::vector<HttpRequest> requests_to(const std::string &method_path) const;

    // Default bodies, for tests that change one detail.
    std::string order_json(int authorizations = 1) const;
    std::string authz_json(const std::string &domain, const std::string &status, const std::string &challenges,
                           bool wildcard = false) const;
    std::string http01_challenge(const std::string &token, const std::string &status = "pending") const;

private:
    std::string answer(const HttpRequest &request);

    mutable std::mutex mu_;
    std::map<std::string, Route> routes_;
    std::vector<std::string> nonces_;
    std::vector<std::string> ordered_;
    int next_nonce_ = 0;
    std::string bundle_;
    ScriptedTlsServer server_;  // last: its thread must stop before the routes go
};

}  // namespace testsupport
