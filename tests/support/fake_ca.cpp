// SPDX-License-Identifier: Apache-2.0
#include "support/fake_ca.h"

#include "support/jws_check.h"
#include "support/tls_identity.h"

namespace testsupport {

// Members are built in declaration order, so the mutex and the route map exist before the server
// can call answer(). The optional it gets holds a value for every request.
FakeCa::FakeCa()
    : bundle_(shared_identity_bundle()),
      server_([this](const HttpRequest &r) { return std::optional<std::string>(answer(r)); }) {
    on("GET /dir", [this](const HttpRequest &) {
        return http_response(200, "{\"newNonce\":\"" + url("/nonce") + "\",\"newAccount\":\"" + url("/acct") +
                                      "\",\"newOrder\":\"" + url("/order") + "\"}",
                             "Content-Type: application/json\r\n");
    });
    on("HEAD /nonce", [this](const HttpRequest &) { return http_response(200, "", nonce_header()); });
    on("POST /acct", [this](const HttpRequest &) {
        return http_response(201, "{\"status\":\"valid\"}", nonce_header() + "Location: " + url("/acct/1") + "\r\n");
    });
    // A body that cannot be decoded, or has no identifiers, is not refused: it gives an empty name
    // list and still a 201.
    on("POST /order", [this](const HttpRequest &r) {
        std::vector<std::string> names;
        std::optional<DecodedJws> jws = decode_jws(r.body);
        std::optional<JsonValue> payload = jws ? parse_strict_json(jws->payload) : std::nullopt;
        const JsonValue *ids = payload ? payload->get("identifiers") : nullptr;
        for (const JsonValue &id : ids ? ids->items : std::vector<JsonValue>{})
            if (const JsonValue *v = id.get("value")) names.push_back(v->text);
        {
            // The lock must end before the reply is built, because nonce_header() takes the same
            // non-recursive mutex and would deadlock.
            std::lock_guard<std::mutex> lock(mu_);
            ordered_ = names;
        }
        return http_response(201, order_json(), nonce_header() + "Location: " + url("/order/1") + "\r\n");
    });
    // This is the only authorization with a default route. A test that lists more through
    // order_json must add routes for /authz/1 and up.
    on("POST /authz/0", [this](const HttpRequest &) {
        std::vector<std::string> names = ordered_names();
        return http_response(200, authz_json(names.empty() ? "example.com" : names[0], "pending",
                                             http01_challenge("token0")),
                             nonce_header());
    });
}

void FakeCa::on(const std::string &method_path, Route route) {
    // Tests may replace a route while the server is running, since answer() reads the map under
    // the same lock.
    std::lock_guard<std::mutex> lock(mu_);
    routes_[method_path] = std::move(route);
}

std::string FakeCa::config(const std::string &storage_dir) const {
    return "{\"directory_url\":\"" + directory_url() + "\",\"storage_dir\":\"" + storage_dir + "\"," + trust_member() + "}";
}

std::string FakeCa::nonce_header() {
    // Counting and remembering happen under one lock, so the list keeps the order of issue,
    // starting with fake-nonce-0.
    std::lock_guard<std::mutex> lock(mu_);
    std::string nonce = "fake-nonce-" + std::to_string(next_nonce_++);
    nonces_.push_back(nonce);
    return "Replay-Nonce: " + nonce + "\r\n";
}

std::vector<std::string> FakeCa::issued_nonces() const {
    std::lock_guard<std::mutex> lock(mu_);
    return nonces_;
}

std::vector<std::string> FakeCa::ordered_names() const {
    std::lock_guard<std::mutex> lock(mu_);
    return ordered_;
}

std::vector<HttpRequest> FakeCa::requests_to(const std::string &method_path) const {
    std::vector<HttpRequest> out;
    for (const HttpRequest &r : requests())
        if (r.method + " " + r.target == method_path) out.push_back(r);
    return out;
}

std::string FakeCa::order_json(int authorizations) const {
    std::string list;
    // The comma goes before every entry but the first: 2 lists /authz/0 and /authz/1, and 0 gives
    // an empty array.
    for (int i = 0; i < authorizations; i++) list += (i ? ",\"" : "\"") + url("/authz/" + std::to_string(i)) + "\"";
    return "{\"status\":\"pending\",\"authorizations\":[" + list + "],\"finalize\":\"" + url("/order/1/finalize") +
           "\"}";
}

std::string FakeCa::authz_json(const std::string &domain, const std::string &status, const std::string &challenges,
                               bool wildcard) const {
    // challenges is pasted as raw JSON, so several objects must already be joined by commas. The
    // wildcard member is left out when false.
    return "{\"identifier\":{\"type\":\"dns\",\"value\":\"" + domain + "\"},\"status\":\"" + status +
           "\",\"challenges\":[" + challenges + "]" + (wildcard ? ",\"wildcard\":true" : "") + "}";
}

std::string FakeCa::http01_challenge(const std::string &token, const std::string &status) const {
    // The challenge URL has no default route, so it answers 404 until a test adds "POST /chall/"
    // plus the token.
    return "{\"type\":\"http-01\",\"url\":\"" + url("/chall/" + token) + "\",\"token\":\"" + token +
           "\",\"status\":\"" + status + "\"}";
}

std::string FakeCa::answer(const HttpRequest &request) {
    Route route;
    {
        std::lock_guard<std::mutex> lock(mu_);
        auto it = routes_.find(request.method + " " + request.target);
        // The route is copied and run after the lock is released, because the default handlers
        // lock mu_ themselves. The copy also stays valid if on() replaces the entry meanwhile.
        if (it != routes_.end()) route = it->second;
    }
    if (!route) return http_response(404, "{\"type\":\"urn:ietf:params:acme:error:malformed\"}");
    return route(request);
}

}  // namespace testsupport
