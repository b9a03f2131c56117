// SPDX-License-Identifier: Apache-2.0
// A small scripted plain-HTTP server for tests: listens on a loopback
// address, serves one connection at a time and lets the test decide the raw
// bytes of every reply (or a close, a reset, an endless stream).
#pragma once
#include <atomic>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace testsupport {

// One request as the server read it.
struct PlainRequest {
    std::string raw;     // request line and headers as received
    std::string method;  // "GET"
    std::string target;  // "/path?query"
    std::string host;    // value of the Host header ("" when absent)
    int port = 0;        // the server's own port, handy for absolute redirects
};

// What the server does with one connection.
struct PlainReply {
    enum class Kind { Send, Close, Reset, Stream, Hold };
    Kind kind = Kind::Send;
    std::string bytes;        // Send, Hold: the whole reply; Stream: the head sent first
    size_t stream_bytes = 0;  // Stream: body bytes to send after the head at most

    static PlainReply raw(std::string bytes) { return {Kind::Send, std::move(bytes), 0}; }
    // "HTTP/1.1 <status> X" with the given extra header lines and body.
    static PlainReply http(int status, const std::string &headers, const std::string &body);
    // Closes after reading the request, without a byte of reply.
    static PlainReply close() { return {Kind::Close, "", 0}; }
    // Aborts the connection with a TCP reset once the request is read.
    static PlainReply reset() { return {Kind::Reset, "", 0}; }
    // Sends the reply, then keeps the connection open (ignoring "Connection:
    // close") until the peer closes it or the server stops.
    static PlainReply hold(std::string bytes) { return {Kind::Hold, std::move(bytes), 0}; }
    // Sends head, then stream_pattern() bytes until the peer goes or max_body.
    static PlainReply stream(std::string head, size_t max_body) {
        return {Kind::Stream, std::move(head), max_body};
    }
};

// The byte at offset i of a streamed body: lets a test check what it kept.
char stream_pattern(size_t i);

class PlainHttpServer {
public:
    using Handler = std::function<PlainReply(const PlainRequest &)>;

    // addr is a loopback address, IPv4 or IPv6 ("::1"); port 0 picks a free one.
    explicit PlainHttpServer(Handler handler, std::string addr = "127.0.0.1", int port = 0);
    PlainHttpServer(const PlainHttpServer &) = delete;
    PlainHttpServer &operator=(const PlainHttpServer &) = delete;
    ~PlainHttpServer() { stop(); }

    // Binds, listens and starts the serving thread; false (with errno kept)
    // when the address cannot be bound.
    bool start();
    void stop();

    int port() const { return port_; }
    const std::string &addr() const { return addr_; }
    // "http://<addr>:<port>"
    std::string url() const;

    std::vector<PlainRequest> requests() const;
    int connections() const { return connections_.load(); }

private:
    void serve();
    void handle(int fd);

    Handler handler_;
    std::string addr_;
    int port_;
    int listen_fd_ = -1;
    std::atomic<bool> stopping_{false};
    std::atomic<int> connections_{0};
    std::thread thread_;
    mutable std::mutex mutex_;
    std::vector<PlainRequest> requests_;
};

}  // namespace testsupport
