#include "http01/listen_socket.h"

#include <cerrno>
#include <cstdio>

namespace http01::sock {

net::Socket open_listener(const char *addr, int port, int backlog, OpenStep *failed, int *err) {
    *err = 0;
    net::Socket fd(platform::open_socket(AF_INET, SOCK_STREAM, 0));
    if (!fd.valid() || (*err = platform::set_nonblocking(fd.get(), true)) != 0) {
        if (*err == 0) *err = errno;
        *failed = OpenStep::socket;
        return {};
    }
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons((uint16_t)(port & 0xFFFF));
    if (inet_pton(AF_INET, addr, &sa.sin_addr) != 1) {
        *failed = OpenStep::address;
        return {};
    }
    if (platform::bind_listener(fd.get(), reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0) {
        *err = errno;
        *failed = OpenStep::bind;
        return {};
    }
    if (listen(fd.get(), backlog) != 0) {
        *err = errno;
        *failed = OpenStep::listen;
        return {};
    }
    *failed = OpenStep::ok;
    return fd;
}

int bound_port(int fd, int fallback) {
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    if (getsockname(fd, reinterpret_cast<sockaddr *>(&sa), &len) != 0) return fallback;
    return ntohs(sa.sin_port);
}

Accepted accept_client(int listen_fd, net::Socket *client, char (&peer)[64]) {
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    int fd = platform::accept_socket(listen_fd, reinterpret_cast<sockaddr *>(&sa), &len, true);
    if (fd < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR || errno == ECONNABORTED) return Accepted::none;
        if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM)
            return Accepted::out_of_descriptors;
        return Accepted::failed;
    }
    client->reset(fd);
    char ip[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &sa.sin_addr, ip, sizeof ip);
    snprintf(peer, sizeof peer, "%s:%d", ip, (int)ntohs(sa.sin_port));
    return Accepted::client;
}

bool open_wake_pipe(net::Socket *read_end, net::Socket *write_end) {
    int ends[2];
    if (platform::make_wake_pair(ends) != 0) return false;
    read_end->reset(ends[0]);
    write_end->reset(ends[1]);
    return true;
}

void signal_wake(int write_end) { platform::wake(write_end); }

bool wait(Watch *watches, size_t count, int timeout_ms) {
    pollfd fds[kMaxWatches];
    if (count > kMaxWatches) count = kMaxWatches;
    for (size_t i = 0; i < count; ++i) {
        fds[i] = pollfd{};
        fds[i].fd = watches[i].fd;
        fds[i].events = (short)((watches[i].read ? POLLIN : 0) | (watches[i].write ? POLLOUT : 0));
    }
    int ready = platform::poll_sockets(fds, count, timeout_ms);
    if (ready < 0) return false;
    for (size_t i = 0; i < count; ++i) {
        short r = fds[i].revents;
        watches[i].readable = (r & POLLIN) != 0;
        watches[i].writable = (r & POLLOUT) != 0;
        watches[i].failed = (r & (POLLERR | POLLHUP | POLLNVAL)) != 0;
    }
    return true;
}

long receive_some(int fd, char *buf, size_t len) {
    ssize_t n;
    do {
        n = platform::recv_bytes(fd, buf, len);
    } while (n < 0 && errno == EINTR);
    if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK ? kWouldBlock : 0;
    return (long)n;
}

long send_some(int fd, const char *data, size_t len) {
    ssize_t n;
    do {
        n = platform::send_bytes(fd, data, len);
    } while (n < 0 && errno == EINTR);
    if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK ? kWouldBlock : 0;
    return (long)n;
}

void close_connection(net::Socket &fd) {
    if (!fd.valid()) return;
    // Sends the reply and the FIN first: a bare close with unread request
    // bytes would reset the connection and drop the reply.
    platform::shutdown_both(fd.get());
    fd.reset();
}

}  // namespace http01::sock
