// SPDX-License-Identifier: Apache-2.0
#include "support/plain_http_server.h"

#include <cerrno>
#include <strings.h>

#include "http/net.h"

namespace testsupport {

namespace {

// Runs a scripted HTTP server on one background thread. start() binds the socket, learns the real
// port and launches serve(), which polls, accepts one connection at a time and passes it to
// handle(). There the request head is read, parsed and recorded, the handler picks a reply, and
// the reply's kind decides how the bytes go out and how the connection ends. The test thread
// shares the two atomics and the request list with it, the list under mutex_. stop() raises a flag
// that the short polls notice, then joins the thread.
constexpr int kIoTimeoutMs = 5000;
constexpr size_t kMaxRequest = 64 * 1024;

// Reads up to the blank line that ends the headers (or a bound, or a stall).
std::string read_head(int fd) {
    std::string data;
    char buf[4096];
    // The bound is checked before each read, so the result can pass 64 KiB by up to 4095 bytes.
    // Bytes that arrive in the same read as the blank line stay in it.
    while (data.size() < kMaxRequest && data.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = net::recv_some(fd, buf, sizeof buf);
        if (n <= 0) break;
        data.append(buf, static_cast<size_t>(n));
    }
    return data;
}

// Accepts broken input: without two spaces in the first line, method and target stay empty. For
// "GET /a HTTP/1.1" the spaces are at 3 and 6, which gives "GET" and "/a".
PlainRequest parse_request(const std::string &raw, int port) {
    PlainRequest r;
    r.raw = raw;
    r.port = port;
    size_t eol = raw.find("\r\n");
    std::string line = raw.substr(0, eol);
    size_t sp1 = line.find(' ');
    size_t sp2 = sp1 == std::string::npos ? std::string::npos : line.find(' ', sp1 + 1);
    if (sp2 != std::string::npos) {
        r.method = line.substr(0, sp1);
        r.target = line.substr(sp1 + 1, sp2 - sp1 - 1);
    }
    // at stands on the CRLF before the next header line, hence the steps of 2. A text with no CRLF
    // skips the loop.
    for (size_t at = eol; at != std::string::npos && at + 2 < raw.size();) {
        size_t next = raw.find("\r\n", at + 2);
        std::string header = raw.substr(at + 2, next == std::string::npos ? std::string::npos : next - at - 2);
        // "Host: a:80" matches in any letter case, and the value starts at the first non-space
        // from offset 5, giving "a:80".
        if (header.size() >= 5 && strncasecmp(header.c_str(), "host:", 5) == 0) {
            size_t v = header.find_first_not_of(' ', 5);
            r.host = v == std::string::npos ? "" : header.substr(v);
            break;
        }
        at = next;
    }
    return r;
}

// Waits in short rounds until the peer closes or resets, or stopping is set;
// bounded so that a peer that never closes cannot keep the thread forever.
void hold_open(int fd, const std::atomic<bool> &stopping) {
    char buf[512];
    // Counts 50 per round, so 1200 rounds: about a minute with a silent peer, less if data keeps
    // waking the poll. What arrives is thrown away.
    for (int waited = 0; waited < 60000 && !stopping; waited += 50) {
        pollfd p{};
        p.fd = fd;
        p.events = POLLIN;
        if (platform::poll_sockets(&p, 1, 50) <= 0) continue;
        if (net::recv_some(fd, buf, sizeof buf) <= 0) return;
    }
}

void send_stream(int fd, const PlainReply &reply) {
    if (!net::send_all(fd, reply.bytes.data(), reply.bytes.size())) return;
    char chunk[16384];
    for (size_t sent = 0; sent < reply.stream_bytes;) {
        // A body of 40000 bytes goes out as 16384, 16384 and 7232.
        size_t n = std::min(sizeof chunk, reply.stream_bytes - sent);
        // The offset counts from the start of the body, so the pattern runs on across chunk
        // borders.
        for (size_t i = 0; i < n; ++i) chunk[i] = stream_pattern(sent + i);
        if (!net::send_all(fd, chunk, n)) return;  // the client stopped reading
        sent += n;
    }
}

}  // namespace

char stream_pattern(size_t i) {
    static const char kAlphabet[] = "0123456789abcdefghijklmnopqrstuvwxyz";
    // The drift by i / 4099 makes a shifted or repeated chunk visible.
    return kAlphabet[(i + i / 4099) % 36];
}

// headers is pasted in as it is, so each line in it must end with CRLF; "" adds none.
PlainReply PlainReply::http(int status, const std::string &headers, const std::string &body) {
    std::string text = "HTTP/1.1 " + std::to_string(status) + " Status\r\n" + headers +
                       "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
    return raw(std::move(text));
}

PlainHttpServer::PlainHttpServer(Handler handler, std::string addr, int port)
    : handler_(std::move(handler)), addr_(std::move(addr)), port_(port) {}

bool PlainHttpServer::start() {
    const bool v6 = addr_.find(':') != std::string::npos;
    net::Socket s(platform::open_socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0));
    if (!s.valid()) return false;
    sockaddr_storage ss{};
    socklen_t size;
    if (v6) {
        auto *sa = reinterpret_cast<sockaddr_in6 *>(&ss);
        sa->sin6_family = AF_INET6;
        sa->sin6_port = htons(static_cast<uint16_t>(port_));
        if (inet_pton(AF_INET6, addr_.c_str(), &sa->sin6_addr) != 1) return false;
        size = sizeof *sa;
    } else {
        auto *sa = reinterpret_cast<sockaddr_in *>(&ss);
        sa->sin_family = AF_INET;
        sa->sin_port = htons(static_cast<uint16_t>(port_));
        if (inet_pton(AF_INET, addr_.c_str(), &sa->sin_addr) != 1) return false;
        size = sizeof *sa;
    }
    if (platform::bind_listener(s.get(), reinterpret_cast<sockaddr *>(&ss), size) != 0) return false;
    if (listen(s.get(), 16) != 0) return false;
    // With port 0 the system picked the port; reading it back makes port() and url() name the real
    // one.
    socklen_t len = sizeof ss;
    if (getsockname(s.get(), reinterpret_cast<sockaddr *>(&ss), &len) != 0) return false;
    port_ = ntohs(v6 ? reinterpret_cast<sockaddr_in6 *>(&ss)->sin6_port : reinterpret_cast<sockaddr_in *>(&ss)->sin_port);
    // Ownership moves to listen_fd_ only once nothing more can fail, and before the thread that
    // polls it starts.
    listen_fd_ = s.release();
    thread_ = std::thread([this] { serve(); });
    return true;
}

void PlainHttpServer::stop() {
    stopping_ = true;
    // Join before closing, or serve() could poll a descriptor number that is already closed or
    // reused. A second call finds nothing to join or close.
    if (thread_.joinable()) thread_.join();
    if (listen_fd_ >= 0) {
        platform::close_socket(listen_fd_);
        listen_fd_ = -1;
    }
}

std::string PlainHttpServer::url() const {
    const bool v6 = addr_.find(':') != std::string::npos;
    return "http://" + (v6 ? "[" + addr_ + "]" : addr_) + ":" + std::to_string(port_);
}

std::vector<PlainRequest> PlainHttpServer::requests() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
}

void PlainHttpServer::serve() {
    // Each round waits at most 50 ms, so stop() is seen promptly.
    while (!stopping_) {
        pollfd p{};
        p.fd = listen_fd_;
        p.events = POLLIN;
        if (platform::poll_sockets(&p, 1, 50) <= 0) continue;
        net::Socket conn(platform::accept_socket(listen_fd_, nullptr, nullptr));
        if (!conn.valid()) continue;
        // With a single thread, a silent client would otherwise block all later connections.
        net::set_io_timeouts(conn.get(), kIoTimeoutMs);
        ++connections_;
        handle(conn.get());
    }
}

void PlainHttpServer::handle(int fd) {
    PlainRequest req = parse_request(read_head(fd), port_);
    {
        // Recorded before the reply is sent, so a client that has its answer finds the request
        // listed. The lock ends before the handler runs, which may therefore call requests().
        std::lock_guard<std::mutex> lock(mutex_);
        requests_.push_back(req);
    }
    PlainReply reply = handler_(req);
    switch (reply.kind) {
    case PlainReply::Kind::Send:
        net::send_all(fd, reply.bytes.data(), reply.bytes.size());
        platform::shutdown_write(fd);
        break;
    case PlainReply::Kind::Close:
        break;
    case PlainReply::Kind::Reset: {
        // Linger on with zero seconds turns the later close of the socket in serve() into a reset
        // instead of an orderly end.
        linger hard{1, 0};
        setsockopt(fd, SOL_SOCKET, SO_LINGER, reinterpret_cast<const char *>(&hard), sizeof hard);
        break;
    }
    case PlainReply::Kind::Hold:
        if (net::send_all(fd, reply.bytes.data(), reply.bytes.size())) hold_open(fd, stopping_);
        break;
    case PlainReply::Kind::Stream:
        send_stream(fd, reply);
        platform::shutdown_write(fd);
        break;
    }
}

}  // namespace testsupport
