// SPDX-License-Identifier: Apache-2.0
// A scripted HTTPS server on 127.0.0.1 for tests that need a CA-like peer:
// every request goes to a handler that returns the raw reply bytes.
#pragma once
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace testsupport {

struct HttpRequest {
    std::string method, target;
    int connection = 0;  // which connection carried it, counted from 1
    std::string head;  // request line + headers, without the empty line
    std::string body;
    // First header with this name (any case), value trimmed; "" if absent.
    std::string header(std::string_view name) const;
};

class ScriptedTlsServer {
public:
    // Called for every request; returns the raw bytes to send back (status
    // line, headers, body). The server then closes the connection, unless it
    // keeps it (see Options::keep_alive).
    // std::nullopt: never answer and keep the connection open until the
    // server is destroyed (a CA that accepts and hangs).
    using Handler = std::function<std::optional<std::string>(const HttpRequest &)>;

    struct Options {
        // A request announcing a longer body is recorded with an empty body
        // and the connection is closed at once, unread (a peer that hangs up
        // while the client is still sending).
        size_t max_body = 64u << 20;
        // Instead of closing, stop reading such a request and keep the
        // connection open until the server is destroyed (a peer that stalls
        // while the client is still sending).
        bool stall_on_oversized = false;
        // How the connection ends after a reply: with a close notification,
        // with a bare TCP close, or with a TCP reset (peers that hang up
        // without the TLS courtesy).
        enum class End { CloseNotify, Close, Reset };
        End end = End::CloseNotify;
        // A request for which this returns true gets no reply: the connection
        // is reset once the request is read (a connection that breaks while
        // the reply is due).
        std::function<bool(const HttpRequest &)> reset_instead;
        // Like an HTTP/1.1 server, read the next request on the same
        // connection after a reply with a Content-Length, unless the request
        // or the reply says "Connection: close".
        bool keep_alive = true;
        // A kept connection idle this long is closed with a close
        // notification; so is one idle when another client connects.
        int idle_close_ms = 5000;
        // A certificate of its own instead of the process's shared one (a
        // server the shared bundle does not vouch for).
        bool own_identity = false;
    };

    // Listens on 127.0.0.1 on a free port with the process's shared
    // self-signed P-256 certificate (CN localhost, SAN localhost and
    // 127.0.0.1; see tls_identity.h).
    // Serves one connection at a time on a background thread.
    explicit ScriptedTlsServer(Handler handler);
    ScriptedTlsServer(Handler handler, Options options);
    ScriptedTlsServer(const ScriptedTlsServer &) = delete;
    ScriptedTlsServer &operator=(const ScriptedTlsServer &) = delete;
    // Stops the thread and closes everything, bounded in time.
    ~ScriptedTlsServer();

    int port() const;
    // "https://127.0.0.1:<port><path>"
    std::string url(const std::string &path) const;
    // Every request seen so far, in order.
    std::vector<HttpRequest> requests() const;
    // Connections accepted so far.
    int connections() const;
    // Its certificate in PEM, for a client that is to trust it.
    const std::string &cert_pem() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// A full response text with Content-Length (and the given extra header lines,
// each ending in \r\n).
std::string http_response(int status, const std::string &body, const std::string &extra_headers = "");

}  // namespace testsupport
