// SPDX-License-Identifier: Apache-2.0
#include "base/platform/socket.h"

#include <cerrno>
#include <climits>
#include <cstring>

#include "base/platform/windows/win.h"

namespace platform {

namespace {

// Winsock, started on first use and never by DLL loading (no Winsock calls
// under the loader lock); stopped when the process or DLL goes away.
struct Winsock {
    // Remembers whether WSAStartup succeeded, so the destructor balances only a start that took
    // place.
    bool ok;
    Winsock() {
        WSADATA data;
        ok = WSAStartup(MAKEWORD(2, 2), &data) == 0;
    }
    ~Winsock() {
        if (ok) WSACleanup();
    }
};

// The local static is built on the first call, and the language makes concurrent first callers
// wait for it. The outcome sticks: after a failed start each later call returns false without
// trying again.
bool winsock_ready() {
    static Winsock ws;
    return ws.ok;
}

// WSAETIMEDOUT becomes EAGAIN because POSIX reports an expired send or receive timeout that way.
// wait_connected() picks out a connect timeout itself before it calls this.
int errno_of(int wsa) {
    switch (wsa) {
    case WSAEINTR: return EINTR;
    case WSAEWOULDBLOCK:
    case WSAETIMEDOUT: return EAGAIN;
    case WSAEINPROGRESS:
    case WSAEALREADY: return EINPROGRESS;
    case WSAECONNRESET: return ECONNRESET;
    case WSAECONNABORTED: return ECONNABORTED;
    case WSAESHUTDOWN: return EPIPE;
    case WSAECONNREFUSED: return ECONNREFUSED;
    case WSAENETUNREACH:
    case WSAENETDOWN: return ENETUNREACH;
    case WSAEHOSTUNREACH:
    case WSAEHOSTDOWN: return EHOSTUNREACH;
    case WSAEADDRINUSE: return EADDRINUSE;
    case WSAEADDRNOTAVAIL: return EADDRNOTAVAIL;
    case WSAEACCES: return EACCES;
    case WSAEAFNOSUPPORT: return EAFNOSUPPORT;
    case WSAENOTCONN: return ENOTCONN;
    case WSAEMFILE: return EMFILE;
    case WSAENOBUFS: return ENOBUFS;
    case WSAEINVAL: return EINVAL;
    case WSANOTINITIALISED: return ENETDOWN;
    default: return EIO;
    }
}

// Call it straight after the failure, before another system call can replace the last error.
int fail_wsa() {
    errno = errno_of(WSAGetLastError());
    return -1;
}

// Going through unsigned avoids sign extension. Descriptors from wrap() lie between 0 and INT_MAX,
// so they give back the exact handle.
SOCKET raw(int fd) { return (SOCKET)(uintptr_t)(unsigned)fd; }

// Winsock handles are small kernel handles; Mbed TLS keeps them in an int too.
int wrap(SOCKET s) {
    // Tested first: INVALID_SOCKET is all ones, so the range test below would take it for a large
    // handle and lose the real error.
    if (s == INVALID_SOCKET) return fail_wsa();
    if ((uintptr_t)s > (uintptr_t)INT_MAX) {
        // The caller gets only -1 and could not close this handle itself.
        closesocket(s);
        errno = EMFILE;
        return -1;
    }
    return (int)s;
}

}  // namespace

// Returns 0 or a code for resolver_error_text(), not an errno value. A null host passes the
// empty-name test and reaches getaddrinfo.
int resolve_addresses(const char *host, const char *port, const addrinfo *hints, addrinfo **out) {
    if (!winsock_ready()) return WSANOTINITIALISED;
    // Windows answers an empty name with the machine's own addresses; an
    // empty host in a URL names nothing, as the POSIX resolver says.
    if (host && !*host) return EAI_NONAME;
    return getaddrinfo(host, port, hints, out);
}

int open_socket(int family, int type, int protocol) {
    // The functions that take a descriptor do not start Winsock themselves; they rely on the start
    // made here.
    if (!winsock_ready()) {
        errno = ENETDOWN;
        return -1;
    }
    // The timeouts of set_socket_timeouts() need an overlapped socket, and WSASocketW makes one
    // only when asked. The other flag keeps child processes from inheriting the handle from the
    // moment it exists.
    return wrap(WSASocketW(family, type, protocol, nullptr, 0, WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT));
}

int close_socket(int fd) { return closesocket(raw(fd)) == 0 ? 0 : fail_wsa(); }

void set_socket_timeouts(int fd, int timeout_ms) {
    // Winsock takes these timeouts as a DWORD of milliseconds, not a timeval. Zero means no limit,
    // so a negative value also waits without end.
    DWORD ms = timeout_ms > 0 ? (DWORD)timeout_ms : 0;
    setsockopt(raw(fd), SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char *>(&ms), sizeof ms);
    setsockopt(raw(fd), SOL_SOCKET, SO_SNDTIMEO, reinterpret_cast<const char *>(&ms), sizeof ms);
}

// Returns the errno value itself and leaves errno alone, unlike the functions that return -1.
int set_nonblocking(int fd, bool on) {
    u_long mode = on ? 1 : 0;
    return ioctlsocket(raw(fd), FIONBIO, &mode) == 0 ? 0 : errno_of(WSAGetLastError());
}

int poll_sockets(pollfd *fds, size_t count, int timeout_ms) {
    int n = WSAPoll(fds, (ULONG)count, timeout_ms);
    return n == SOCKET_ERROR ? fail_wsa() : n;
}

int connect_socket(int fd, const sockaddr *sa, socklen_t len) {
    if (connect(raw(fd), sa, len) == 0) return 0;
    int wsa = WSAGetLastError();
    // A non-blocking connect in progress is WSAEWOULDBLOCK here, EINPROGRESS on POSIX.
    errno = wsa == WSAEWOULDBLOCK ? EINPROGRESS : errno_of(wsa);
    return -1;
}

// Waits for a connect that connect_socket() left in progress. Returns 0 or an errno value, without
// setting errno; a negative timeout waits without limit.
int wait_connected(int fd, int timeout_ms) {
    fd_set writable, failed;
    FD_ZERO(&writable);
    FD_ZERO(&failed);
    FD_SET(raw(fd), &writable);
    // Winsock reports a failed connect in the except set, not the write set. Without this a
    // refused connection would look like a timeout.
    FD_SET(raw(fd), &failed);
    // 1500 ms becomes 1 s and 500000 microseconds.
    timeval tv{timeout_ms / 1000, (timeout_ms % 1000) * 1000};
    int n = select(0, nullptr, &writable, &failed, timeout_ms < 0 ? nullptr : &tv);
    if (n == 0) return ETIMEDOUT;
    if (n == SOCKET_ERROR) return errno_of(WSAGetLastError());
    // select() tells only that the attempt has ended; SO_ERROR tells whether it succeeded.
    int err = 0;
    int el = sizeof err;
    if (getsockopt(raw(fd), SOL_SOCKET, SO_ERROR, reinterpret_cast<char *>(&err), &el) != 0)
        return errno_of(WSAGetLastError());
    return err == 0 ? 0 : err == WSAETIMEDOUT ? ETIMEDOUT : errno_of(err);
}

int accept_socket(int fd, sockaddr *peer, socklen_t *len, bool nonblocking) {
    int s = wrap(accept(raw(fd), peer, len));
    if (s < 0) return s;
    // accept() has no flag against inheritance, so it is cleared on the new handle.
    SetHandleInformation(reinterpret_cast<HANDLE>(raw(s)), HANDLE_FLAG_INHERIT, 0);
    // An accepted socket takes the listener's mode on Windows; say it anyway.
    if (int err = set_nonblocking(s, nonblocking)) {
        closesocket(raw(s));
        errno = err;
        return -1;
    }
    return s;
}

int bind_listener(int fd, const sockaddr *sa, socklen_t len) {
    BOOL one = TRUE;
    // Has to come before bind(). It stops another socket from binding the same address and port,
    // even with SO_REUSEADDR.
    if (setsockopt(raw(fd), SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char *>(&one), sizeof one) != 0)
        return fail_wsa();
    return bind(raw(fd), sa, len) == 0 ? 0 : fail_wsa();
}

ssize_t send_bytes(int fd, const void *data, size_t len) {
    // Winsock lengths are int, so a longer buffer is cut to INT_MAX. The result can be less than
    // len, and the caller has to send the rest.
    int n = send(raw(fd), static_cast<const char *>(data), len > INT_MAX ? INT_MAX : (int)len, 0);
    return n == SOCKET_ERROR ? fail_wsa() : n;
}

ssize_t recv_bytes(int fd, void *buf, size_t len) {
    // A result of 0 for a non-empty buffer means the peer has closed its sending side.
    int n = recv(raw(fd), static_cast<char *>(buf), len > INT_MAX ? INT_MAX : (int)len, 0);
    return n == SOCKET_ERROR ? fail_wsa() : n;
}

void shutdown_both(int fd) { shutdown(raw(fd), SD_BOTH); }

void shutdown_write(int fd) { shutdown(raw(fd), SD_SEND); }

// Winsock has no pipes to poll: a loopback connection stands in for one.
int make_wake_pair(int ends[2]) {
    int listener = open_socket(AF_INET, SOCK_STREAM, 0);
    if (listener < 0) return -1;
    // The port stays 0, so bind() picks a free one; getsockname() then writes the chosen port into
    // sa for the connect.
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int len = sizeof sa;
    int a = -1, b = -1;
    if (bind_listener(listener, reinterpret_cast<sockaddr *>(&sa), sizeof sa) == 0 &&
        listen(raw(listener), 1) == 0 && getsockname(raw(listener), reinterpret_cast<sockaddr *>(&sa), &len) == 0) {
        a = open_socket(AF_INET, SOCK_STREAM, 0);
        // The backlog completes this connect before accept is called, so one thread can do both
        // without blocking itself.
        if (a >= 0 && connect_socket(a, reinterpret_cast<sockaddr *>(&sa), sizeof sa) == 0)
            b = accept_socket(listener, nullptr, nullptr);
    }
    // Kept because closing the sockets can overwrite errno.
    int err = errno;
    close_socket(listener);
    // Covers a failure at each step above, since b is set only by the last one; a may be open by
    // then.
    if (b < 0) {
        if (a >= 0) close_socket(a);
        errno = err;
        return -1;
    }
    ends[0] = b;
    ends[1] = a;
    return 0;
}

void wake(int fd) {
    char byte = 1;
    send(raw(fd), &byte, 1, 0);
}

// A receive that timed out arrives here as EAGAIN and reads "Resource temporarily unavailable".
std::string error_text(int err) {
    switch (err) {
    case EAGAIN: return "Resource temporarily unavailable";
    case EINPROGRESS: return "Operation now in progress";
    case ECONNRESET: return "Connection reset by peer";
    case ECONNABORTED: return "Software caused connection abort";
    case ECONNREFUSED: return "Connection refused";
    case ETIMEDOUT: return "Connection timed out";
    case ENETUNREACH: return "Network is unreachable";
    case EHOSTUNREACH: return "No route to host";
    case EADDRINUSE: return "Address already in use";
    case EADDRNOTAVAIL: return "Cannot assign requested address";
    case EAFNOSUPPORT: return "Address family not supported by protocol";
    case ENOTCONN: return "Transport endpoint is not connected";
    case ENOBUFS: return "No buffer space available";
    case ENETDOWN: return "Network is down";
    default: return strerror(err);
    }
}

// On Windows the resolver's codes are system error codes, so the system's message table has texts
// for them.
std::string resolver_error_text(int rc) { return win::error_text((DWORD)rc); }

}  // namespace platform
