// SPDX-License-Identifier: Apache-2.0
#include "support/tls_server.h"
#include "support/tls_identity.h"

#include <mbedtls/ctr_drbg.h>
#include <mbedtls/entropy.h>
#include <mbedtls/error.h>
#include <mbedtls/net_sockets.h>
#include <mbedtls/pk.h>
#include <mbedtls/ssl.h>
#include <mbedtls/ssl_ticket.h>
#include <mbedtls/x509_crt.h>
#include <psa/crypto.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>

#include "base/platform/socket.h"

namespace testsupport {

namespace {

// Every single read or write of the server gives up after this long, so a
// client that stalls cannot keep the server thread (and the test) waiting.
constexpr int kOpTimeoutMs = 10000;
// Granularity at which blocked waits notice that the server is stopping.
constexpr int kSliceMs = 50;
// 1 << 20 is 1048576 bytes. A head that grows past this without its empty line makes read_request
// give up.
constexpr size_t kMaxHead = 1u << 20;

bool iequals(std::string_view a, std::string_view b) {
    // Views of different length never match, which also keeps the index valid for both.
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (std::tolower((unsigned char)a[i]) != std::tolower((unsigned char)b[i])) return false;
    return true;
}

// Returns a view into the same text, so the caller's string must outlive it. A carriage return is
// dropped only at the end.
std::string_view trim(std::string_view v) {
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
    while (!v.empty() && (v.back() == ' ' || v.back() == '\t' || v.back() == '\r')) v.remove_suffix(1);
    return v;
}

// Used by the setup steps that run inside the server's constructor, so the exception reaches the
// test and not the server thread.
[[noreturn]] void fail(const char *what, int rc) {
    char text[128];
    mbedtls_strerror(rc, text, sizeof text);
    throw std::runtime_error(std::string("tls_server: ") + what + ": " + text);
}

// The transport of one accepted connection: waits in short slices so that a
// stop request ends any blocked read or write promptly.
struct Conn {
    // Borrowed: run() closes the socket after serve() returns.
    int fd;
    const std::atomic<bool> *stop;

    // 1 ready, 0 stop or time limit.
    int wait(short events) const {
        // At most 10000 / 50 = 200 slices. An interrupted poll counts as a whole slice, so the
        // wait can end early but not run on.
        for (int waited = 0; waited < kOpTimeoutMs; waited += kSliceMs) {
            if (stop->load()) return 0;
            pollfd p{};
            p.fd = fd;
            p.events = events;
            int n = platform::poll_sockets(&p, 1, kSliceMs);
            // An error or hang-up on the socket also counts as ready; the send or receive that
            // follows then reports it.
            if (n > 0) return 1;
            if (n < 0 && errno != EINTR) return 0;
        }
        return 0;
    }
    static int send_cb(void *ctx, const unsigned char *buf, size_t len) {
        auto *c = static_cast<Conn *>(ctx);
        // A stop request and the time limit both come out as a timeout, which retry() does not
        // accept, so the caller gives up.
        if (!c->wait(POLLOUT)) return MBEDTLS_ERR_SSL_TIMEOUT;
        ssize_t n = platform::send_bytes(c->fd, buf, len);  // the socket is non-blocking
        if (n >= 0) return (int)n;
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return MBEDTLS_ERR_SSL_WANT_WRITE;
        return MBEDTLS_ERR_NET_SEND_FAILED;
    }
    static int recv_cb(void *ctx, unsigned char *buf, size_t len) {
        auto *c = static_cast<Conn *>(ctx);
        if (!c->wait(POLLIN)) return MBEDTLS_ERR_SSL_TIMEOUT;
        ssize_t n = platform::recv_bytes(c->fd, buf, len);
        // A 0 here is the peer's close, and is passed on as it is.
        if (n >= 0) return (int)n;
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return MBEDTLS_ERR_SSL_WANT_READ;
        return MBEDTLS_ERR_NET_RECV_FAILED;
    }
};

// Frees the TLS context on each of the many early returns in serve().
struct SslSession {
    mbedtls_ssl_context ssl;
    SslSession() { mbedtls_ssl_init(&ssl); }
    ~SslSession() { mbedtls_ssl_free(&ssl); }
    SslSession(const SslSession &) = delete;
    SslSession &operator=(const SslSession &) = delete;
};

// These codes mean that the same call is to be made again; serve() and read_request() treat other
// errors as the end of the connection.
bool retry(int rc) {
    return rc == MBEDTLS_ERR_SSL_WANT_READ || rc == MBEDTLS_ERR_SSL_WANT_WRITE ||
           rc == MBEDTLS_ERR_SSL_RECEIVED_NEW_SESSION_TICKET;
}

size_t content_length(const HttpRequest &r) {
    std::string v = r.header("Content-Length");
    if (v.empty()) return 0;
    // Parsing stops at the first character that is no digit, so "12x" gives 12 and "x" gives 0,
    // the same as a missing header.
    return (size_t)std::strtoull(v.c_str(), nullptr, 10);
}

}  // namespace

// The first line with a matching name wins, whatever its case: "content-length:  42" answers "42"
// for Content-Length. A missing header and an empty one both give "".
std::string HttpRequest::header(std::string_view name) const {
    std::string_view rest(head);
    size_t eol = rest.find("\r\n");
    if (eol == std::string_view::npos) return "";
    rest.remove_prefix(eol + 2);  // the request line is no header
    while (!rest.empty()) {
        eol = rest.find("\r\n");
        std::string_view line = rest.substr(0, eol);
        // The last line has no line end, because the head is stored without its closing empty
        // line.
        rest = eol == std::string_view::npos ? std::string_view() : rest.substr(eol + 2);
        size_t colon = line.find(':');
        if (colon != std::string_view::npos && iequals(line.substr(0, colon), name))
            return std::string(trim(line.substr(colon + 1)));
    }
    return "";
}

// The state behind the server. One thread runs run() and serves one connection at a time; the
// test's thread reads results and asks for the stop. Handler, options, TLS contexts, port and
// certificate text are set before the thread starts and need no lock afterwards. What changes
// later is seen, guarded by mu, and the atomics stop and accepted. The TLS configuration points at
// other members, so the object must stay at its address.
struct ScriptedTlsServer::Impl {
    Handler handler;
    Options options;
    mbedtls_entropy_context entropy;
    mbedtls_ctr_drbg_context drbg;
    mbedtls_pk_context key;
    mbedtls_x509_crt cert;
    mbedtls_ssl_config conf;
    mbedtls_ssl_ticket_context tickets;
    int listen_fd = -1;
    int port = 0;
    std::atomic<bool> stop{false};
    mutable std::mutex mu;
    std::vector<HttpRequest> seen;
    std::atomic<int> accepted{0};
    std::thread thread;
    std::string cert_pem;

    // Every context is initialised here, so the destructor can free them even when a later setup
    // step throws out of the server's constructor.
    Impl(Handler h, Options o) : handler(std::move(h)), options(o) {
        mbedtls_entropy_init(&entropy);
        mbedtls_ctr_drbg_init(&drbg);
        mbedtls_pk_init(&key);
        mbedtls_x509_crt_init(&cert);
        mbedtls_ssl_config_init(&conf);
        mbedtls_ssl_ticket_init(&tickets);
    }
    ~Impl() {
        // The thread polls this socket, so it must have been joined by now; the server's
        // destructor does that first.
        if (listen_fd >= 0) platform::close_socket(listen_fd);
        mbedtls_ssl_ticket_free(&tickets);
        mbedtls_ssl_config_free(&conf);
        mbedtls_x509_crt_free(&cert);
        mbedtls_pk_free(&key);
        mbedtls_ctr_drbg_free(&drbg);
        mbedtls_entropy_free(&entropy);
    }

    void make_certificate();
    void configure();
    void listen_on_free_port();
    void run();
    void serve(int fd);
    bool read_request(mbedtls_ssl_context *ssl, HttpRequest *req, bool *oversized);
    bool next_request_comes(mbedtls_ssl_context *ssl, int fd) const;
    // Keeps a connection open in silence. It holds up the only server thread, so no other client
    // is served until the server is destroyed.
    void wait_for_stop() const {
        while (!stop.load()) std::this_thread::sleep_for(std::chrono::milliseconds(kSliceMs));
    }
    void record(const HttpRequest &req) {
        std::lock_guard<std::mutex> lock(mu);
        // A copy is stored, so requests() can be read while the connection is still being served.
        seen.push_back(req);
    }
};

void ScriptedTlsServer::Impl::make_certificate() {
    static const char pers[] = "tls_server";
    // Seeding comes first, since parsing the key below and the steps of configure() draw on this
    // generator.
    int rc = mbedtls_ctr_drbg_seed(&drbg, mbedtls_entropy_func, &entropy, (const unsigned char *)pers,
                                   sizeof pers - 1);
    if (rc) fail("drbg seed", rc);
    std::string problem;
    std::optional<TlsIdentity> identity =
        options.own_identity ? make_localhost_identity(&problem) : shared_localhost_identity(&problem);
    if (!identity) throw std::runtime_error("tls_server: " + problem);
    cert_pem = identity->cert_pem;
    // The PEM parsers want the terminator counted.
    if ((rc = mbedtls_x509_crt_parse(&cert, (const unsigned char *)identity->cert_pem.c_str(),
                                     identity->cert_pem.size() + 1)))
        fail("certificate parse", rc);
    if ((rc = mbedtls_pk_parse_key(&key, (const unsigned char *)identity->key_pem.c_str(), identity->key_pem.size() + 1,
                                   nullptr, 0, mbedtls_ctr_drbg_random, &drbg)))
        fail("key parse", rc);
}

void ScriptedTlsServer::Impl::configure() {
    int rc = mbedtls_ssl_config_defaults(&conf, MBEDTLS_SSL_IS_SERVER, MBEDTLS_SSL_TRANSPORT_STREAM,
                                         MBEDTLS_SSL_PRESET_DEFAULT);
    if (rc) fail("config defaults", rc);
    // The configuration keeps pointers to the generator, certificate, key and ticket context, so
    // make_certificate() must have run before.
    mbedtls_ssl_conf_rng(&conf, mbedtls_ctr_drbg_random, &drbg);
    mbedtls_ssl_conf_authmode(&conf, MBEDTLS_SSL_VERIFY_NONE);
    if ((rc = mbedtls_ssl_conf_own_cert(&conf, &cert, &key))) fail("own cert", rc);
    // Session tickets, as real CAs send them after a TLS 1.3 handshake.
    if ((rc = mbedtls_ssl_ticket_setup(&tickets, mbedtls_ctr_drbg_random, &drbg, MBEDTLS_CIPHER_AES_256_GCM, 3600)))
        fail("ticket setup", rc);
    mbedtls_ssl_conf_session_tickets_cb(&conf, mbedtls_ssl_ticket_write, mbedtls_ssl_ticket_parse, &tickets);
}

void ScriptedTlsServer::Impl::listen_on_free_port() {
    listen_fd = platform::open_socket(AF_INET, SOCK_STREAM, 0);
    if (listen_fd < 0) throw std::runtime_error("tls_server: socket failed");
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the system choose a free port, which getsockname then tells. Tests running side
    // by side do not collide.
    sa.sin_port = 0;
    // Up to about eight clients can wait in the backlog while the thread is busy with another one.
    if (platform::bind_listener(listen_fd, (sockaddr *)&sa, sizeof sa) < 0 || ::listen(listen_fd, 8) < 0)
        throw std::runtime_error("tls_server: bind/listen failed");
    socklen_t len = sizeof sa;
    if (getsockname(listen_fd, (sockaddr *)&sa, &len) < 0) throw std::runtime_error("tls_server: getsockname failed");
    port = ntohs(sa.sin_port);
}

void ScriptedTlsServer::Impl::run() {
    while (!stop.load()) {
        pollfd p{};
        p.fd = listen_fd;
        p.events = POLLIN;
        // Polling in slices lets the loop see the stop flag while no client comes.
        if (platform::poll_sockets(&p, 1, kSliceMs) <= 0) continue;
        int fd = platform::accept_socket(listen_fd, nullptr, nullptr, true);
        if (fd < 0) continue;
        // Counted before serve(), which takes the count as the number of this connection.
        accepted.fetch_add(1);
        serve(fd);
        // Closes whichever way serve() ended; a linger option set there takes effect at this call.
        platform::close_socket(fd);
    }
}

// Reads the head up to the empty line, then the body by Content-Length.
// False when the connection failed before a whole request arrived.
bool ScriptedTlsServer::Impl::read_request(mbedtls_ssl_context *ssl, HttpRequest *req, bool *oversized) {
    std::string in;
    unsigned char buf[16384];
    size_t head_end = std::string::npos;
    while ((head_end = in.find("\r\n\r\n")) == std::string::npos) {
        if (in.size() > kMaxHead || stop.load()) return false;
        int n = mbedtls_ssl_read(ssl, buf, sizeof buf);
        if (retry(n)) continue;
        if (n <= 0) return false;
        in.append((const char *)buf, (size_t)n);
    }
    // The closing empty line is left out, and header() and the relay rely on that.
    req->head = in.substr(0, head_end);
    size_t sp1 = req->head.find(' ');
    // Without a first space there is no second either, so npos is carried on.
    size_t sp2 = sp1 == std::string::npos ? sp1 : req->head.find(' ', sp1 + 1);
    size_t eol = req->head.find("\r\n");
    req->method = req->head.substr(0, sp1);
    // For "GET /dir HTTP/1.1" the spaces are at 3 and 8, giving 4 characters from 4: "/dir". The
    // line end is the bound when the version is missing, so the target does not run into the
    // headers.
    if (sp1 != std::string::npos) req->target = req->head.substr(sp1 + 1, std::min(sp2, eol) - sp1 - 1);

    size_t want = content_length(*req);
    if (want > options.max_body) {
        *oversized = true;
        // Reported as a request although the body was not read, so that serve() records it before
        // choosing how to fail.
        return true;
    }
    // The reads above may already have brought in part of the body along with the head.
    req->body = in.substr(head_end + 4);
    while (req->body.size() < want) {
        if (stop.load()) return false;
        // Asks for no more than is missing. Bytes of a following request stay in the TLS context,
        // where next_request_comes() finds them.
        int n = mbedtls_ssl_read(ssl, buf, std::min(sizeof buf, want - req->body.size()));
        if (retry(n)) continue;
        if (n <= 0) return false;
        req->body.append((const char *)buf, (size_t)n);
    }
    req->body.resize(want);
    return true;
}

// On a kept connection: whether the client sends another request before the
// idle time runs out and before another client connects.
bool ScriptedTlsServer::Impl::next_request_comes(mbedtls_ssl_context *ssl, int fd) const {
    // Data already decrypted no longer shows on the socket, so a poll alone would miss a waiting
    // request.
    if (mbedtls_ssl_get_bytes_avail(ssl) > 0) return true;
    for (int waited = 0; waited < options.idle_close_ms && !stop.load(); waited += kSliceMs) {
        pollfd p[2] = {};
        p[0].fd = fd;
        // The listening socket is watched too: with one thread, a new client would otherwise wait
        // for this connection's idle time to end.
        p[1].fd = listen_fd;
        p[0].events = p[1].events = POLLIN;
        if (platform::poll_sockets(p, 2, kSliceMs) <= 0) continue;
        // Tested before the listener, so a request on the kept connection wins when both are
        // ready.
        if (p[0].revents) return true;  // a request, or the client's close, which the read then sees
        if (p[1].revents) return false;
    }
    return false;
}

namespace {

// Whether a reply ends by its own length and does not announce a close.
bool reply_allows_keeping(const std::string &reply) {
    HttpRequest head;  // reused for its header lookup
    head.head = reply.substr(0, reply.find("\r\n\r\n"));
    // Without a Content-Length the client would have to read until the close, so keeping the
    // connection would leave it waiting.
    if (!reply.starts_with("HTTP/1.1 ") || head.header("Content-Length").empty()) return false;
    std::string connection = head.header("Connection");
    for (char &ch : connection) ch = (char)std::tolower((unsigned char)ch);
    return connection.find("close") == std::string::npos;
}

}  // namespace

void ScriptedTlsServer::Impl::serve(int fd) {
    // Declared before the TLS session, whose callbacks point to it, and so destroyed after it.
    Conn conn{fd, &stop};
    SslSession s;
    if (mbedtls_ssl_setup(&s.ssl, &conf) != 0) return;
    mbedtls_ssl_set_bio(&s.ssl, &conn, Conn::send_cb, Conn::recv_cb, nullptr);
    int rc;
    while ((rc = mbedtls_ssl_handshake(&s.ssl)) != 0) {
        if (!retry(rc) || stop.load()) return;
    }
    // Only this thread raises the counter, so it still holds this connection's number, starting at
    // 1.
    const int number = accepted.load();
    for (bool first = true;; first = false) {
        if (!first && !next_request_comes(&s.ssl, fd)) {
            mbedtls_ssl_close_notify(&s.ssl);
            return;
        }
        HttpRequest req;
        req.connection = number;
        bool oversized = false;
        if (!read_request(&s.ssl, &req, &oversized)) return;
        // Recorded before any fault is chosen, so requests() also lists those that are reset,
        // stalled or too large.
        record(req);
        if (oversized && options.stall_on_oversized) {
            wait_for_stop();
            return;
        }
        if (oversized) return;  // closing with unread data resets the connection
        if (options.reset_instead && options.reset_instead(req)) {
            // Linger on with zero seconds makes the close in run() send a reset in place of an
            // orderly end. The handler is not called for this request.
            linger hard{1, 0};
            setsockopt(fd, SOL_SOCKET, SO_LINGER, reinterpret_cast<const char *>(&hard), sizeof hard);
            return;
        }

        std::optional<std::string> reply;
        try {
            reply = handler(req);
        } catch (...) {
            return;
        }
        // No reply means a server that has gone silent, not one that closes.
        if (!reply) {
            wait_for_stop();
            return;
        }
        const unsigned char *p = (const unsigned char *)reply->data();
        size_t left = reply->size();
        while (left > 0 && !stop.load()) {
            // One write may take less than the whole reply, so the pointer and the rest move on by
            // what was taken.
            int n = mbedtls_ssl_write(&s.ssl, p, left);
            if (retry(n)) continue;
            if (n <= 0) return;
            p += n;
            left -= (size_t)n;
        }
        std::string asked = req.header("Connection");
        for (char &ch : asked) ch = (char)std::tolower((unsigned char)ch);
        // The connection is kept only if the options, the request and the reply all allow it;
        // otherwise the chosen kind of end follows.
        if (options.keep_alive && asked.find("close") == std::string::npos && reply_allows_keeping(*reply)) continue;
        break;
    }
    // With neither of the two ends named here, the socket is closed without a close notify and
    // without a forced reset.
    if (options.end == Options::End::CloseNotify) {
        mbedtls_ssl_close_notify(&s.ssl);
    } else if (options.end == Options::End::Reset) {
        // A reset discards what the kernel still holds back, so the reply
        // must have left first: Nagle could keep its last segment waiting.
        int one = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char *>(&one), sizeof one);
        linger hard{1, 0};
        setsockopt(fd, SOL_SOCKET, SO_LINGER, reinterpret_cast<const char *>(&hard), sizeof hard);
    }
}

ScriptedTlsServer::ScriptedTlsServer(Handler handler) : ScriptedTlsServer(std::move(handler), Options{}) {}

ScriptedTlsServer::ScriptedTlsServer(Handler handler, Options options)
    : impl_(std::make_unique<Impl>(std::move(handler), options)) {
    // TLS 1.3 needs the PSA core; repeated calls are cheap and harmless.
    if (psa_crypto_init() != PSA_SUCCESS) throw std::runtime_error("tls_server: psa_crypto_init failed");
    // The order matters: the configuration needs the certificate and key, and the thread starts
    // last, when all it reads is in place. Once the constructor returns, the port is known and
    // clients can connect.
    impl_->make_certificate();
    impl_->configure();
    impl_->listen_on_free_port();
    impl_->thread = std::thread([this] { impl_->run(); });
}

ScriptedTlsServer::~ScriptedTlsServer() {
    // Set before the join, which would otherwise not return. Blocked waits see the flag within
    // about one slice, but a handler that is still running is waited for.
    impl_->stop.store(true);
    if (impl_->thread.joinable()) impl_->thread.join();
}

int ScriptedTlsServer::port() const { return impl_->port; }

std::string ScriptedTlsServer::url(const std::string &path) const {
    // The path is appended as it is, so it has to begin with a slash.
    return "https://127.0.0.1:" + std::to_string(impl_->port) + path;
}

// Counts accepted connections, including those whose handshake failed or that sent no request.
int ScriptedTlsServer::connections() const { return impl_->accepted.load(); }

// The reference is valid only as long as the server lives.
const std::string &ScriptedTlsServer::cert_pem() const { return impl_->cert_pem; }

std::vector<HttpRequest> ScriptedTlsServer::requests() const {
    std::lock_guard<std::mutex> lock(impl_->mu);
    return impl_->seen;
}

// The body's length is always sent, so such a reply can leave the connection open. Each extra
// header must bring its own line end. A status without a case, such as the relay's 502, gets the
// reason "Status".
std::string http_response(int status, const std::string &body, const std::string &extra_headers) {
    const char *reason = "Status";
    switch (status) {
        case 200: reason = "OK"; break;
        case 201: reason = "Created"; break;
        case 204: reason = "No Content"; break;
        case 400: reason = "Bad Request"; break;
        case 403: reason = "Forbidden"; break;
        case 404: reason = "Not Found"; break;
        case 429: reason = "Too Many Requests"; break;
        case 500: reason = "Internal Server Error"; break;
        case 503: reason = "Service Unavailable"; break;
    }
    char line[128];
    // The longest reason has 21 characters; with the widest int and size_t the text takes 82
    // characters, well within the 128.
    std::snprintf(line, sizeof line, "HTTP/1.1 %d %s\r\nContent-Length: %zu\r\n", status, reason, body.size());
    return line + extra_headers + "\r\n" + body;
}

}  // namespace testsupport
