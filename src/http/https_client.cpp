// SPDX-License-Identifier: Apache-2.0
// The HTTPS client that carries all traffic with the CA. The exported
// acme_https_request makes one TLS connection per request ("Connection:
// close"); the engine's requests share one connection kept open between them,
// as long as the CA keeps it and not longer than a short idle time.
#include <mbedtls/ctr_drbg.h>
#include <mbedtls/entropy.h>
#include <mbedtls/error.h>
#include <mbedtls/net_sockets.h>
#include <mbedtls/ssl.h>
#include <mbedtls/x509_crt.h>
#include <psa/crypto.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/text.h"
#include "http/http.h"
#include "http/header_text.h"
#include "http/link_header.h"
#include "http/message_reader.h"
#include "http/net.h"
#include "http/transport.h"
#include "http/url.h"
#include "lumivane_acme.h"

namespace {

using Clock = std::chrono::steady_clock;

std::atomic<int> g_timeout_ms{HTTPS_DEFAULT_LIMITS.timeout_ms};
std::atomic<size_t> g_max_response{HTTPS_DEFAULT_LIMITS.max_response};

// Distinct from the global generator's text, so the two streams differ even
// if the entropy source were to repeat.
constexpr unsigned char kPersonalization[6] = {'h', 't', 't', 'p', 's', '1'};
// The whole reply must arrive within this many per-operation limits, so a
// peer that sends a byte now and then cannot hold the caller forever.
constexpr int kReplyDeadlineTurns = 10;
// A close notification is a courtesy; a peer that does not take it must not
// add another full time limit to a request that has already ended, and one
// that has already stalled gets no wait at all.
constexpr int kCloseNotifyMs = 1000;
// Our transport never asks to be called again, but Mbed TLS may for its own
// reasons (records without data); bound those turns all the same.
constexpr int kMaxIdleTurns = 1000;

constexpr std::string_view kUserAgent = "lumivane-acme/1.0";

// A kept connection idle for longer than this is closed rather than used:
// servers close idle connections after a few seconds (5 s is a common
// default), and a request that meets that close in flight is lost when it
// cannot be repeated. The waits between polls (0.5 s to 3 s) come within
// it, so a run makes one handshake; a CA's shorter Keep-Alive still wins.
constexpr int kKeptIdleMs = 5000;
// The CA's own Keep-Alive timeout is trusted up to this margin before it.
constexpr int kKeepAliveMarginMs = 1000;
// Records that arrive on an idle kept connection unasked (late session
// tickets) taken in before it is judged.
constexpr int kMaxIdleRecords = 8;

// The socket as Mbed TLS sees it. Every wait ends at `deadline`, which the
// caller sets before each handshake, read or write.
struct Transport {
    int fd = -1;
    Clock::time_point deadline;
    bool stalled = false;  // a wait ran out: the peer is not taking or giving data
    bool probing = false;  // reads return at once, WANT_READ when nothing is there
    size_t sent = 0;       // bytes the socket took, for telling a request never written

    void allow(int ms) { deadline = Clock::now() + std::chrono::milliseconds(ms); }

    // 1 ready (or in error, which the next call reports), 0 time limit passed, -1 poll failed.
    int wait(short events) const {
        for (;;) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
            if (left < 0) left = 0;
            pollfd p{};
            p.fd = fd;
            p.events = events;
            int n = platform::poll_sockets(&p, 1, left > INT_MAX ? INT_MAX : (int)left);
            if (n > 0) return 1;
            if (n == 0) return 0;
            if (errno != EINTR) return -1;
        }
    }

    int timed_out() {
        stalled = true;
        return MBEDTLS_ERR_SSL_TIMEOUT;
    }

    static int send(void *ctx, const unsigned char *buf, size_t len) {
        auto *t = static_cast<Transport *>(ctx);
        int w = t->wait(POLLOUT);
        if (w == 0) return t->timed_out();
        if (w < 0) return MBEDTLS_ERR_NET_SEND_FAILED;
        ssize_t n = net::send_some(t->fd, buf, len);  // MSG_NOSIGNAL: a closed peer never raises SIGPIPE
        if (n >= 0) {
            t->sent += (size_t)n;
            return (int)n;
        }
        if (errno == EAGAIN || errno == EWOULDBLOCK) return t->timed_out();
        if (errno == EPIPE || errno == ECONNRESET) return MBEDTLS_ERR_NET_CONN_RESET;
        return MBEDTLS_ERR_NET_SEND_FAILED;
    }

    static int recv(void *ctx, unsigned char *buf, size_t len) {
        auto *t = static_cast<Transport *>(ctx);
        if (t->probing) {
            pollfd p{};
            p.fd = t->fd;
            p.events = POLLIN;
            int n = platform::poll_sockets(&p, 1, 0);
            if (n == 0) return MBEDTLS_ERR_SSL_WANT_READ;
            if (n < 0) return MBEDTLS_ERR_NET_RECV_FAILED;
        }
        int w = t->probing ? 1 : t->wait(POLLIN);
        if (w == 0) return t->timed_out();
        if (w < 0) return MBEDTLS_ERR_NET_RECV_FAILED;
        ssize_t n = net::recv_some(t->fd, buf, len);
        if (n >= 0) return (int)n;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return t->timed_out();
        if (errno == ECONNRESET) return MBEDTLS_ERR_NET_CONN_RESET;
        return MBEDTLS_ERR_NET_RECV_FAILED;
    }
};

// What the certificate check saw of the CA's chain, for the message when
// it fails: the issuer of the chain's top certificate is the root missing.
struct ChainNotes {
    int top_depth = -1;
    std::string top_issuer;

    static int note(void *ctx, mbedtls_x509_crt *crt, int depth, uint32_t *) {
        auto *n = static_cast<ChainNotes *>(ctx);
        if (depth > n->top_depth) {
            n->top_depth = depth;
            char dn[256];
            n->top_issuer = mbedtls_x509_dn_gets(dn, sizeof dn, &crt->issuer) > 0 ? dn : "";
        }
        return 0;  // the verdict stays the library's
    }
};

// Every Mbed TLS context and the socket of one request. Initialised in one
// order and released in a fixed one: close notification first (while the
// socket is still open), then the socket, the SSL context and configuration,
// the generator and its entropy source, and last the shared trust anchors
// the configuration pointed to.
struct TlsSession {
    std::shared_ptr<const http::Transport> settings;
    net::Socket sock;
    Transport transport;
    mbedtls_ssl_context ssl;
    mbedtls_ssl_config conf;
    mbedtls_entropy_context entropy;
    mbedtls_ctr_drbg_context drbg;
    ChainNotes chain_notes;

    TlsSession() : settings(http::current_transport()) {
        mbedtls_ssl_init(&ssl);
        mbedtls_ssl_config_init(&conf);
        mbedtls_entropy_init(&entropy);
        mbedtls_ctr_drbg_init(&drbg);
    }
    ~TlsSession() {
        if (sock.valid()) {
            const int ms = transport.stalled ? 0 : kCloseNotifyMs;
            transport.allow(ms);
            net::set_io_timeouts(sock.get(), ms > 0 ? ms : 1);
        }
        mbedtls_ssl_close_notify(&ssl);
        sock.reset();
        mbedtls_ssl_free(&ssl);
        mbedtls_ssl_config_free(&conf);
        mbedtls_ctr_drbg_free(&drbg);
        mbedtls_entropy_free(&entropy);
    }
    TlsSession(const TlsSession &) = delete;
    TlsSession &operator=(const TlsSession &) = delete;
};

std::string tls_error_text(int rc) {
    char text[128];
    mbedtls_strerror(rc, text, sizeof text);
    return text;
}

// TLS 1.3 runs on the PSA crypto core, which must be started once per
// process before the first handshake; a failed start is tried again later.
bool start_psa_crypto() {
    static std::mutex mu;
    static bool started = false;
    std::lock_guard<std::mutex> lock(mu);
    if (!started) started = psa_crypto_init() == PSA_SUCCESS;
    return started;
}

bool idle_turn(int rc) {
    return rc == MBEDTLS_ERR_SSL_WANT_READ || rc == MBEDTLS_ERR_SSL_WANT_WRITE ||
           rc == MBEDTLS_ERR_SSL_RECEIVED_NEW_SESSION_TICKET;
}

// Seeds the request's generator, connects, configures and completes the
// handshake. 0, or -1 with the error set.
int open_session(TlsSession &s, const https_target &t, int insecure, int timeout_ms) {
    if (mbedtls_ctr_drbg_seed(&s.drbg, mbedtls_entropy_func, &s.entropy, kPersonalization,
                              sizeof kPersonalization) != 0) {
        acme_set_error("drbg seed failed");
        return -1;
    }
    std::string reason;
    if (s.settings->proxy)
        s.sock = http::open_tunnel(*s.settings->proxy, t.host, t.port, timeout_ms, &reason);
    else
        s.sock = net::connect_tcp(t.host.c_str(), t.port.c_str(), timeout_ms, timeout_ms, &reason);
    if (!s.sock.valid()) {
        acme_set_error("connect %s:%s failed: %s", t.host.c_str(), t.port.c_str(), reason.c_str());
        return -1;
    }
    s.transport.fd = s.sock.get();

    // Set-up failures surface as handshake failures: the request has no
    // other use for them, and the message still names the CA.
    if (!start_psa_crypto()) {
        acme_set_error("TLS handshake with %s failed: crypto core did not start", t.host.c_str());
        return -1;
    }
    int rc = mbedtls_ssl_config_defaults(&s.conf, MBEDTLS_SSL_IS_CLIENT, MBEDTLS_SSL_TRANSPORT_STREAM,
                                         MBEDTLS_SSL_PRESET_DEFAULT);
    if (rc == 0) {
        if (insecure) {
            mbedtls_ssl_conf_authmode(&s.conf, MBEDTLS_SSL_VERIFY_NONE);
        } else {
            mbedtls_ssl_conf_ca_chain(&s.conf, s.settings->anchors->chain(), nullptr);
            mbedtls_ssl_conf_authmode(&s.conf, MBEDTLS_SSL_VERIFY_REQUIRED);
            mbedtls_ssl_conf_verify(&s.conf, ChainNotes::note, &s.chain_notes);
        }
    }
    if (rc == 0) {
        mbedtls_ssl_conf_rng(&s.conf, mbedtls_ctr_drbg_random, &s.drbg);
        rc = mbedtls_ssl_setup(&s.ssl, &s.conf);
    }
    if (rc == 0) rc = mbedtls_ssl_set_hostname(&s.ssl, t.host.c_str());
    if (rc == 0) {
        mbedtls_ssl_set_bio(&s.ssl, &s.transport, Transport::send, Transport::recv, nullptr);
        s.transport.allow(timeout_ms);  // one limit for the whole handshake
        int turns = 0;
        while ((rc = mbedtls_ssl_handshake(&s.ssl)) != 0 && idle_turn(rc) && ++turns < kMaxIdleTurns) {
        }
    }
    if (rc != 0) {
        std::string advice;
        const uint32_t flags = mbedtls_ssl_get_verify_result(&s.ssl);
        if (!insecure && rc == MBEDTLS_ERR_X509_CERT_VERIFY_FAILED && flags != 0 && flags != UINT32_MAX)
            advice = " \xE2\x80\x94 " + http::verification_advice(flags, s.chain_notes.top_issuer, t.host,
                                                                   *s.settings->anchors);
        acme_set_error("TLS handshake with %s failed: %s%s", t.host.c_str(), tls_error_text(rc).c_str(),
                       advice.c_str());
        return -1;
    }
    return 0;
}

std::string request_text(const char *method, const https_target &t, const char *content_type, const char *body,
                         bool keep) {
    std::string text;
    size_t body_len = body ? std::strlen(body) : 0;
    text.reserve(body_len + 1024);
    text.append(method).append(" ").append(t.path).append(" HTTP/1.1\r\n");
    text.append("Host: ").append(t.authority()).append("\r\n");
    text.append("User-Agent: ").append(kUserAgent).append("\r\n");
    text.append(keep ? "Accept: */*\r\n" : "Accept: */*\r\nConnection: close\r\n");
    if (body) {
        text.append("Content-Type: ").append(content_type ? content_type : "application/jose+json").append("\r\n");
        text.append("Content-Length: ").append(std::to_string(body_len)).append("\r\n");
    }
    text.append("\r\n");
    if (body) text.append(body, body_len);
    return text;
}

int send_request(TlsSession &s, const https_target &t, const std::string &text, int timeout_ms) {
    const unsigned char *p = reinterpret_cast<const unsigned char *>(text.data());
    size_t left = text.size();
    int turns = 0;
    while (left > 0) {
        s.transport.allow(timeout_ms);
        int n = mbedtls_ssl_write(&s.ssl, p, left);
        if (idle_turn(n) && ++turns < kMaxIdleTurns) continue;
        if (n == MBEDTLS_ERR_SSL_TIMEOUT) {
            acme_set_error("write to %s timed out", t.host.c_str());
            return -1;
        }
        if (n <= 0) {
            acme_set_error("TLS write failed (%d)", n);
            return -1;
        }
        p += n;
        left -= (size_t)n;
        turns = 0;
    }
    return 0;
}

std::string size_text(size_t bytes) {
    if (bytes % (size_t{1} << 20) == 0) return std::to_string(bytes >> 20) + " MiB";
    return std::to_string(bytes) + " bytes";
}

// The TLS session as the message reader sees it: every read waits at most
// the per-operation limit, and never past the reply's deadline.
class TlsSource : public http::ByteSource {
public:
    TlsSource(TlsSession &s, int timeout_ms) : s_(s), timeout_ms_(timeout_ms) {}
    size_t received = 0;  // reply bytes that arrived
    // The stream ended with the peer's close notification: only then is a
    // reply that runs to the end known to be whole.
    bool close_notify = false;
    long read(char *buf, size_t len, http::Clock::time_point until) override {
        for (int turns = 0;;) {
            s_.transport.allow(timeout_ms_);
            if (until < s_.transport.deadline) s_.transport.deadline = until;
            int n = mbedtls_ssl_read(&s_.ssl, reinterpret_cast<unsigned char *>(buf), len);
            if (idle_turn(n) && ++turns < kMaxIdleTurns) continue;
            if (n == MBEDTLS_ERR_SSL_TIMEOUT) return kTimedOut;
            if (n == MBEDTLS_ERR_SSL_PEER_CLOSE_NOTIFY) close_notify = true;
            if (n > 0) received += (size_t)n;
            return n > 0 ? n : 0;  // the end of the stream, the close notification or an error: the reply ends
        }
    }

private:
    TlsSession &s_;
    int timeout_ms_;
};

// What a reply tells about its connection.
struct AfterReply {
    size_t received = 0;  // reply bytes that arrived, also when reading failed
    bool reusable = false;  // the connection can carry another request
    int keep_ms = 0;        // for at most this long
};

bool has_token(std::string_view list, std::string_view token) {
    while (!list.empty()) {
        size_t comma = list.find(',');
        if (http::same_header_name(http::trim_blanks(list.substr(0, comma)), token)) return true;
        list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
    }
    return false;
}

// How long the connection may stay idle after this reply; 0 when it must not
// be used again: the server closes it, the reply ran to the end of the
// stream, or bytes beyond the reply arrived.
int keep_for(const TlsSession &s, const http::Message &m) {
    if (m.version != "HTTP/1.1" || !m.delimited || m.unread > 0 || mbedtls_ssl_get_bytes_avail(&s.ssl) > 0) return 0;
    for (const auto &[name, value] : m.headers)
        if (http::same_header_name(name, "Connection") && has_token(value, "close")) return 0;
    return keep_alive_idle_ms(m.header("Keep-Alive").value_or(""), kKeptIdleMs);
}

// Why a reply that arrived cannot be trusted whole; "" when it can. A body
// shorter than its length or its chunks, or one that runs to an end of the
// stream without the close notification, may be cut anywhere.
std::string cut_reply(const http::Message &m, http::ReadError read, const TlsSource &source) {
    if (read == http::ReadError::truncated) {
        if (m.declared_length)
            return "ended after " + std::to_string(m.body.size()) + " of " + std::to_string(*m.declared_length) +
                   " body bytes";
        return "ended inside its chunked body after " + std::to_string(m.body.size()) + " body bytes";
    }
    if (read == http::ReadError::none && !m.delimited && !source.close_notify)
        return "ended without a TLS close_notify after " + std::to_string(m.body.size()) +
               " body bytes, so it may be cut";
    return "";
}

// Reads the reply and fills resp. A reply is taken only whole: a stalled
// peer, an oversized reply, one that is not HTTP and one cut short are
// errors. 0, or -1 with the error set.
int receive_reply(TlsSession &s, const https_target &t, const char *method, const char *url, int timeout_ms,
                  acme_http_resp *resp, https_reply_extra *extra, AfterReply *after = nullptr) {
    const bool head_request = std::string_view(method) == "HEAD";
    http::ReadOptions opt;
    opt.max_message = g_max_response.load();
    opt.keep_body = opt.max_message;
    opt.head_request = head_request;
    opt.deadline = http::Clock::now() + std::chrono::milliseconds(timeout_ms) * kReplyDeadlineTurns;
    TlsSource source(s, timeout_ms);
    http::Message m;
    http::ReadError read = http::read_message(source, opt, &m);
    if (after) after->received = source.received;
    const std::string cut = cut_reply(m, read, source);
    if (!cut.empty()) {
        acme_set_error("reply to %s %s %s", method, url, cut.c_str());
        return -1;
    }
    switch (read) {
    case http::ReadError::none:
    case http::ReadError::truncated:  // told above
        break;
    case http::ReadError::timed_out:
        acme_set_error("read from %s timed out", t.host.c_str());
        return -1;
    case http::ReadError::too_large:
        acme_set_error("response from %s exceeds %s", t.host.c_str(), size_text(opt.max_message).c_str());
        return -1;
    case http::ReadError::malformed:
        acme_set_error("malformed HTTP response from %s", t.host.c_str());
        return -1;
    }
    resp->status = m.status;
    auto copy_header = [&m](const char *name, auto &field) { set_field(field, m.header(name).value_or("")); };
    copy_header("Replay-Nonce", resp->nonce);
    copy_header("Location", resp->location);
    copy_header("Content-Type", resp->content_type);
    if (extra) {
        copy_header("Retry-After", extra->retry_after);
        extra->alternate_links = http::alternate_links(m.headers);
    }
    HeapText body = copy_text(m.body);
    if (!body) {
        acme_set_error("oom");
        return -1;
    }
    resp->body_len = m.body.size();
    resp->body = body.release();
    if (after) {
        after->keep_ms = keep_for(s, m);
        after->reusable = after->keep_ms > 0;
    }
    return 0;
}

// Host, port and path of an https URL; -1 with the last error set otherwise.
int target_of(const char *url, https_target *t) {
    constexpr std::string_view scheme = "https://";
    std::string_view u(url);
    // Last line of defence: a line break in the URL would end the request
    // line and add headers of the sender's choosing. What comes before the
    // first such character is safe to show.
    for (size_t i = 0; i < u.size(); ++i) {
        if ((unsigned char)u[i] > 0x20 && u[i] != 0x7F) continue;
        acme_set_error("refusing the request to %.*s...: its URL holds a blank or a control character", (int)i, url);
        return -1;
    }
    if (u.substr(0, scheme.size()) != scheme) {
        acme_set_error("only https URLs supported: %s", url);
        return -1;
    }
    if (!split_https_url(u.substr(scheme.size()), t)) {
        acme_set_error("host too long");
        return -1;
    }
    return 0;
}

int https_request(const char *method, const char *url, const char *content_type, const char *body, int insecure,
                  acme_http_resp *resp, https_reply_extra *extra) {
    *resp = acme_http_resp{};
    if (extra) *extra = https_reply_extra{};
    https_target t;
    if (target_of(url, &t) != 0) return -1;
    const int timeout_ms = g_timeout_ms.load();
    TlsSession s;
    if (open_session(s, t, insecure, timeout_ms) != 0) return -1;
    if (send_request(s, t, request_text(method, t, content_type, body, false), timeout_ms) != 0) return -1;
    return receive_reply(s, t, method, url, timeout_ms, resp, extra);
}

// The one kept connection of the process, with where it goes and until when
// it may be used. No destructor runs at exit: the process's end closes it.
struct Kept {
    std::unique_ptr<TlsSession> session;
    std::string host, port;
    int insecure = 0;
    unsigned generation = 0;  // of the trust and proxy settings it was made under
    Clock::time_point until;
};
std::mutex g_kept_mu;
Kept *g_kept = nullptr;

// Whether an idle kept session can carry another request: the peer has not
// closed it, reset it or sent anything unasked. Late session tickets are
// taken in on the way.
bool still_open(TlsSession &s) {
    if (mbedtls_ssl_get_bytes_avail(&s.ssl) > 0) return false;
    s.transport.probing = true;
    bool open = false;
    for (int turn = 0; turn < kMaxIdleRecords; ++turn) {
        pollfd p{};
        p.fd = s.sock.get();
        p.events = POLLIN;
        int n = platform::poll_sockets(&p, 1, 0);
        if (n == 0) {
            open = true;
            break;
        }
        if (n < 0 || (p.revents & (POLLERR | POLLHUP | POLLNVAL))) break;
        unsigned char byte;
        int rc = mbedtls_ssl_read(&s.ssl, &byte, 1);
        if (rc == MBEDTLS_ERR_SSL_WANT_READ || rc == MBEDTLS_ERR_SSL_RECEIVED_NEW_SESSION_TICKET) continue;
        break;  // data, a close notification, the end of the stream or an error
    }
    s.transport.probing = false;
    if (!open) s.transport.stalled = true;  // a dead peer gets no wait for our close notification
    return open;
}

// The kept session for this CA, if there is one that is still fit to use.
std::unique_ptr<TlsSession> take_kept(const https_target &t, int insecure) {
    std::unique_ptr<Kept> kept;
    {
        std::lock_guard<std::mutex> lock(g_kept_mu);
        kept.reset(g_kept);
        g_kept = nullptr;
    }
    if (!kept) return nullptr;
    if (kept->host != t.host || kept->port != t.port || kept->insecure != insecure ||
        kept->generation != http::current_transport()->generation || Clock::now() >= kept->until)
        return nullptr;  // released here, with its close notification
    if (!still_open(*kept->session)) return nullptr;
    return std::move(kept->session);
}

void keep(std::unique_ptr<TlsSession> s, const https_target &t, int insecure, int keep_ms) {
    auto kept = std::make_unique<Kept>();
    kept->session = std::move(s);
    kept->host = t.host;
    kept->port = t.port;
    kept->insecure = insecure;
    kept->generation = kept->session->settings->generation;
    kept->until = Clock::now() + std::chrono::milliseconds(keep_ms);
    std::unique_ptr<Kept> before;
    std::lock_guard<std::mutex> lock(g_kept_mu);
    before.reset(g_kept);  // another thread's, if any: the newer one stays
    g_kept = kept.release();
}

int kept_request(const char *method, const char *url, const char *content_type, const char *body, int insecure,
                 acme_http_resp *resp, https_reply_extra *extra) {
    *resp = acme_http_resp{};
    if (extra) *extra = https_reply_extra{};
    https_target t;
    if (target_of(url, &t) != 0) return -1;
    const int timeout_ms = g_timeout_ms.load();
    const std::string_view m(method);
    const bool head = m == "HEAD";
    // Only a request without effect may be sent again once it may have
    // reached the server; a POST is repeated only when none of it was written.
    const bool repeatable = m == "GET" || head;
    const std::string text = request_text(method, t, content_type, body, true);
    const std::string error_before = acme_last_error();

    std::unique_ptr<TlsSession> s = take_kept(t, insecure);
    for (int attempt = 0;; ++attempt) {
        const bool reused = s != nullptr;
        if (!s) {
            s = std::make_unique<TlsSession>();
            if (open_session(*s, t, insecure, timeout_ms) != 0) return -1;
        }
        s->transport.sent = 0;
        AfterReply after;
        int rc = send_request(*s, t, text, timeout_ms);
        if (rc == 0) rc = receive_reply(*s, t, method, url, timeout_ms, resp, extra, &after);
        if (rc == 0) {
            if (after.reusable) keep(std::move(s), t, insecure, after.keep_ms);
            return 0;
        }
        // A kept connection the server closed just before (or while) the
        // request went out: nothing came back and nobody stalled.
        const bool closed_under_us = reused && after.received == 0 && !s->transport.stalled;
        const bool unwritten = s->transport.sent == 0;
        if (attempt > 0 || !closed_under_us || !(repeatable || unwritten)) return -1;
        s.reset();
        *resp = acme_http_resp{};
        if (extra) *extra = https_reply_extra{};
        acme_set_error("%s", error_before.c_str());
    }
}

}  // namespace

std::string https_target::authority() const { return explicit_port ? host + ":" + port : host; }

int keep_alive_idle_ms(std::string_view keep_alive, int idle_ms) {
    // Past a day the server's figure changes nothing but the arithmetic.
    constexpr long long kLongestSeconds = 86400;
    while (!keep_alive.empty()) {
        size_t comma = keep_alive.find(',');
        std::string_view param = http::trim_blanks(keep_alive.substr(0, comma));
        keep_alive = comma == std::string_view::npos ? std::string_view() : keep_alive.substr(comma + 1);
        size_t eq = param.find('=');
        if (eq == std::string_view::npos || !http::same_header_name(http::trim_blanks(param.substr(0, eq)), "timeout"))
            continue;
        std::string_view digits = http::trim_blanks(param.substr(eq + 1));
        if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) return idle_ms;
        long long seconds = 0;
        for (char c : digits) {
            seconds = seconds * 10 + (c - '0');
            if (seconds > kLongestSeconds) break;
        }
        const long long limit = seconds * 1000 - kKeepAliveMarginMs;
        if (limit <= 0) return 0;
        return limit < idle_ms ? (int)limit : idle_ms;
    }
    return idle_ms;
}

bool split_https_url(std::string_view rest, https_target *t) {
    *t = https_target{};
    http::UrlParts u = http::split_url(rest);
    if (u.host.size() > 255) return false;
    t->host = std::string(u.host);
    if (u.has_port) t->port = std::string(u.port.substr(0, 7));
    t->explicit_port = u.has_port;
    t->path = std::string(u.path.substr(0, 511));
    return true;
}

https_limits https_set_limits(https_limits limits) {
    https_limits before{g_timeout_ms.load(), g_max_response.load()};
    g_timeout_ms.store(limits.timeout_ms);
    g_max_response.store(limits.max_response);
    return before;
}

int https_request_full(const char *method, const char *url, const char *content_type, const char *body,
                       int insecure, acme_http_resp *resp, https_reply_extra *extra) {
    if (!method || !url || !resp) {
        if (resp) *resp = acme_http_resp{};
        if (extra) *extra = https_reply_extra{};
        acme_set_error("acme_https_request: method, url and resp are required");
        return -1;
    }
    try {
        return https_request(method, url, content_type, body, insecure, resp, extra);
    } catch (const std::bad_alloc &) {
        acme_set_error("oom");  // resp->body is only set once nothing can throw
        return -1;
    }
}

int https_request_kept(const char *method, const char *url, const char *content_type, const char *body,
                       int insecure, acme_http_resp *resp, https_reply_extra *extra) {
    if (!method || !url || !resp) return https_request_full(method, url, content_type, body, insecure, resp, extra);
    try {
        return kept_request(method, url, content_type, body, insecure, resp, extra);
    } catch (const std::bad_alloc &) {
        acme_set_error("oom");
        return -1;
    }
}

void https_close_kept() {
    std::unique_ptr<Kept> kept;
    std::lock_guard<std::mutex> lock(g_kept_mu);
    kept.reset(g_kept);
    g_kept = nullptr;
}

namespace {
// The Retry-After of the last reply to acme_https_request on this thread: the
// exported record has no room for it.
thread_local char t_last_retry_after[sizeof(https_reply_extra::retry_after)];
}  // namespace

const char *https_last_retry_after() { return t_last_retry_after; }

extern "C" int acme_https_request(const char *method, const char *url, const char *content_type, const char *body,
                                  int insecure, acme_http_resp *resp) {
    https_reply_extra extra{};
    const int rc = https_request_full(method, url, content_type, body, insecure, resp, &extra);
    snprintf(t_last_retry_after, sizeof t_last_retry_after, "%s", rc == 0 ? extra.retry_after : "");
    return rc;
}
