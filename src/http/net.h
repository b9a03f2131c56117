// SPDX-License-Identifier: Apache-2.0
// The one socket helper of the library: connect with a time limit, send
// without SIGPIPE, receive with a time limit. Used by the HTTPS client, the
// plain-HTTP prober and the challenge listener.
#pragma once
#include <cstddef>
#include <memory>
#include <string>

#include "base/fd.h"
#include "base/platform/socket.h"

namespace net {

// A socket is owned like any other descriptor, closed with the platform's call.
using Socket = base::UniqueDescriptor<platform::close_socket>;

struct AddrInfoFree {
    void operator()(addrinfo *a) const { freeaddrinfo(a); }
};
using AddrList = std::unique_ptr<addrinfo, AddrInfoFree>;

// Stream-socket addresses of host:port in the given family (AF_INET,
// AF_UNSPEC). Result as getaddrinfo: 0, or an EAI_* code for gai_strerror.
int resolve(const char *host, const char *port, int family, AddrList *out);

// A close-on-exec stream socket for the address, with TCP_NODELAY: every
// client here sends a whole request and then waits for the reply, so holding
// a small last segment back for the peer's delayed ACK only adds a stall.
Socket stream_socket(const addrinfo *a);

// Resolves host:port (IPv4 or IPv6) and connects within timeout_ms, trying
// each address. On success the socket is blocking, has TCP_NODELAY, and
// SO_RCVTIMEO and SO_SNDTIMEO set to io_timeout_ms. On failure returns an invalid socket
// and a readable reason in *error (resolver or system text).
Socket connect_tcp(const char *host, const char *port, int timeout_ms, int io_timeout_ms, std::string *error);

// Connects fd to one address within timeout_ms and leaves it blocking.
// Returns 0 or an errno value (ETIMEDOUT when the time limit passed).
int connect_within(int fd, const sockaddr *sa, socklen_t len, int timeout_ms);

// Sets SO_RCVTIMEO and SO_SNDTIMEO.
void set_io_timeouts(int fd, int timeout_ms);

// One send with MSG_NOSIGNAL, retried on EINTR. Result as send(2).
ssize_t send_some(int fd, const void *data, size_t len);
// Sends everything; false on any error or time-out.
bool send_all(int fd, const void *data, size_t len);
// One recv, retried on EINTR. Result as recv(2): -1 with errno EAGAIN or
// EWOULDBLOCK when the receive time limit passed.
ssize_t recv_some(int fd, void *buf, size_t len);

}  // namespace net
