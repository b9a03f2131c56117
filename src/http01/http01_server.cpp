// SPDX-License-Identifier: Apache-2.0
// The challenge listener: its state, start and stop, and
// the token table.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "base/text.h"
#include "http01/http01.h"
#include "http01/listen_socket.h"
#include "lumivane_acme.h"

acme_http01_state S;

namespace {

// Deep enough for a burst of clients, such as a CA fetching from several
// places while a scanner holds connections; the kernel may cap it lower.
constexpr int kBacklog = 1024;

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

}  // namespace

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
    const std::string shown = http01::sock::shown_address(S.addr);

    http01::sock::OpenStep failed;
    int err = 0;
    bool ipv4_only = false;
    net::Socket sock = http01::sock::open_listener(S.addr, port, kBacklog, &failed, &err, &ipv4_only);
    switch (failed) {
    case http01::sock::OpenStep::ok:
        break;
    case http01::sock::OpenStep::socket:
        acme_set_error("http01: socket() failed");
        return start_failed();
    case http01::sock::OpenStep::address:
        // Refused here: parsed leniently it would become the all-ones address,
        // which Linux binds, leaving a listener nobody can reach.
        acme_set_error("http01: bind %s:%d failed (%s)", shown.c_str(), port, "not an IPv4 or IPv6 address");
        return start_failed();
    case http01::sock::OpenStep::bind:
        acme_set_error("http01: bind %s:%d failed (%s)", shown.c_str(), port, platform::error_text(err).c_str());
        return start_failed();
    case http01::sock::OpenStep::listen:
        acme_set_error("http01: listen failed");
        return start_failed();
    }
    if (port == 0) S.port = http01::sock::bound_port(sock.get(), port);
    if (ipv4_only) {
        acme_log(1, "http01: this system has no IPv6; listening on IPv4 only, which a CA connecting over IPv6 "
                    "cannot reach");
        set_field(S.addr, "0.0.0.0");
    }

    net::Socket wake_read, wake_write;
    if (!http01::sock::open_wake_pipe(&wake_read, &wake_write)) {
        int e = errno;
        acme_set_error("http01: pipe() failed (%s)", platform::error_text(e).c_str());
        return start_failed();
    }

    http01::ServeTablePtr table = http01::make_serve_table();
    if (!table) {
        acme_set_error("http01: out of memory for the connection table");
        return start_failed();
    }

    S.listen_fd = sock.get();
    S.wake_read = wake_read.get();
    S.wake_write = wake_write.get();
    S.running.store(1);
    if (pthread_create(&S.thread, nullptr, http01::serve_loop, table.get()) != 0) {
        acme_set_error("http01: pthread_create failed");
        S.running.store(0);
        S.listen_fd = S.wake_read = S.wake_write = -1;
        return -1;
    }
    table.release();  // the thread's now
    sock.release();
    wake_read.release();
    wake_write.release();
    S.thread_started = 1;
    acme_log(2, "http01: listening on %s:%d%s", http01::sock::shown_address(S.addr).c_str(), S.port,
             http01::sock::is_dual_stack(S.addr) ? " (IPv6 and IPv4)" : "");
    return 0;
}

int acme_http01_stop(void) {
    if (!S.running.load()) return 0;
    S.running.store(0);
    if (S.listen_fd != -1) {
        // The pipe reaches the loop whatever address the socket is bound to.
        http01::sock::signal_wake(S.wake_write);
    }
    if (S.thread_started) {
        pthread_join(S.thread, nullptr);
        S.thread_started = 0;
    }
    // Closed only after the join, so the loop never polls a reused descriptor.
    for (int *fd : {&S.listen_fd, &S.wake_read, &S.wake_write}) {
        if (*fd != -1) platform::close_socket(*fd);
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
