// A TLS relay in front of a local TLS server (the test CA): it ends TLS with
// its own identity, passes each request's bytes on unchanged (Host header
// included, so the server names the relay in its URLs) and returns the reply
// unchanged. A request the test picks is answered with a TCP reset instead.
#pragma once
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "support/tls_server.h"

namespace testsupport {

class TlsRelay {
public:
    explicit TlsRelay(int upstream_port);
    TlsRelay(const TlsRelay &) = delete;
    TlsRelay &operator=(const TlsRelay &) = delete;

    std::string url(const std::string &path) const { return server_->url(path); }
    // The next request for which pick returns true is reset, not relayed.
    void reset_next(std::function<bool(const HttpRequest &)> pick);
    // Every request seen, the reset ones included, in order.
    std::vector<HttpRequest> requests() const { return server_->requests(); }
    // Why a relayed exchange failed, if one did.
    std::string problem() const;

private:
    bool take_reset(const HttpRequest &r);
    std::optional<std::string> relay(const HttpRequest &r);

    int upstream_port_;
    mutable std::mutex mu_;
    std::function<bool(const HttpRequest &)> pick_;
    std::string problem_;
    std::unique_ptr<ScriptedTlsServer> server_;  // last: its thread uses the members above
};

}  // namespace testsupport
