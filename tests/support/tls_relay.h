// SPDX-License-Identifier: Apache-2.0
// A TLS relay in front of a local TLS server (the test CA): it ends TLS with
// its own identity, passes each request's bytes on unchanged (Host header
// included, so the server names the relay in its URLs) and returns the reply
// unchanged. Requests the test picks meet a fault instead: a TCP reset
// before or after the server acted, an error status of the relay's own, or the
// server's reply cut short.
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
    enum class Fault {
        ResetBeforeUpstream,  // the server never sees the request
        ResetAfterUpstream,   // the server acted; its reply is lost
        Status,               // a problem document with `status` instead of relaying
        Cut,                  // the reply up to `fraction` of its body, then the end of the connection
    };
    struct FaultRule {
        std::function<bool(const HttpRequest &)> pick;
        Fault fault = Fault::ResetBeforeUpstream;
        double fraction = 0.5;  // Cut only
        int times = 1;          // how many picked requests meet it
        int status = 500;       // Status only
    };
    // The next request for which pick returns true is reset, not relayed.
    void reset_next(std::function<bool(const HttpRequest &)> pick);
    // Replaces the rule in force; picked requests meet its fault until its
    // times are used up.
    void set_fault(FaultRule rule);
    // How many requests met a fault so far.
    int faults_applied() const;
    // Every request seen, the reset ones included, in order.
    std::vector<HttpRequest> requests() const { return server_->requests(); }
    // Why a relayed exchange failed, if one did.
    std::string problem() const;

private:
    bool take_reset(const HttpRequest &r);
    std::optional<std::string> relay(const HttpRequest &r);
    // The fault for r, used up by this call; nullopt when r is relayed as it is.
    std::optional<FaultRule> take_fault(const HttpRequest &r, bool resets);
    std::string forward(const HttpRequest &r, std::string *problem);

    int upstream_port_;
    mutable std::mutex mu_;
    FaultRule rule_;
    int applied_ = 0;
    std::string problem_;
    std::unique_ptr<ScriptedTlsServer> server_;  // last: its thread uses the members above
};

}  // namespace testsupport
