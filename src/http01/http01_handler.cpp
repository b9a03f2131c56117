// SPDX-License-Identifier: Apache-2.0
// One request to the challenge listener: log who asked for what and pick
// one of four fixed replies.
#include <cstdio>
#include <cstring>
#include <string_view>

#include "base/text.h"
#include "http/request_head.h"
#include "http01/http01.h"
#include "lumivane_acme.h"

namespace {

// Turns a raw request head into a complete HTTP response held in a Reply, without touching a
// socket. answer() resets the Reply, copies the parsed fields into bounded buffers and branches on
// the path prefix; the chosen branch formats the text and, for replies that serve, sets the kind.
// reply_sent() later reads that kind, so a response cut short is not counted as served, whereas
// hits and misses are counted while answering. The counters and the token table live in S, and the
// table is read under its mutex.
constexpr char kPrefix[] = "/.well-known/acme-challenge/";
// sizeof includes the terminating NUL; without it the prefix is 28 characters, so target[28] is
// the first character of the token.
constexpr size_t kPrefixLen = sizeof kPrefix - 1;

// Every fmt passed here must take an int (the Content-Length) and then a string (the body), in
// that order.
void format_reply(http01::Reply *out, const char *fmt, int length, const char *body) {
    int n = snprintf(out->text, sizeof out->text, fmt, length, body);
    // snprintf returns the length the full text would have had, so a cut reply is capped at 2047,
    // the bytes really in the buffer. An error gives size 0.
    out->size = n <= 0 ? 0 : (size_t)n < sizeof out->text ? (size_t)n : sizeof out->text - 1;
}

void reply_not_a_challenge_path(const char *target, http01::Reply *out) {
    char body[1024];
    int n = snprintf(body, sizeof body,
                     "lumivane-acme-http01: reached this listener, but the path is not a challenge path.\n"
                     "requested: %s\nexpected prefix: %s\n"
                     "If your front-end rewrites the URL, keep the full original path.\n",
                     target, kPrefix);
    // A long target can overflow the body. The length is then 1023, what the buffer holds, so
    // Content-Length still matches the bytes that follow.
    int length = n < (int)sizeof body ? n : (int)sizeof body - 1;
    format_reply(out, "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: %d\r\nConnection: close\r\n\r\n%s",
                 length, body);
    // The status is 200, yet this is a miss: kind stays `other`, so reply_sent does not count it
    // as served.
    S.misses.fetch_add(1);
    acme_log(1,
             "http01: request ARRIVED but path '%s' is not under %s \xE2\x80\x94 the front-end is rewriting the "
             "path before forwarding",
             target, kPrefix);
}

// Copies the key authorization registered for token into keyauth; false
// when the token is unknown.
template <size_t N>
bool look_up_token(const char *token, char (&keyauth)[N]) {
    // The key authorization is copied out under the lock, so the reply can be formatted and logged
    // after the table has been cleared.
    std::lock_guard<std::mutex> lock(S.table_mutex);
    // Entries are searched in the order they were added, so a token registered twice answers with
    // its first key authorization.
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
    // Takes the mutex itself, so the caller must not hold it; look_up_token has released it by
    // then. Holding it throughout keeps the count and the listed entries consistent.
    std::lock_guard<std::mutex> lock(S.table_mutex);
    acme_log(1, "http01: 404 unknown token=%s  (have %d registered)", token, S.token_count);
    for (int i = 0; i < S.token_count; ++i) acme_log(3, "http01:   registered[%d]=%s", i, S.tokens[i].token);
}

void reply_token(const char *target, http01::Reply *out) {
    // Valid only because answer() has already matched the prefix at the start of target.
    set_field(out->token, target + kPrefixLen);
    // A query is not part of the token: "abc?x=1" is looked up as "abc".
    if (char *query = strchr(out->token, '?')) *query = '\0';

    // Checked before the table, so a registered token named "ping" would not be reached.
    if (strcmp(out->token, "ping") == 0) {
        // The literal 23 is the length of the body text and must change with it, as must the 13 of
        // the 404 reply below.
        format_reply(out,
                     "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: %d\r\nConnection: close\r\n"
                     "Cache-Control: no-store\r\n\r\n%s",
                     23, "lumivane-acme-http01 ok");
        out->kind = http01::Reply::Kind::ping;
        return;
    }
    if (look_up_token(out->token, out->keyauth)) {
        format_reply(out,
                     "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: %d\r\n"
                     "Connection: close\r\nCache-Control: no-store\r\n\r\n%s",
                     (int)strlen(out->keyauth), out->keyauth);
        out->kind = http01::Reply::Kind::token;
        return;
    }
    format_reply(out, "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain\r\nContent-Length: %d\r\nConnection: close\r\n\r\n%s",
                 13, "unknown token");
    S.misses.fetch_add(1);
    log_unknown_token(out->token);
}

}  // namespace

void http01::answer(std::string_view request, const char *peer, Reply *out) {
    // Reply has no initialisers, so these fields hold leftovers until set here; the two miss
    // branches rely on kind already being `other`.
    out->kind = Reply::Kind::other;
    out->size = 0;
    out->token[0] = out->keyauth[0] = '\0';
    // Counted before parsing, so an empty or malformed head is a hit too.
    S.hits.fetch_add(1);

    http::RequestHead head = http::parse_request_head(request);
    char method[16], target[1024], version[16], host[256], agent[256];
    set_field(method, head.method);
    set_field(target, head.target);
    set_field(version, head.version);
    set_field(host, head.header("Host"));
    set_field(agent, head.header("User-Agent"));

    acme_log(2, "http01: HIT from %s  %s %s  Host=%s  UA=%s", peer, method, target, host, agent);
    // A block of its own: the log writes the client's bytes escaped below one line break.
    if (!request.empty()) acme_log_blob(4, "http01: raw request", request.data(), request.size(), 0);

    if (strncmp(target, kPrefix, kPrefixLen) != 0)
        reply_not_a_challenge_path(target, out);
    else
        reply_token(target, out);
}

void http01::reply_sent(const Reply &reply) {
    if (reply.kind == Reply::Kind::ping) {
        S.served.fetch_add(1);
        acme_log(2, "http01: PING answered \xE2\x80\x94 the request path reaches this listener");
    } else if (reply.kind == Reply::Kind::token) {
        // fetch_add returns the value before the addition; adding 1 gives this reply's own number,
        // so a counter at 4 logs served=5.
        int served = S.served.fetch_add(1) + 1;
        acme_log(2, "http01: SERVED token=%s keyauth=%s  (served=%d)", reply.token, reply.keyauth, served);
    }
}
