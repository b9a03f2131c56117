// SPDX-License-Identifier: Apache-2.0
// The listener's system calls in one place: the listening socket, accepting
// without blocking, waiting for readiness, receiving and sending, the
// wake-up pipe and closing.
#pragma once
#include <cstddef>
#include <string>

#include "http/net.h"

namespace http01::sock {

enum class OpenStep { ok, socket, address, bind, listen };

// Whether the listener binds the any-address of both families: "::" takes
// IPv4 clients too (IPV6_V6ONLY off), so a CA reaches it whichever record of
// the name it uses.
bool is_dual_stack(const char *addr);

// "[addr]" for an IPv6 address text, the text itself otherwise: the form
// that stays readable with ":port" after it.
std::string shown_address(const char *addr);

// A non-blocking listening socket on addr:port. addr is a dotted IPv4
// address or an IPv6 address (brackets allowed); "::" is both families,
// and only IPv4 when the system has no IPv6, which *ipv4_only then says.
// On failure returns an invalid descriptor, the step that failed and its
// errno (0 for address).
net::Socket open_listener(const char *addr, int port, int backlog, OpenStep *failed, int *err, bool *ipv4_only);

// The port the socket is bound to, or fallback when it cannot be read.
int bound_port(int fd, int fallback);

enum class Accepted { client, none, out_of_descriptors, failed };

// Accepts one pending connection as a non-blocking socket and formats its
// peer as "address:port" ("[address]:port" for IPv6; an IPv4 client of a
// dual-stack socket as plain IPv4). `none` when nobody is waiting.
Accepted accept_client(int listen_fd, net::Socket *client, char (&peer)[64]);

// A pipe (a loopback connection on Windows) whose write end wakes whoever
// polls the read end.
bool open_wake_pipe(net::Socket *read_end, net::Socket *write_end);
void signal_wake(int write_end);

struct Watch {
    int fd;
    bool read, write;
    bool readable = false, writable = false, failed = false;  // filled by wait
};
constexpr size_t kMaxWatches = 512;
// Waits up to timeout_ms (-1: no limit) until one of the watched
// descriptors is ready (at most kMaxWatches of them). False when
// interrupted or on error.
bool wait(Watch *watches, size_t count, int timeout_ms);

// One non-blocking receive or send on a connection: the count of bytes
// moved, kWouldBlock when the socket is not ready, or 0 when the peer has
// closed or the connection failed.
constexpr long kWouldBlock = -1;
long receive_some(int fd, char *buf, size_t len);
long send_some(int fd, const char *data, size_t len);

// Ends a served connection: both directions shut down, then closed.
void close_connection(net::Socket &fd);

}  // namespace http01::sock
