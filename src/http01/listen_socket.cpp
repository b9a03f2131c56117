// SPDX-License-Identifier: Apache-2.0
#include "http01/listen_socket.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace http01::sock {

namespace {

// The address text without the brackets of the "[v6]" form.
std::string bare(const char *addr) {
    // A null address becomes the empty text, which parse_address then rejects as neither family.
    std::string a = addr ? addr : "";
    // The size test comes first because front() and back() are undefined on an empty string.
    // "[::]" has size 4, so substr(1, 2) leaves "::".
    if (a.size() >= 2 && a.front() == '[' && a.back() == ']') a = a.substr(1, a.size() - 2);
    return a;
}

// The socket address for text in its family; *len 0 when it parses as neither.
sockaddr_storage parse_address(const std::string &text, int port, socklen_t *len) {
    // sockaddr_storage has room for either family; *len tells bind how much of it is in use.
    // Zeroing it leaves the IPv6 flow label and scope id at 0.
    sockaddr_storage ss{};
    const uint16_t net_port = htons((uint16_t)(port & 0xFFFF));
    in_addr a4{};
    in6_addr a6{};
    *len = 0;
    // inet_pton takes numeric text only and returns 1 on success, so a host name fails both
    // attempts and leaves *len at 0.
    if (inet_pton(AF_INET, text.c_str(), &a4) == 1) {
        auto *v4 = reinterpret_cast<sockaddr_in *>(&ss);
        v4->sin_family = AF_INET;
        v4->sin_port = net_port;
        v4->sin_addr = a4;
        *len = sizeof *v4;
    } else if (inet_pton(AF_INET6, text.c_str(), &a6) == 1) {
        auto *v6 = reinterpret_cast<sockaddr_in6 *>(&ss);
        v6->sin6_family = AF_INET6;
        v6->sin6_port = net_port;
        v6->sin6_addr = a6;
        *len = sizeof *v6;
    }
    return ss;
}

}  // namespace

// Compares the parsed bits rather than the text, so "::", "[::]" and the written-out zeros all
// count. The IPv4 any-address does not parse as IPv6 and gives false.
bool is_dual_stack(const char *addr) {
    in6_addr a{};
    return inet_pton(AF_INET6, bare(addr).c_str(), &a) == 1 && IN6_IS_ADDR_UNSPECIFIED(&a);
}

// Brackets are stripped before being added, so "::" and "[::]" both show as "[::]". A colon alone
// marks IPv6; the text is not validated, which lets a refused address appear in an error message.
std::string shown_address(const char *addr) {
    std::string a = bare(addr);
    return a.find(':') != std::string::npos ? "[" + a + "]" : a;
}

net::Socket open_listener(const char *addr, int port, int backlog, OpenStep *failed, int *err, bool *ipv4_only) {
    *err = 0;
    *ipv4_only = false;
    socklen_t len = 0;
    sockaddr_storage sa = parse_address(bare(addr), port, &len);
    if (len == 0) {
        *failed = OpenStep::address;
        return {};
    }
    net::Socket fd(platform::open_socket(sa.ss_family, SOCK_STREAM, 0));
    // Only the any-address may fall back, since a specific IPv6 address has no IPv4 counterpart to
    // listen on. parse_address also resets len to the IPv4 size that bind needs below.
    if (!fd.valid() && errno == EAFNOSUPPORT && is_dual_stack(addr)) {
        // A system without IPv6 still serves the IPv4 half of "every address".
        *ipv4_only = true;
        sa = parse_address("0.0.0.0", port, &len);
        fd.reset(platform::open_socket(AF_INET, SOCK_STREAM, 0));
    }
    // The || skips set_nonblocking when there is no socket, leaving *err at 0; the next line then
    // takes errno from the failed open. Otherwise *err already holds the code set_nonblocking
    // returned.
    if (!fd.valid() || (*err = platform::set_nonblocking(fd.get(), true)) != 0) {
        if (*err == 0) *err = errno;
        *failed = OpenStep::socket;
        return {};
    }
    if (sa.ss_family == AF_INET6) {
        // Explicit both ways: Windows and some BSDs default to IPv6 only, and
        // a specific IPv6 address has no IPv4 half anyway.
        int v6only = is_dual_stack(addr) ? 0 : 1;
        // Has to precede the bind, which fixes the families the socket accepts.
        if (setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, reinterpret_cast<const char *>(&v6only), sizeof v6only) !=
            0) {
            *err = errno;
            *failed = OpenStep::socket;
            return {};
        }
    }
    if (platform::bind_listener(fd.get(), reinterpret_cast<sockaddr *>(&sa), len) != 0) {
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

// Needed after a start with port 0, where the kernel picks the port and only getsockname can tell
// which.
int bound_port(int fd, int fallback) {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    if (getsockname(fd, reinterpret_cast<sockaddr *>(&ss), &len) != 0) return fallback;
    if (ss.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6 *>(&ss)->sin6_port);
    return ntohs(reinterpret_cast<sockaddr_in *>(&ss)->sin_port);
}

Accepted accept_client(int listen_fd, net::Socket *client, char (&peer)[64]) {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    int fd = platform::accept_socket(listen_fd, reinterpret_cast<sockaddr *>(&ss), &len, true);
    if (fd < 0) {
        // Nobody is waiting, a signal interrupted the call, or the client gave up before being
        // accepted: the listening socket is still good and can be polled again.
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR || errno == ECONNABORTED) return Accepted::none;
        // Kept apart from `failed` because the shortage can pass once descriptors or memory are
        // freed.
        if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM)
            return Accepted::out_of_descriptors;
        return Accepted::failed;
    }
    // From here the caller's Socket owns the descriptor; on the other results neither client nor
    // peer is written.
    client->reset(fd);
    char ip[INET6_ADDRSTRLEN] = "";
    if (ss.ss_family == AF_INET6) {
        const auto *v6 = reinterpret_cast<const sockaddr_in6 *>(&ss);
        const int port = ntohs(v6->sin6_port);
        if (IN6_IS_ADDR_V4MAPPED(&v6->sin6_addr)) {
            // An IPv4 client of a dual-stack socket reads as IPv4, as it would on an IPv4 socket.
            in_addr v4{};
            // A mapped address keeps the IPv4 part in bytes 12 to 15 of its 16, already in network
            // order, so it is copied without conversion.
            memcpy(&v4, v6->sin6_addr.s6_addr + 12, sizeof v4);
            inet_ntop(AF_INET, &v4, ip, sizeof ip);
            snprintf(peer, sizeof peer, "%s:%d", ip, port);
        } else {
            inet_ntop(AF_INET6, &v6->sin6_addr, ip, sizeof ip);
            // The brackets separate the port from the address's own colons. The longest result is
            // 1 + 45 + 2 + 5 = 53 characters, which fits peer.
            snprintf(peer, sizeof peer, "[%s]:%d", ip, port);
        }
    } else {
        const auto *v4 = reinterpret_cast<const sockaddr_in *>(&ss);
        inet_ntop(AF_INET, &v4->sin_addr, ip, sizeof ip);
        snprintf(peer, sizeof peer, "%s:%d", ip, (int)ntohs(v4->sin_port));
    }
    return Accepted::client;
}

bool open_wake_pipe(net::Socket *read_end, net::Socket *write_end) {
    int ends[2];
    // On failure both ends are left as they were, and acme_http01_start reports errno straight
    // afterwards.
    if (platform::make_wake_pair(ends) != 0) return false;
    read_end->reset(ends[0]);
    write_end->reset(ends[1]);
    return true;
}

void signal_wake(int write_end) { platform::wake(write_end); }

bool wait(Watch *watches, size_t count, int timeout_ms) {
    pollfd fds[kMaxWatches];
    // Watches past the limit are not polled, and their result flags keep their old values.
    if (count > kMaxWatches) count = kMaxWatches;
    for (size_t i = 0; i < count; ++i) {
        fds[i] = pollfd{};
        fds[i].fd = watches[i].fd;
        // With neither read nor write wanted, events is 0, but poll still reports errors and
        // hang-ups, so `failed` can be set.
        fds[i].events = (short)((watches[i].read ? POLLIN : 0) | (watches[i].write ? POLLOUT : 0));
    }
    int ready = platform::poll_sockets(fds, count, timeout_ms);
    // The flags are not refreshed in this case, so they must not be read after false. A timeout is
    // different: it returns true with the flags of the polled watches cleared.
    if (ready < 0) return false;
    for (size_t i = 0; i < count; ++i) {
        short r = fds[i].revents;
        watches[i].readable = (r & POLLIN) != 0;
        watches[i].writable = (r & POLLOUT) != 0;
        // Can be true together with readable, as when a peer hangs up with bytes still to be read.
        watches[i].failed = (r & (POLLERR | POLLHUP | POLLNVAL)) != 0;
    }
    return true;
}

long receive_some(int fd, char *buf, size_t len) {
    ssize_t n;
    do {
        n = platform::recv_bytes(fd, buf, len);
    } while (n < 0 && errno == EINTR);
    // Real errors are folded into 0, the value recv gives for an orderly close, so the caller has
    // one "connection over" case.
    if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK ? kWouldBlock : 0;
    return (long)n;
}

// May send fewer than len bytes; the caller has to continue from data plus the returned count.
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
