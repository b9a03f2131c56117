// The challenge listener: its state, the accept loop, start and stop, and
// the token table.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "base/text.h"
#include "http/net.h"
#include "http01/http01.h"
#include "lumivane_acme.h"

acme_http01_state S;

std::atomic<int> http01::g_receive_limit_ms{http01::kReceiveLimitMs};

namespace {

// Any descriptor, closed when the owner goes away (sockets and pipe ends alike).
using Fd = net::Socket;

void empty_table() {
    std::lock_guard<std::mutex> lock(S.table_mutex);
    memset(S.tokens, 0, sizeof S.tokens);
    S.token_count = 0;
}

// Logs the last-error text of a failed start; the owners close the descriptors.
int start_failed() {
    acme_log(0, "%s", acme_last_error());
    S.listen_fd = -1;
    return -1;
}

// The port the socket is bound to, or `fallback` when it cannot be read.
int bound_port(int fd, int fallback) {
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    if (getsockname(fd, reinterpret_cast<sockaddr *>(&sa), &len) != 0) return fallback;
    return ntohs(sa.sin_port);
}

void format_peer(const sockaddr_in &peer, char (&out)[64]) {
    char ip[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &peer.sin_addr, ip, sizeof ip);
    snprintf(out, sizeof out, "%s:%d", ip, (int)ntohs(peer.sin_port));
}

}  // namespace

void *http01::accept_loop(void *) {
    acme_log(2, "http01: listener thread up on %s:%d", S.addr, S.port);
    while (S.running.load()) {
        pollfd fds[2] = {{S.listen_fd, POLLIN, 0}, {S.wake_read, POLLIN, 0}};
        int ready = poll(fds, 2, -1);
        // A wake-up byte only ever follows running = 0; the loop test ends it.
        if (ready <= 0 || fds[1].revents != 0 || !(fds[0].revents & POLLIN)) continue;
        sockaddr_in peer{};
        socklen_t len = sizeof peer;
        int fd = accept4(S.listen_fd, reinterpret_cast<sockaddr *>(&peer), &len, SOCK_CLOEXEC);
        if (fd < 0) continue;
        char text[64];
        format_peer(peer, text);
        handle_client(fd, text);
    }
    acme_log(2, "http01: listener thread exiting (hits=%d served=%d misses=%d)", S.hits.load(), S.served.load(),
             S.misses.load());
    return nullptr;
}

extern "C" {

int acme_http01_start(const char *address, int port) {
    if (S.running.load()) {
        acme_log(3, "http01: already running on port %d", S.port);
        return 0;
    }
    empty_table();
    S.port = port;
    S.hits.store(0);
    S.served.store(0);
    S.misses.store(0);
    set_field(S.addr, address && *address ? address : "0.0.0.0");

    Fd sock(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!sock.valid()) {
        acme_set_error("http01: socket() failed");
        return start_failed();
    }
    int one = 1;
    setsockopt(sock.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);

    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons((uint16_t)(port & 0xFFFF));
    // Refused here: parsed leniently it would become the all-ones address,
    // which Linux binds, leaving a listener nobody can reach.
    if (inet_pton(AF_INET, S.addr, &sa.sin_addr) != 1) {
        acme_set_error("http01: bind %s:%d failed (%s)", S.addr, port, "not a dotted IPv4 address");
        return start_failed();
    }
    if (bind(sock.get(), reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0) {
        int err = errno;
        acme_set_error("http01: bind %s:%d failed (%s)", S.addr, port, strerror(err));
        return start_failed();
    }
    if (listen(sock.get(), 16) != 0) {
        acme_set_error("http01: listen failed");
        return start_failed();
    }
    if (port == 0) S.port = bound_port(sock.get(), port);
    // Non-blocking, so a connection reset between poll and accept cannot block the loop.
    fcntl(sock.get(), F_SETFL, fcntl(sock.get(), F_GETFL, 0) | O_NONBLOCK);

    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0) {
        int err = errno;
        acme_set_error("http01: pipe() failed (%s)", strerror(err));
        return start_failed();
    }
    Fd wake_read(ends[0]), wake_write(ends[1]);

    S.listen_fd = sock.get();
    S.wake_read = wake_read.get();
    S.wake_write = wake_write.get();
    S.running.store(1);
    if (pthread_create(&S.thread, nullptr, http01::accept_loop, nullptr) != 0) {
        acme_set_error("http01: pthread_create failed");
        S.running.store(0);
        S.listen_fd = S.wake_read = S.wake_write = -1;
        return -1;
    }
    sock.release();
    wake_read.release();
    wake_write.release();
    S.thread_started = 1;
    acme_log(2, "http01: listening on %s:%d", S.addr, S.port);
    return 0;
}

int acme_http01_stop(void) {
    if (!S.running.load()) return 0;
    S.running.store(0);
    if (S.listen_fd != -1) {
        // The pipe reaches the loop whatever address the socket is bound to.
        char byte = 1;
        ssize_t n;
        do {
            n = write(S.wake_write, &byte, 1);
        } while (n < 0 && errno == EINTR);
    }
    if (S.thread_started) {
        pthread_join(S.thread, nullptr);
        S.thread_started = 0;
    }
    // Closed only after the join, so the loop never polls a reused descriptor.
    for (int *fd : {&S.listen_fd, &S.wake_read, &S.wake_write}) {
        if (*fd != -1) close(*fd);
        *fd = -1;
    }
    acme_log(2, "http01: stopped (hits=%d served=%d misses=%d)", S.hits.load(), S.served.load(), S.misses.load());
    return 0;
}

int acme_http01_running(void) { return S.running.load(); }

int acme_http01_port(void) { return S.port; }

void acme_http01_counters(int *hits, int *served, int *misses) {
    if (hits) *hits = S.hits.load();
    if (served) *served = S.served.load();
    if (misses) *misses = S.misses.load();
}

int acme_http01_add_token(const char *token, const char *keyauth) {
    if (!token || !keyauth) {
        acme_set_error("http01: token and key authorization are required");
        return -1;
    }
    {
        std::lock_guard<std::mutex> lock(S.table_mutex);
        if (S.token_count >= HTTP01_MAX_TOKENS) {
            acme_set_error("too many http-01 tokens");
            return -1;
        }
        acme_http01_token &entry = S.tokens[S.token_count];
        set_field(entry.token, token);
        set_field(entry.keyauth, keyauth);
        ++S.token_count;
    }
    acme_log(3, "http01: registered token %s -> keyauth %s", token, keyauth);
    return 0;
}

void acme_http01_clear_tokens(void) { empty_table(); }

}  // extern "C"
