// SPDX-License-Identifier: Apache-2.0
#include "base/platform/socket.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace platform {

// Thin wrappers over the POSIX socket calls, which mostly pass on the system's own result and
// errno. A non-blocking connect takes three calls in order: set_nonblocking, connect_socket and,
// on EINPROGRESS, wait_connected, which reports the outcome. No state is kept here; the caller
// carries the descriptor from call to call and closes it.
int resolve_addresses(const char *host, const char *port, const addrinfo *hints, addrinfo **out) {
    return getaddrinfo(host, port, hints, out);
}

int open_socket(int family, int type, int protocol) { return ::socket(family, type | SOCK_CLOEXEC, protocol); }

int close_socket(int fd) { return ::close(fd); }

void set_socket_timeouts(int fd, int timeout_ms) {
    struct timeval tv;
    tv.tv_sec = timeout_ms / 1000;
    // The remainder must stay below one million microseconds: 2500 ms becomes 2 s and 500000 us.
    // Zero means no time limit.
    tv.tv_usec = (timeout_ms % 1000) * 1000;
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

int set_nonblocking(int fd, bool on) {
    int flags = fcntl(fd, F_GETFL, 0);
    if (flags < 0) return errno;
    // F_SETFL replaces the status flags as a set, so the ones just read are written back with only
    // O_NONBLOCK changed.
    flags = on ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
    return fcntl(fd, F_SETFL, flags) < 0 ? errno : 0;
}

int poll_sockets(pollfd *fds, size_t count, int timeout_ms) { return ::poll(fds, (nfds_t)count, timeout_ms); }

int connect_socket(int fd, const sockaddr *sa, socklen_t len) { return ::connect(fd, sa, len); }

int wait_connected(int fd, int timeout_ms) {
    pollfd p{fd, POLLOUT, 0};
    int n;
    do {
        n = ::poll(&p, 1, timeout_ms);
    } while (n < 0 && errno == EINTR);
    if (n == 0) return ETIMEDOUT;
    if (n < 0) return errno;
    int err = 0;
    socklen_t el = sizeof err;
    // A refused connect also ends the poll, so writability alone proves nothing; SO_ERROR holds
    // the real outcome.
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &el) < 0) return errno;
    return err;
}

int accept_socket(int fd, sockaddr *peer, socklen_t *len, bool nonblocking) {
    return ::accept4(fd, peer, len, SOCK_CLOEXEC | (nonblocking ? SOCK_NONBLOCK : 0));
}

int bind_listener(int fd, const sockaddr *sa, socklen_t len) {
    int one = 1;
    // Has to come before bind, which is when the option counts.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    return ::bind(fd, sa, len);
}

ssize_t send_bytes(int fd, const void *data, size_t len) { return ::send(fd, data, len, MSG_NOSIGNAL); }

ssize_t recv_bytes(int fd, void *buf, size_t len) { return ::recv(fd, buf, len, 0); }

void shutdown_both(int fd) { ::shutdown(fd, SHUT_RDWR); }

void shutdown_write(int fd) { ::shutdown(fd, SHUT_WR); }

// A pipe, so bytes go one way only, from ends[1] to ends[0].
int make_wake_pair(int ends[2]) { return pipe2(ends, O_CLOEXEC); }

void wake(int fd) {
    char byte = 1;
    ssize_t n;
    do {
        n = ::write(fd, &byte, 1);
    } while (n < 0 && errno == EINTR);
}

std::string error_text(int err) { return strerror(err); }

std::string resolver_error_text(int rc) { return gai_strerror(rc); }

}  // namespace platform
