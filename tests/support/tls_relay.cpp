// SPDX-License-Identifier: Apache-2.0
#include "support/tls_relay.h"

#include <mbedtls/ctr_drbg.h>
#include <mbedtls/entropy.h>
#include <mbedtls/net_sockets.h>
#include <mbedtls/ssl.h>
#include <strings.h>

#include <string_view>

namespace testsupport {

namespace {

constexpr uint32_t kReadTimeoutMs = 10000;
// 16 << 20 is 16777216 bytes. The size is checked before each read, so the last one can go past it
// by up to 16383 bytes.
constexpr size_t kMaxReply = 16u << 20;

// One exchange with the upstream: send raw, read the reply until the server
// closes (the request asks it to). Empty with *problem set when a step fails.
std::string exchange(int port, const std::string &raw, std::string *problem) {
    mbedtls_net_context net;
    mbedtls_ssl_context ssl;
    mbedtls_ssl_config conf;
    mbedtls_entropy_context entropy;
    mbedtls_ctr_drbg_context drbg;
    // All contexts are initialised before the first step that can fail, so the single cleanup at
    // the end is valid however far the exchange got.
    mbedtls_net_init(&net);
    mbedtls_ssl_init(&ssl);
    mbedtls_ssl_config_init(&conf);
    mbedtls_entropy_init(&entropy);
    mbedtls_ctr_drbg_init(&drbg);
    std::string reply;
    int rc = mbedtls_ctr_drbg_seed(&drbg, mbedtls_entropy_func, &entropy, nullptr, 0);
    if (rc == 0) rc = mbedtls_net_connect(&net, "127.0.0.1", std::to_string(port).c_str(), MBEDTLS_NET_PROTO_TCP);
    if (rc == 0)
        rc = mbedtls_ssl_config_defaults(&conf, MBEDTLS_SSL_IS_CLIENT, MBEDTLS_SSL_TRANSPORT_STREAM,
                                         MBEDTLS_SSL_PRESET_DEFAULT);
    if (rc == 0) {
        mbedtls_ssl_conf_authmode(&conf, MBEDTLS_SSL_VERIFY_NONE);
        mbedtls_ssl_conf_rng(&conf, mbedtls_ctr_drbg_random, &drbg);
        // Takes effect through the recv_timeout callback set below, and limits each read, not the
        // whole exchange.
        mbedtls_ssl_conf_read_timeout(&conf, kReadTimeoutMs);
        rc = mbedtls_ssl_setup(&ssl, &conf);
    }
    if (rc == 0) {
        mbedtls_ssl_set_bio(&ssl, &net, mbedtls_net_send, nullptr, mbedtls_net_recv_timeout);
        while ((rc = mbedtls_ssl_handshake(&ssl)) == MBEDTLS_ERR_SSL_WANT_READ || rc == MBEDTLS_ERR_SSL_WANT_WRITE) {
        }
    }
    size_t sent = 0;
    while (rc == 0 && sent < raw.size()) {
        // A write may take only part of the data, so the loop goes on from sent. An error lands in
        // rc, which also skips the read loop.
        int n = mbedtls_ssl_write(&ssl, (const unsigned char *)raw.data() + sent, raw.size() - sent);
        if (n == MBEDTLS_ERR_SSL_WANT_READ || n == MBEDTLS_ERR_SSL_WANT_WRITE) continue;
        if (n < 0) rc = n;
        else sent += (size_t)n;
    }
    while (rc == 0 && reply.size() < kMaxReply) {
        unsigned char buf[16384];
        int n = mbedtls_ssl_read(&ssl, buf, sizeof buf);
        // A TLS 1.3 session ticket is reported as a return code though nothing failed; the reply
        // is still to come.
        if (n == MBEDTLS_ERR_SSL_WANT_READ || n == MBEDTLS_ERR_SSL_WANT_WRITE ||
            n == MBEDTLS_ERR_SSL_RECEIVED_NEW_SESSION_TICKET)
            continue;
        // An end of stream, a close notify and a reset all count as the end of the reply and leave
        // rc at 0.
        if (n == 0 || n == MBEDTLS_ERR_SSL_PEER_CLOSE_NOTIFY || n == MBEDTLS_ERR_NET_CONN_RESET) break;
        if (n < 0) rc = n;
        else reply.append((const char *)buf, (size_t)n);
    }
    if (rc != 0) {
        *problem = "relay to port " + std::to_string(port) + " failed: -0x" + std::to_string(-rc);
        // Drops a partial reply, so a failure gives an empty string together with the problem.
        reply.clear();
    }
    // Needs the socket, so it comes before net_free.
    mbedtls_ssl_close_notify(&ssl);
    mbedtls_net_free(&net);
    mbedtls_ssl_free(&ssl);
    mbedtls_ssl_config_free(&conf);
    mbedtls_ctr_drbg_free(&drbg);
    mbedtls_entropy_free(&entropy);
    return reply;
}

}  // namespace

TlsRelay::TlsRelay(int upstream_port) : upstream_port_(upstream_port) {
    // The server can take requests as soon as it is constructed, so the hook is set before. Both
    // lambdas run on its thread and hold this, which stays put because the relay cannot be copied.
    ScriptedTlsServer::Options options;
    options.reset_instead = [this](const HttpRequest &r) { return take_reset(r); };
    server_ = std::make_unique<ScriptedTlsServer>([this](const HttpRequest &r) { return relay(r); }, options);
}

void TlsRelay::reset_next(std::function<bool(const HttpRequest &)> pick) {
    // The rule's default of one use applies, and a rule not yet used up is replaced.
    set_fault(FaultRule{std::move(pick), Fault::ResetBeforeUpstream});
}

void TlsRelay::set_fault(FaultRule rule) {
    std::lock_guard<std::mutex> lock(mu_);
    rule_ = std::move(rule);
}

int TlsRelay::faults_applied() const {
    std::lock_guard<std::mutex> lock(mu_);
    return applied_;
}

std::string TlsRelay::problem() const {
    std::lock_guard<std::mutex> lock(mu_);
    return problem_;
}

std::optional<TlsRelay::FaultRule> TlsRelay::take_fault(const HttpRequest &r, bool resets) {
    std::lock_guard<std::mutex> lock(mu_);
    const bool is_reset = rule_.fault == Fault::ResetBeforeUpstream || rule_.fault == Fault::ResetAfterUpstream;
    // The pick runs last, so it is called only while uses remain and for the matching kind of
    // fault. It runs with mu_ held and must not call set_fault, faults_applied or problem, which
    // would lock it again.
    if (rule_.times <= 0 || !rule_.pick || is_reset != resets || !rule_.pick(r)) return std::nullopt;
    rule_.times--;
    applied_++;
    return rule_;
}

bool TlsRelay::take_reset(const HttpRequest &r) {
    std::optional<FaultRule> rule = take_fault(r, true);
    if (!rule) return false;
    if (rule->fault == Fault::ResetAfterUpstream) {
        std::string problem;
        // Waits for the whole exchange, so the upstream has answered before the client is reset;
        // the reply is dropped.
        forward(r, &problem);
        if (!problem.empty()) {
            std::lock_guard<std::mutex> lock(mu_);
            problem_ = problem;
        }
    }
    return true;
}

// The request to the upstream as the client sent it, but asking it to close
// after its reply, which then says so: the client opens a new connection for
// its next request, as the relay's one-request exchanges need.
std::string TlsRelay::forward(const HttpRequest &r, std::string *problem) {
    std::string head;
    std::string_view rest(r.head);
    // The head comes without its closing empty line. "GET /a HTTP/1.1", "Host: b", "Connection:
    // keep-alive" goes out as the first two lines, then "Connection: close" and the empty line.
    for (bool first = true; !rest.empty(); first = false) {
        size_t eol = rest.find("\r\n");
        std::string_view line = rest.substr(0, eol);
        rest = eol == std::string_view::npos ? std::string_view() : rest.substr(eol + 2);
        // The length test keeps the comparison of 11 characters inside this line.
        if (!first && line.size() >= 11 && strncasecmp(line.data(), "Connection:", 11) == 0) continue;
        head.append(line).append("\r\n");
    }
    head.append("Connection: close\r\n\r\n");
    return exchange(upstream_port_, head + r.body, problem);
}

std::optional<std::string> TlsRelay::relay(const HttpRequest &r) {
    std::optional<FaultRule> rule = take_fault(r, false);
    if (rule && rule->fault == Fault::Status)
        return http_response(rule->status,
                             rule->status >= 500
                                 ? "{\"type\":\"urn:ietf:params:acme:error:serverInternal\",\"detail\":\"relay fault\"}"
                                 : "{\"type\":\"urn:ietf:params:acme:error:rejectedIdentifier\",\"detail\":\"relay "
                                   "refusal\"}",
                             "Content-Type: application/problem+json\r\nConnection: close\r\n");
    std::string problem;
    std::string reply = forward(r, &problem);
    if (!problem.empty()) {
        std::lock_guard<std::mutex> lock(mu_);
        problem_ = problem;
        // A failed exchange still gets an answer, since an empty optional would make the server
        // hold the connection open without replying.
        return http_response(502, problem);
    }
    if (rule && rule->fault == Fault::Cut) {
        const size_t body = reply.find("\r\n\r\n");
        const size_t start = body == std::string::npos ? 0 : body + 4;
        // The headers stay whole and keep their Content-Length, so the client sees too short a
        // body. With start 100, size 300 and fraction 0.5, 100 + 100 = 200 bytes remain. The
        // fraction is meant to lie between 0 and 1.
        reply.resize(start + (size_t)((double)(reply.size() - start) * rule->fraction));
    }
    return reply;
}

}  // namespace testsupport
