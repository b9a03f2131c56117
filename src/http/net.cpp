#include "http/net.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

namespace net {

void set_io_timeouts(int fd, int timeout_ms) {
    struct timeval tv;
    tv.tv_sec = timeout_ms / 1000;
    tv.tv_usec = (timeout_ms % 1000) * 1000;
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

int resolve(const char *host, const char *port, int family, AddrList *out) {
    addrinfo hints{};
    hints.ai_family = family;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo *raw = nullptr;
    int rc = getaddrinfo(host, port, &hints, &raw);
    out->reset(rc == 0 ? raw : nullptr);
    return rc;
}

Socket stream_socket(const addrinfo *a) {
    Socket s(::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol));
    if (s.valid()) {
        int on = 1;
        setsockopt(s.get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);  // a missing option costs only speed
    }
    return s;
}

int connect_within(int fd, const sockaddr *sa, socklen_t len, int timeout_ms) {
    int flags = fcntl(fd, F_GETFL, 0);
    if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) return errno;
    int rc = ::connect(fd, sa, len);
    int err = 0;
    if (rc < 0) {
        if (errno != EINPROGRESS) return errno;
        pollfd p{fd, POLLOUT, 0};
        int n;
        do {
            n = poll(&p, 1, timeout_ms);
        } while (n < 0 && errno == EINTR);
        if (n == 0) return ETIMEDOUT;
        if (n < 0) return errno;
        socklen_t el = sizeof err;
        if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &el) < 0) return errno;
        if (err) return err;
    }
    if (fcntl(fd, F_SETFL, flags) < 0) return errno;
    return 0;
}

Socket connect_tcp(const char *host, const char *port, int timeout_ms, int io_timeout_ms, std::string *error) {
    AddrList list;
    int gai = resolve(host, port, AF_UNSPEC, &list);
    if (gai != 0) {
        if (error) *error = gai_strerror(gai);
        return Socket();
    }
    int last = ECONNREFUSED;
    for (addrinfo *a = list.get(); a; a = a->ai_next) {
        Socket s = stream_socket(a);
        if (!s.valid()) {
            last = errno;
            continue;
        }
        int err = connect_within(s.get(), a->ai_addr, a->ai_addrlen, timeout_ms);
        if (err == 0) {
            set_io_timeouts(s.get(), io_timeout_ms);
            return s;
        }
        last = err;
    }
    if (error) *error = last == ETIMEDOUT ? "connection timed out" : strerror(last);
    return Socket();
}

ssize_t send_some(int fd, const void *data, size_t len) {
    ssize_t n;
    do {
        n = ::send(fd, data, len, MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    return n;
}

bool send_all(int fd, const void *data, size_t len) {
    const char *p = static_cast<const char *>(data);
    while (len > 0) {
        ssize_t n = send_some(fd, p, len);
        if (n <= 0) return false;
        p += n;
        len -= (size_t)n;
    }
    return true;
}

ssize_t recv_some(int fd, void *buf, size_t len) {
    ssize_t n;
    do {
        n = ::recv(fd, buf, len, 0);
    } while (n < 0 && errno == EINTR);
    return n;
}

}  // namespace net
