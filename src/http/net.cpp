// SPDX-License-Identifier: Apache-2.0
#include "http/net.h"

#include <cerrno>
#include <cstring>
#include <memory>

namespace net {

// Opens TCP connections with a time limit and moves bytes over them through the platform layer's
// socket calls. connect_tcp resolves the name, then gives each address its own socket and
// connect_within until one connects, and sets the I/O time limits on that one. The functions share
// no state but errno, which has to be read before another call can change it.
void set_io_timeouts(int fd, int timeout_ms) { platform::set_socket_timeouts(fd, timeout_ms); }

int resolve(const char *host, const char *port, int family, AddrList *out) {
    addrinfo hints{};
    hints.ai_family = family;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo *raw = nullptr;
    int rc = platform::resolve_addresses(host, port, &hints, &raw);
    // The list is owned only on success; after a failure the result is emptied rather than
    // trusting what the resolver left in raw.
    out->reset(rc == 0 ? raw : nullptr);
    return rc;
}

Socket stream_socket(const addrinfo *a) {
    Socket s(platform::open_socket(a->ai_family, a->ai_socktype, a->ai_protocol));
    if (s.valid()) {
        int on = 1;
        // A missing option costs only speed.
        setsockopt(s.get(), IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char *>(&on), sizeof on);
    }
    return s;
}

int connect_within(int fd, const sockaddr *sa, socklen_t len, int timeout_ms) {
    if (int err = platform::set_nonblocking(fd, true)) return err;
    if (platform::connect_socket(fd, sa, len) < 0) {
        // EINPROGRESS means the handshake goes on in the background, so the wait below carries the
        // time limit; a connect that succeeds at once skips it.
        if (errno != EINPROGRESS) return errno;
        if (int err = platform::wait_connected(fd, timeout_ms)) return err;
    }
    return platform::set_nonblocking(fd, false);
}

Socket connect_tcp(const char *host, const char *port, int timeout_ms, int io_timeout_ms, std::string *error) {
    AddrList list;
    int gai = resolve(host, port, AF_UNSPEC, &list);
    if (gai != 0) {
        if (error) *error = platform::resolver_error_text(gai);
        return Socket();
    }
    // Reported as the reason if the list holds no address to try.
    int last = ECONNREFUSED;
    for (addrinfo *a = list.get(); a; a = a->ai_next) {
        Socket s = stream_socket(a);
        if (!s.valid()) {
            last = errno;
            continue;
        }
        // The limit starts afresh for each address: three silent ones at 5000 ms take about 15
        // seconds.
        int err = connect_within(s.get(), a->ai_addr, a->ai_addrlen, timeout_ms);
        if (err == 0) {
            set_io_timeouts(s.get(), io_timeout_ms);
            return s;
        }
        last = err;
    }
    if (error) *error = last == ETIMEDOUT ? "connection timed out" : platform::error_text(last);
    return Socket();
}

ssize_t send_some(int fd, const void *data, size_t len) {
    ssize_t n;
    do {
        n = platform::send_bytes(fd, data, len);
    } while (n < 0 && errno == EINTR);
    return n;
}

bool send_all(int fd, const void *data, size_t len) {
    const char *p = static_cast<const char *>(data);
    while (len > 0) {
        ssize_t n = send_some(fd, p, len);
        // A result of 0 also counts as failure, or the loop could spin without progress.
        if (n <= 0) return false;
        p += n;
        len -= (size_t)n;
    }
    return true;
}

ssize_t recv_some(int fd, void *buf, size_t len) {
    ssize_t n;
    do {
        n = platform::recv_bytes(fd, buf, len);
    } while (n < 0 && errno == EINTR);
    return n;
}

}  // namespace net
