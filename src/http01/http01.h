// The HTTP-01 challenge listener: one background thread that answers
// /.well-known/acme-challenge/<token> from a small token table. The exported
// acme_http01_* functions are declared in the public header; this header
// offers the state record and the two pieces the listener thread runs.
#pragma once
#include <pthread.h>

#include <atomic>
#include <mutex>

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
    int wake_read = -1;   // self-pipe: stop writes a byte, the accept loop wakes up
    int wake_write = -1;

    std::mutex table_mutex;  // guards token_count and tokens
    int token_count = 0;     // entries at index token_count and above are all zero
    acme_http01_token tokens[HTTP01_MAX_TOKENS] = {};

    std::atomic<int> hits{0};    // requests received since the last start
    std::atomic<int> served{0};  // key authorizations and ping replies sent
    std::atomic<int> misses{0};  // unknown tokens and non-challenge paths

    pthread_t thread{};
    int thread_started = 0;  // 1 while a joinable listener thread exists
};

extern acme_http01_state S;

namespace http01 {

// How long one connection may take to deliver its request head. A silent or
// dribbling client is treated as one that closed once this has passed, so it
// cannot hold the single listener thread (and with it a stop).
constexpr int kReceiveLimitMs = 5000;

// The limit in force; tests shorten it. Not reachable through the exported
// interface, the configuration or the environment.
extern std::atomic<int> g_receive_limit_ms;

// Body of the listener thread: accepts connections one at a time while
// S.running is 1 and hands each to handle_client.
void *accept_loop(void *);

// Reads one request from the accepted connection fd, sends one reply and
// closes fd (always). peer is "address:port", used in log lines only.
void handle_client(int fd, const char *peer);

}  // namespace http01
