// SPDX-License-Identifier: Apache-2.0
// The HTTP-01 challenge listener: one background thread that answers
// /.well-known/acme-challenge/<token> from a small token table. The exported
// acme_http01_* functions are declared in the public header; this header
// offers the state record and the pieces the listener thread runs.
#pragma once
#include <pthread.h>

#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string_view>

constexpr int HTTP01_MAX_TOKENS = 32;

struct acme_http01_token {
    char token[192];
    char keyauth[512];
};

// The one listener of the process. The host thread starts, stops and fills
// the table; the listener thread reads the table and counts what it saw.
struct acme_http01_state {
    std::atomic<int> running{0};
    int port = 0;         // port of the last start; the bound port when 0 was asked for
    char addr[64] = {};   // address text of the last start
    int listen_fd = -1;
    int wake_read = -1;   // self-pipe: stop writes a byte, the loop wakes up
    int wake_write = -1;

    std::mutex table_mutex;  // guards token_count and tokens
    int token_count = 0;     // entries at index token_count and above are all zero
    acme_http01_token tokens[HTTP01_MAX_TOKENS] = {};

    std::atomic<int> hits{0};    // requests received since the last start
    std::atomic<int> served{0};  // key authorizations and ping replies sent in full
    std::atomic<int> misses{0};  // unknown tokens and non-challenge paths

    pthread_t thread{};
    int thread_started = 0;  // 1 while a joinable listener thread exists
};

extern acme_http01_state S;

namespace http01 {

// How long one connection may take to deliver its request head, and then to
// take its reply. A silent or dribbling client is treated as one that closed
// once this has passed.
constexpr int kReceiveLimitMs = 5000;

// Connections served at once; when all are taken, the one that has waited
// longest for its head is let go to make room for the newcomer.
constexpr int kMaxConnections = 256;

// The received bytes of one request head, at most this many.
constexpr size_t kRequestCap = 4095;

// The limits in force; tests lower them. Not reachable through the exported
// interface, the configuration or the environment.
extern std::atomic<int> g_receive_limit_ms;
extern std::atomic<int> g_connection_cap;  // 1 to kMaxConnections

// What the listener thread serves with: the connection slots and their
// buffers for g_connection_cap connections. Made when the listener starts and
// released when its thread ends, so a process that never listens pays nothing
// for it, and serving allocates nothing.
struct ServeTable;
struct ServeTableDeleter {
    void operator()(ServeTable *table) const;
};
using ServeTablePtr = std::unique_ptr<ServeTable, ServeTableDeleter>;
// Null when the memory cannot be had.
ServeTablePtr make_serve_table();

// Body of the listener thread: takes over the ServeTable it is given, serves
// connections while S.running is 1 and releases the table before it ends.
void *serve_loop(void *table);

// One of the four fixed replies, formatted, with what is to be counted and
// logged once its last byte is out. answer() sets every field it is read by;
// no initialisers, so a table of unused replies stays untouched memory.
struct Reply {
    char text[2048];
    size_t size;
    enum class Kind { other, ping, token } kind;
    char token[256];
    char keyauth[512];
};

// Counts the hit, logs who asked for what and picks the reply for the
// request head in `request` (at most kRequestCap bytes). Misses are counted
// and logged here; replies that serve are counted by reply_sent.
void answer(std::string_view request, const char *peer, Reply *out);

// The reply went out in full: counts it as served and logs it.
void reply_sent(const Reply &reply);

}  // namespace http01
