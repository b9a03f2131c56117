// One connection of the challenge listener: read one request, log who asked
// for what, send one of four fixed replies, close.
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "base/text.h"
#include "http/net.h"
#include "http01/http01.h"
#include "lumivane_acme.h"

namespace {

constexpr char kPrefix[] = "/.well-known/acme-challenge/";
constexpr size_t kPrefixLen = sizeof kPrefix - 1;

// Receives into buf (at most cap - 1 bytes, NUL-terminated) until the head
// ends with an empty line, the buffer is full, the peer closes or fails, or
// the receive limit for the whole connection has passed. Returns the count.
size_t receive_request(int fd, char *buf, size_t cap) {
    using clock = std::chrono::steady_clock;
    const auto deadline = clock::now() + std::chrono::milliseconds(http01::g_receive_limit_ms.load());
    size_t len = 0;
    buf[0] = '\0';
    while (len < cap - 1) {
        auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - clock::now()).count();
        if (left <= 0) break;
        pollfd p{fd, POLLIN, 0};
        int ready = poll(&p, 1, (int)left);
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) break;
        ssize_t got = net::recv_some(fd, buf + len, cap - 1 - len);
        if (got <= 0) break;
        len += (size_t)got;
        buf[len] = '\0';
        std::string_view text(buf, len);
        if (text.find("\r\n\r\n") != std::string_view::npos || text.find("\n\n") != std::string_view::npos) break;
    }
    return len;
}

// Value of the first header found by plain text search for `name`, or for
// `alt` when `name` is absent: blanks skipped, up to CR, LF or the end.
template <size_t N>
void header_value(std::string_view req, std::string_view name, std::string_view alt, char (&out)[N]) {
    out[0] = '\0';
    size_t at = req.find(name);
    if (at == std::string_view::npos) at = req.find(alt);
    if (at == std::string_view::npos) return;
    std::string_view rest = req.substr(at + name.size());
    while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
    size_t k = 0;
    while (k < rest.size() && k < N - 1 && rest[k] != '\r' && rest[k] != '\n') {
        out[k] = rest[k];
        ++k;
    }
    out[k] = '\0';
}

// Formats one reply into a fixed buffer and sends all of it; a failed send
// ends silently, because the peer has nothing left to learn.
void send_reply(int fd, const char *fmt, int length, const char *body) {
    char response[2048];
    int n = snprintf(response, sizeof response, fmt, length, body);
    if (n <= 0) return;
    size_t size = (size_t)n < sizeof response ? (size_t)n : sizeof response - 1;
    net::send_all(fd, response, size);
}

void reply_not_a_challenge_path(int fd, const char *target) {
    char body[1024];
    int n = snprintf(body, sizeof body,
                     "lumivane-acme-http01: reached this listener, but the path is not a challenge path.\n"
                     "requested: %s\nexpected prefix: %s\n"
                     "If your front-end rewrites the URL, keep the full original path.\n",
                     target, kPrefix);
    int length = n < (int)sizeof body ? n : (int)sizeof body - 1;
    send_reply(fd, "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: %d\r\nConnection: close\r\n\r\n%s",
               length, body);
    S.misses.fetch_add(1);
    acme_log(1,
             "http01: request ARRIVED but path '%s' is not under %s \xE2\x80\x94 the front-end is rewriting the "
             "path before forwarding",
             target, kPrefix);
}

void reply_ping(int fd) {
    send_reply(fd,
               "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: %d\r\nConnection: close\r\n"
               "Cache-Control: no-store\r\n\r\n%s",
               23, "lumivane-acme-http01 ok");
    S.served.fetch_add(1);
    acme_log(2, "http01: PING answered \xE2\x80\x94 the request path reaches this listener");
}

// Copies the key authorization registered for token into keyauth; false
// when the token is unknown.
template <size_t N>
bool look_up_token(const char *token, char (&keyauth)[N]) {
    std::lock_guard<std::mutex> lock(S.table_mutex);
    for (int i = 0; i < S.token_count; ++i) {
        if (strcmp(S.tokens[i].token, token) == 0) {
            set_field(keyauth, S.tokens[i].keyauth);
            return true;
        }
    }
    return false;
}

// Lists the table so the operator can compare what the CA asked for with
// what was registered.
void log_unknown_token(const char *token) {
    std::lock_guard<std::mutex> lock(S.table_mutex);
    acme_log(1, "http01: 404 unknown token=%s  (have %d registered)", token, S.token_count);
    for (int i = 0; i < S.token_count; ++i) acme_log(3, "http01:   registered[%d]=%s", i, S.tokens[i].token);
}

void reply_token(int fd, const char *target) {
    char token[256];
    set_field(token, target + kPrefixLen);
    if (char *query = strchr(token, '?')) *query = '\0';

    if (strcmp(token, "ping") == 0) {
        reply_ping(fd);
        return;
    }
    char keyauth[sizeof S.tokens[0].keyauth];
    if (look_up_token(token, keyauth)) {
        send_reply(fd,
                   "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: %d\r\n"
                   "Connection: close\r\nCache-Control: no-store\r\n\r\n%s",
                   (int)strlen(keyauth), keyauth);
        int served = S.served.fetch_add(1) + 1;
        acme_log(2, "http01: SERVED token=%s keyauth=%s  (served=%d)", token, keyauth, served);
        return;
    }
    send_reply(fd, "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain\r\nContent-Length: %d\r\nConnection: close\r\n\r\n%s",
               13, "unknown token");
    S.misses.fetch_add(1);
    log_unknown_token(token);
}

}  // namespace

void http01::handle_client(int fd, const char *peer) {
    net::Socket conn(fd);
    // Bounds the sends too: a peer that never reads cannot hold the thread.
    net::set_io_timeouts(fd, g_receive_limit_ms.load());

    char request[4096];
    size_t len = receive_request(fd, request, sizeof request);
    if (len == 0) {
        acme_log(3, "http01: %s empty request", peer);
        return;
    }
    S.hits.fetch_add(1);

    char method[16] = "", target[1024] = "", version[16] = "";
    sscanf(request, "%15s %1023s %15s", method, target, version);
    char host[256], agent[256];
    std::string_view text(request);
    header_value(text, "User-Agent:", "user-agent:", agent);
    header_value(text, "Host:", "host:", host);

    acme_log(2, "http01: HIT from %s  %s %s  Host=%s  UA=%s", peer, method, target, host, agent);
    acme_log(4, "http01: raw request:\n%s", request);

    if (strncmp(target, kPrefix, kPrefixLen) != 0)
        reply_not_a_challenge_path(fd, target);
    else
        reply_token(fd, target);

    shutdown(fd, SHUT_RDWR);
}
