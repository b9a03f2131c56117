// SPDX-License-Identifier: Apache-2.0
#include "support/connect_proxy.h"

#include <mbedtls/base64.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "http/net.h"

namespace testsupport {

namespace {

// Also the longest that the accept loop or a quiet tunnel goes without looking at the stop flag.
constexpr int kSliceMs = 50;
constexpr size_t kMaxHead = 16384;
// A tunnel ends when neither side sends for this long, or after the last
// of its turns: a test never waits on the proxy for ever.
constexpr int kIdleTunnelMs = 10000;
constexpr int kMaxTunnelTurns = 200000;
// Connections served at once (a kept connection to the CA stays open while
// the next request makes another); further ones wait in the backlog.
constexpr size_t kMaxClients = 16;

// The caller makes sure that a has at least as many characters as b. The casts matter because
// tolower is undefined for negative char values.
bool same_name(const char *a, const std::string &b) {
    for (size_t i = 0; i < b.size(); ++i)
        if (std::tolower((unsigned char)a[i]) != std::tolower((unsigned char)b[i])) return false;
    return true;
}

// Looks only behind line ends, so the request line is never taken for a header. The first match
// wins, and an absent or empty header gives "".
std::string header_value(const std::string &head, const std::string &name) {
    size_t at = 0;
    while ((at = head.find("\r\n", at)) != std::string::npos) {
        at += 2;
        if (head.size() - at > name.size() && same_name(head.c_str() + at, name) && head[at + name.size()] == ':') {
            size_t start = head.find_first_not_of(' ', at + name.size() + 1);
            // The last header has no line end, since serve cuts the terminator off. end is then
            // npos and substr runs to the end of the text.
            size_t end = head.find("\r\n", at);
            if (start == std::string::npos || start > end) return "";
            return head.substr(start, end - start);
        }
    }
    return "";
}

std::string base64(const std::string &plain) {
    // Has room for 381 bytes of input, which make 508 characters and a NUL. Longer input does not
    // fit and gives "".
    unsigned char out[512];
    size_t n = 0;
    if (mbedtls_base64_encode(out, sizeof out, &n, reinterpret_cast<const unsigned char *>(plain.data()),
                              plain.size()) != 0)
        return "";
    return std::string(reinterpret_cast<const char *>(out), n);
}

bool send_text(int fd, const std::string &text) { return net::send_all(fd, text.data(), text.size()); }

}  // namespace

struct ConnectProxy::Impl {
    Options options;
    net::Socket listener;
    int port = 0;
    std::atomic<bool> stop{false};
    std::atomic<int> tunnels{0};
    // Guards heads, which the client threads append to while a test reads them through requests().
    mutable std::mutex mu;
    std::vector<std::string> heads;
    std::thread thread;
    std::vector<std::thread> clients;  // the accepting thread's own
    // Counts connections being served now. clients cannot tell this, as it keeps finished threads
    // until the final join.
    std::atomic<size_t> active{0};

    void run() {
        while (!stop.load()) {
            pollfd p{};
            p.fd = listener.get();
            p.events = POLLIN;
            if (active.load() >= kMaxClients || platform::poll_sockets(&p, 1, kSliceMs) <= 0) {
                // At the limit the poll is skipped, so this sleep keeps the loop from spinning
                // until a client ends.
                if (active.load() >= kMaxClients) std::this_thread::sleep_for(std::chrono::milliseconds(kSliceMs));
                continue;
            }
            int fd = platform::accept_socket(listener.get(), nullptr, nullptr, false);
            if (fd < 0) continue;
            // Counted before the thread starts, so the next turn of the loop already sees this
            // client.
            active.fetch_add(1);
            clients.emplace_back([this, fd] {
                net::Socket client(fd);
                net::set_io_timeouts(client.get(), 5000);
                serve(client.get());
                // Closed before the count drops, so an ended client does not still hold its socket
                // when its place is given away.
                client.reset();
                active.fetch_sub(1);
            });
        }
        // The threads use this object, so run does not end before they all have.
        for (std::thread &t : clients) t.join();
    }

    void serve(int fd) {
        std::string head;
        char buf[4096];
        while (head.find("\r\n\r\n") == std::string::npos) {
            if (head.size() > kMaxHead || stop.load()) return;
            ssize_t n = net::recv_some(fd, buf, sizeof buf);
            if (n <= 0) return;
            head.append(buf, (size_t)n);
        }
        // Anything after the blank line is dropped as well, so a client has to wait for the 200
        // before it sends tunnel bytes.
        head.erase(head.find("\r\n\r\n"));
        {
            // Recorded before any check, so requests() also shows the requests that are refused
            // below.
            std::lock_guard<std::mutex> lock(mu);
            heads.push_back(head);
        }
        // "CONNECT 127.0.0.1:14000 HTTP/1.1"
        const std::string line = head.substr(0, head.find("\r\n"));
        // In the example the spaces are at 7 and 23, so the authority is the 15 characters from 8.
        // With a single space both positions are equal and the request gets 405.
        const size_t sp1 = line.find(' '), sp2 = line.rfind(' ');
        if (line.rfind("CONNECT ", 0) != 0 || sp2 <= sp1) {
            send_text(fd, "HTTP/1.1 405 Method Not Allowed\r\nContent-Length: 0\r\n\r\n");
            return;
        }
        const std::string authority = line.substr(sp1 + 1, sp2 - sp1 - 1);
        if (!options.credentials.empty() &&
            header_value(head, "Proxy-Authorization") != "Basic " + base64(options.credentials)) {
            send_text(fd, "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic "
                          "realm=\"test\"\r\nContent-Length: 0\r\n\r\n");
            return;
        }
        if (!options.refuse_with.empty()) {
            send_text(fd, "HTTP/1.1 " + options.refuse_with + "\r\nContent-Length: 0\r\n\r\n");
            return;
        }
        // Without a colon, npos plus 1 wraps to 0 and both parts become the whole text; the check
        // below then answers 403.
        const size_t colon = authority.rfind(':');
        const std::string host = authority.substr(0, colon), port_text = authority.substr(colon + 1);
        // Loopback only: the tests' world ends there.
        if (colon == std::string::npos || (host != "127.0.0.1" && host != "localhost")) {
            send_text(fd, "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n");
            return;
        }
        std::string why;
        // Connected before the 200 is sent, so a target that cannot be reached is still reported
        // as 502.
        net::Socket upstream = net::connect_tcp(host.c_str(), port_text.c_str(), 5000, 5000, &why);
        if (!upstream.valid()) {
            send_text(fd, "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n");
            return;
        }
        if (!send_text(fd, "HTTP/1.1 200 Connection established\r\n\r\n")) return;
        // Only tunnels whose 200 was sent are counted, not refused or failed requests.
        tunnels.fetch_add(1);
        relay(fd, upstream.get());
    }

    // Passes bytes both ways until one side closes or both stay silent.
    void relay(int a, int b) {
        char buf[16384];
        auto last = std::chrono::steady_clock::now();
        for (int turn = 0; turn < kMaxTunnelTurns && !stop.load(); ++turn) {
            pollfd p[2]{};
            p[0].fd = a;
            p[0].events = POLLIN;
            p[1].fd = b;
            p[1].events = POLLIN;
            int n = platform::poll_sockets(p, 2, kSliceMs);
            if (n < 0 && errno != EINTR) return;
            // A timeout and an interrupted poll are treated alike: the tunnel goes on until the
            // silence reaches the limit, about 200 slices of 50 ms.
            if (n <= 0) {
                if (std::chrono::steady_clock::now() - last > std::chrono::milliseconds(kIdleTunnelMs)) return;
                continue;
            }
            last = std::chrono::steady_clock::now();
            for (int side = 0; side < 2; ++side) {
                // Hang-ups and errors are read too, since the read then returns 0 or less and ends
                // the tunnel.
                if (!(p[side].revents & (POLLIN | POLLHUP | POLLERR))) continue;
                ssize_t got = net::recv_some(p[side].fd, buf, sizeof buf);
                if (got <= 0) return;
                if (!net::send_all(p[1 - side].fd, buf, (size_t)got)) return;
            }
        }
    }
};

ConnectProxy::ConnectProxy() : ConnectProxy(Options{}) {}

ConnectProxy::ConnectProxy(Options options) : impl_(std::make_unique<Impl>()) {
    impl_->options = std::move(options);
    impl_->listener = net::Socket(platform::open_socket(AF_INET, SOCK_STREAM, 0));
    if (!impl_->listener.valid()) throw std::runtime_error("connect_proxy: socket failed");
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    // The port stays 0, so the system picks a free one, which getsockname then writes back into
    // sa.
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sa;
    if (platform::bind_listener(impl_->listener.get(), (sockaddr *)&sa, sizeof sa) < 0 ||
        ::listen(impl_->listener.get(), 8) < 0 || getsockname(impl_->listener.get(), (sockaddr *)&sa, &len) < 0)
        throw std::runtime_error("connect_proxy: bind/listen failed");
    impl_->port = ntohs(sa.sin_port);
    // Started last, when the options, listener and port are in place. A constructor that throws
    // earlier leaves no thread to join.
    impl_->thread = std::thread([this] { impl_->run(); });
}

ConnectProxy::~ConnectProxy() {
    // The flag comes before the join, or run would never end. The listener closes afterwards, when
    // impl_ is destroyed.
    impl_->stop.store(true);
    if (impl_->thread.joinable()) impl_->thread.join();
}

int ConnectProxy::port() const { return impl_->port; }

std::string ConnectProxy::url(const std::string &userinfo) const {
    return "http://" + (userinfo.empty() ? "" : userinfo + "@") + "127.0.0.1:" + std::to_string(impl_->port);
}

std::vector<std::string> ConnectProxy::requests() const {
    std::lock_guard<std::mutex> lock(impl_->mu);
    return impl_->heads;
}

int ConnectProxy::tunnels() const { return impl_->tunnels.load(); }

}  // namespace testsupport
