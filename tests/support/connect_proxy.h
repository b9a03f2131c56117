// SPDX-License-Identifier: Apache-2.0
// A small HTTP proxy on 127.0.0.1 for the tests: it answers CONNECT only,
// opens tunnels to loopback ports, and can ask for basic authentication or
// refuse every tunnel. One tunnel at a time on a background thread, every
// wait bounded.
#pragma once
#include <memory>
#include <string>
#include <vector>

namespace testsupport {

class ConnectProxy {
public:
    struct Options {
        // "user:password" the proxy asks for (407 without it); empty: none.
        std::string credentials;
        // Instead of a tunnel, this status and reason (for example "403 Forbidden").
        std::string refuse_with;
    };
    ConnectProxy();
    explicit ConnectProxy(Options options);
    ConnectProxy(const ConnectProxy &) = delete;
    ConnectProxy &operator=(const ConnectProxy &) = delete;
    ~ConnectProxy();

    int port() const;
    // "http://127.0.0.1:<port>", with "user:password@" when given.
    std::string url(const std::string &userinfo = "") const;
    // The head of every request, in order (request line and headers).
    std::vector<std::string> requests() const;
    // Tunnels opened to the target.
    int tunnels() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace testsupport
