// SPDX-License-Identifier: Apache-2.0
// The listener thread: one poll loop over non-blocking connections, each
// with its own deadline, so that clients which connect and send nothing (or
// a byte now and then) cannot keep others waiting.
#include <chrono>
#include <memory>
#include <new>
#include <string_view>

#include "http/request_head.h"
#include "http01/http01.h"
#include "http01/listen_socket.h"
#include "lumivane_acme.h"

std::atomic<int> http01::g_receive_limit_ms{http01::kReceiveLimitMs};
std::atomic<int> http01::g_connection_cap{http01::kMaxConnections};

namespace {

using Clock = std::chrono::steady_clock;
namespace sock = http01::sock;
using sock::Watch;

// Accepted per turn at most, so a flood of new connections cannot starve
// the ones already open.
constexpr int kAcceptsPerTurn = 64;
// Pause before accepting again when the process has no descriptor left and
// no connection could be let go.
constexpr auto kOutOfDescriptorsPause = std::chrono::milliseconds(100);

// The buffers of one connection, apart from its small state, so that
// making the table touches only the states: a buffer's pages are first
// written when a connection uses its slot.
struct ConnBuffers {
    char request[http01::kRequestCap + 1];
    http01::Reply reply;
};

struct Conn {
    net::Socket fd;
    char peer[64];
    size_t len = 0;
    bool sending = false;  // the head is in; the reply is going out
    size_t sent = 0;
    unsigned long long order = 0;  // accept order: the lowest has waited longest
    Clock::time_point deadline;
    ConnBuffers *io = nullptr;
};

}  // namespace

struct http01::ServeTable {
    int cap = 0;
    std::unique_ptr<Conn[]> conns;
    std::unique_ptr<ConnBuffers[]> buffers;
    unsigned long long accepted = 0;  // connections accepted so far, for their order
    Watch watches[kMaxConnections + 2];
    int slot_of[kMaxConnections + 2];
};

void http01::ServeTableDeleter::operator()(ServeTable *table) const { delete table; }

http01::ServeTablePtr http01::make_serve_table() {
    int cap = g_connection_cap.load();
    if (cap < 1) cap = 1;
    if (cap > kMaxConnections) cap = kMaxConnections;
    ServeTablePtr table(new (std::nothrow) ServeTable);
    if (!table) return nullptr;
    table->cap = cap;
    table->conns.reset(new (std::nothrow) Conn[cap]);
    // Default-initialised: nothing writes to the buffers until they are used.
    table->buffers.reset(new (std::nothrow) ConnBuffers[cap]);
    if (!table->conns || !table->buffers) return nullptr;
    for (int i = 0; i < cap; ++i) table->conns[i].io = &table->buffers[i];
    return table;
}

namespace {

using http01::ServeTable;

Clock::duration limit() { return std::chrono::milliseconds(http01::g_receive_limit_ms.load()); }

int ms_until(Clock::time_point t, Clock::time_point now) {
    if (t <= now) return 0;
    return (int)std::chrono::ceil<std::chrono::milliseconds>(t - now).count();
}

void give_up_sending(Conn &c) {
    acme_log(3, "http01: %s reply not sent in full (%zu of %zu bytes)", c.peer, c.sent, c.io->reply.size);
    sock::close_connection(c.fd);
}

// Sends what the socket takes; the rest waits for the next turn. Only a
// reply whose last byte is out counts as served.
void send_more(Conn &c) {
    while (c.sent < c.io->reply.size) {
        long n = sock::send_some(c.fd.get(), c.io->reply.text + c.sent, c.io->reply.size - c.sent);
        if (n == sock::kWouldBlock) return;
        if (n <= 0) {
            give_up_sending(c);
            return;
        }
        c.sent += (size_t)n;
    }
    http01::reply_sent(c.io->reply);
    sock::close_connection(c.fd);
}

// The head is complete, or the peer closed, failed or ran out of time:
// answer what arrived, or let go of a connection that sent nothing.
void head_done(Conn &c, Clock::time_point now) {
    if (c.len == 0) {
        acme_log(3, "http01: %s empty request", c.peer);
        c.fd.reset();
        return;
    }
    c.io->request[c.len] = '\0';
    http01::answer(std::string_view(c.io->request, c.len), c.peer, &c.io->reply);
    c.sending = true;
    c.sent = 0;
    c.deadline = now + limit();
    send_more(c);
}

void read_more(Conn &c, Clock::time_point now) {
    // Bounded: each pass fills the buffer further or ends the head.
    while (c.len < http01::kRequestCap) {
        long n = sock::receive_some(c.fd.get(), c.io->request + c.len, http01::kRequestCap - c.len);
        if (n == sock::kWouldBlock) return;
        if (n <= 0) break;
        c.len += (size_t)n;
        // Over everything received, not the last piece: leading empty lines
        // make where the head ends depend on what came before.
        if (http::request_head_end(std::string_view(c.io->request, c.len)) != std::string_view::npos) break;
    }
    head_done(c, now);
}

void expire(Conn &c, Clock::time_point now) {
    if (c.sending)
        give_up_sending(c);
    else
        head_done(c, now);
}

// Lets go of the connection that has waited longest for its head; false
// when every one is already replying.
bool drop_oldest_waiting(ServeTable &t, Clock::time_point now) {
    Conn *oldest = nullptr;
    for (int i = 0; i < t.cap; ++i) {
        Conn &c = t.conns[i];
        if (c.fd.valid() && !c.sending && (!oldest || c.order < oldest->order)) oldest = &c;
    }
    if (!oldest) return false;
    head_done(*oldest, now);
    if (oldest->fd.valid()) give_up_sending(*oldest);
    return true;
}

Conn *free_slot(ServeTable &t) {
    for (int i = 0; i < t.cap; ++i)
        if (!t.conns[i].fd.valid()) return &t.conns[i];
    return nullptr;
}

void accept_new(ServeTable &t, Clock::time_point now, Clock::time_point *paused_until) {
    for (int k = 0; k < kAcceptsPerTurn; ++k) {
        net::Socket fd;
        char peer[64];
        sock::Accepted got = sock::accept_client(S.listen_fd, &fd, peer);
        if (got == sock::Accepted::out_of_descriptors) {
            if (!drop_oldest_waiting(t, now)) *paused_until = now + kOutOfDescriptorsPause;
            return;
        }
        if (got != sock::Accepted::client) return;
        Conn *slot = free_slot(t);
        if (!slot && drop_oldest_waiting(t, now)) slot = free_slot(t);
        if (!slot) continue;  // every slot is replying; the newcomer is closed
        slot->fd = std::move(fd);
        for (size_t i = 0; i < sizeof slot->peer; ++i) slot->peer[i] = peer[i];
        slot->len = 0;
        slot->sending = false;
        slot->sent = 0;
        slot->order = ++t.accepted;
        // One turn may accept for a while: each deadline starts at its own accept.
        now = Clock::now();
        slot->deadline = now + limit();
        // A client usually sends its request with the handshake: read it now
        // rather than one more wait later.
        read_more(*slot, now);
    }
}

}  // namespace

void *http01::serve_loop(void *arg) {
    ServeTablePtr owned(static_cast<ServeTable *>(arg));
    ServeTable &t = *owned;
    Watch *watches = t.watches;
    int *slot_of = t.slot_of;
    acme_log(2, "http01: listener thread up on %s:%d", sock::shown_address(S.addr).c_str(), S.port);
    Clock::time_point paused_until{};
    while (S.running.load()) {
        Clock::time_point now = Clock::now();
        size_t count = 0;
        int timeout = -1;
        watches[count++] = {S.wake_read, true, false};
        size_t listen_at = 0;  // 0: not accepting this turn
        if (now >= paused_until) {
            listen_at = count;
            watches[count++] = {S.listen_fd, true, false};
        } else {
            timeout = ms_until(paused_until, now);
        }
        const size_t first_conn = count;
        for (int i = 0; i < t.cap; ++i) {
            Conn &c = t.conns[i];
            if (!c.fd.valid()) continue;
            if (now >= c.deadline) expire(c, now);
            if (!c.fd.valid()) continue;
            slot_of[count] = i;
            watches[count++] = {c.fd.get(), !c.sending, c.sending};
            int left = ms_until(c.deadline, now);
            if (timeout < 0 || left < timeout) timeout = left;
        }
        if (!sock::wait(watches, count, timeout)) continue;
        // A wake-up byte only ever follows running = 0; the loop test ends it.
        if (watches[0].readable || watches[0].failed) continue;

        now = Clock::now();
        for (size_t k = first_conn; k < count; ++k) {
            Conn &c = t.conns[slot_of[k]];
            const Watch &w = watches[k];
            if (!c.fd.valid() || !(w.readable || w.writable || w.failed)) continue;
            if (c.sending)
                send_more(c);
            else
                read_more(c, now);
        }
        if (listen_at && watches[listen_at].readable) accept_new(t, now, &paused_until);
    }
    // Connections still waiting for their heads are let go without a reply.
    for (int i = 0; i < t.cap; ++i) t.conns[i].fd.reset();
    acme_log(2, "http01: listener thread exiting (hits=%d served=%d misses=%d)", S.hits.load(), S.served.load(),
             S.misses.load());
    return nullptr;
}
