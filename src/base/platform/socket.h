// SPDX-License-Identifier: Apache-2.0
// Sockets, where POSIX and Winsock differ. A socket is an int on both sides,
// as in Mbed TLS's own net layer; calls report failures through errno with
// the POSIX codes (EINTR, EAGAIN, EINPROGRESS, ECONNRESET, ETIMEDOUT ...).
#pragma once
#include <cstddef>
#include <string>

#include "sys_socket.h"  // the system's socket headers, from posix/ or windows/

namespace platform {

// getaddrinfo(3); its result code (0 for success) for resolver_error_text.
// This and open_socket start Winsock on first use.
int resolve_addresses(const char *host, const char *port, const addrinfo *hints, addrinfo **out);

// A close-on-exec socket; -1 with errno set.
int open_socket(int family, int type, int protocol);
int close_socket(int fd);

// SO_RCVTIMEO and SO_SNDTIMEO (a timeval on POSIX, milliseconds on Windows).
void set_socket_timeouts(int fd, int timeout_ms);
// 0, or an errno value.
int set_nonblocking(int fd, bool on);
// Waits as poll(2); -1 with errno set.
int poll_sockets(pollfd *fds, size_t count, int timeout_ms);

// connect(2): -1 with errno EINPROGRESS while a non-blocking connect goes on.
int connect_socket(int fd, const sockaddr *sa, socklen_t len);
// Waits up to timeout_ms for a non-blocking connect to finish: 0 when
// connected, ETIMEDOUT, or the errno value of the failure. (Windows uses
// select here: WSAPoll misses refused connects before Windows 10 2004.)
int wait_connected(int fd, int timeout_ms);
// accept(2), the new socket close-on-exec (and non-blocking when asked); -1
// with errno set.
int accept_socket(int fd, sockaddr *peer, socklen_t *len, bool nonblocking = false);
// Binds a listening socket so that no other process can take its port over
// while it listens: SO_REUSEADDR on POSIX (only a port left in TIME_WAIT is
// reused), SO_EXCLUSIVEADDRUSE on Windows, where SO_REUSEADDR would let
// another socket bind the same port. 0, or -1 with errno set.
int bind_listener(int fd, const sockaddr *sa, socklen_t len);

// One send without SIGPIPE, one receive; -1 with errno set, EAGAIN when the
// socket's time limit passed.
ssize_t send_bytes(int fd, const void *data, size_t len);
ssize_t recv_bytes(int fd, void *buf, size_t len);
// Ends both directions (shutdown SHUT_RDWR), or only sending (SHUT_WR).
void shutdown_both(int fd);
void shutdown_write(int fd);

// A connected pair: a byte written to ends[1] makes ends[0] readable, so a
// poll over sockets can be woken. 0, or -1 with errno set.
int make_wake_pair(int ends[2]);
void wake(int fd);

// The text of an errno value from these calls, and of a resolver result.
std::string error_text(int err);
std::string resolver_error_text(int rc);

}  // namespace platform
