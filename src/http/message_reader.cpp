// SPDX-License-Identifier: Apache-2.0
#include "http/message_reader.h"

#include <algorithm>
#include <cstdint>

#include "http/header_text.h"

namespace http {

namespace {

// A head longer than this is not an HTTP reply worth reading.
constexpr size_t kMaxHead = size_t{1} << 20;
constexpr size_t kReadChunk = 16384;
// Interim (1xx) replies skipped before the final one.
constexpr int kMaxInterim = 8;

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// "HTTP/<version> <3 digits>[ <reason>]"; -1 when the line is not one.
int parse_status_line(std::string_view line) {
    if (!line.starts_with("HTTP/")) return -1;
    size_t sp = line.find_first_of(" \t");
    if (sp == std::string_view::npos || sp == 5) return -1;
    std::string_view rest = line.substr(sp);
    while (!rest.empty() && is_blank(rest.front())) rest.remove_prefix(1);
    if (rest.size() < 3) return -1;
    int status = 0;
    for (size_t i = 0; i < 3; ++i) {
        if (rest[i] < '0' || rest[i] > '9') return -1;
        status = status * 10 + (rest[i] - '0');
    }
    if (rest.size() > 3 && !is_blank(rest[3])) return -1;
    return status;
}

// The declared length; empty when absent; false when it cannot be read (a
// list of equal values counts as that value, as clients do).
bool content_length(const Message &m, std::optional<uint64_t> *out) {
    out->reset();
    for (const auto &[name, value] : m.headers) {
        if (!same_header_name(name, "Content-Length")) continue;
        std::string_view rest = value;
        while (!rest.empty()) {
            size_t comma = rest.find(',');
            std::string_view item = trim_blanks(rest.substr(0, comma));
            rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
            if (item.empty() || item.size() > 18) return false;
            uint64_t v = 0;
            for (char c : item) {
                if (c < '0' || c > '9') return false;
                v = v * 10 + (uint64_t)(c - '0');
            }
            if (*out && **out != v) return false;
            *out = v;
        }
    }
    return true;
}

// Whether the last transfer coding named is chunked; empty when there is no
// Transfer-Encoding header at all.
std::optional<bool> chunked(const Message &m) {
    std::optional<bool> result;
    for (const auto &[name, value] : m.headers) {
        if (!same_header_name(name, "Transfer-Encoding")) continue;
        std::string_view v = value;
        size_t comma = v.rfind(',');
        std::string_view last = trim_blanks(comma == std::string_view::npos ? v : v.substr(comma + 1));
        if (!last.empty()) result = same_header_name(last, "chunked");
        else if (!result) result = false;
    }
    return result;
}

class Reader {
public:
    Reader(ByteSource &src, const ReadOptions &opt, Message *out) : src_(src), opt_(opt), m_(*out) {}

    ReadError run() {
        for (int interim = 0;; ++interim) {
            m_ = Message{};
            if (ReadError e = read_head(); e != ReadError::none) return e;
            bool skip = m_.status >= 100 && m_.status < 200 && m_.status != 101;
            if (!skip || interim >= kMaxInterim) break;
        }
        m_.head_complete = true;
        bool framed = true;
        ReadError e = read_body(&framed);
        m_.delimited = e == ReadError::none && framed && !m_.truncated && !m_.body_cut;
        m_.unread = available();
        return e;
    }

private:
    ReadError read_body(bool *framed) {
        bool no_body = opt_.head_request || m_.status == 204 || m_.status == 304 ||
                       (m_.status >= 100 && m_.status < 200);
        if (no_body) return ReadError::none;
        std::optional<bool> te = chunked(m_);
        if (te && *te) return read_chunked();
        *framed = false;
        if (te) return read_to_end();  // another coding last: the end of the stream ends the body
        std::optional<uint64_t> length;
        if (!content_length(m_, &length)) return ReadError::malformed;
        *framed = length.has_value();
        m_.declared_length = length;
        // A body that would take the reply past the cap is refused before a
        // byte of it is read (only keep_body bytes of it would be).
        if (length && std::min<uint64_t>(*length, opt_.keep_body) > opt_.max_message - wire_)
            return ReadError::too_large;
        if (length) return read_exactly(*length);
        return read_to_end();
    }


    enum class Fill { data, end, timed_out };

    Fill fill() {
        if (pos_ > 0 && pos_ * 2 >= buf_.size()) {
            buf_.erase(0, pos_);
            pos_ = 0;
        }
        size_t old = buf_.size();
        buf_.resize(old + kReadChunk);
        long n = src_.read(buf_.data() + old, kReadChunk, opt_.deadline);
        buf_.resize(old + (n > 0 ? (size_t)n : 0));
        if (n > 0) return Fill::data;
        return n == 0 ? Fill::end : Fill::timed_out;
    }

    // Counts consumed wire bytes against the cap.
    bool consume(size_t n) {
        pos_ += n;
        wire_ += n;
        return wire_ <= opt_.max_message;
    }

    size_t available() const { return buf_.size() - pos_; }

    // One line without its LF (and CR). `ended` tells a stream that stopped
    // before the line did.
    ReadError read_line(std::string *line, bool *ended, size_t limit) {
        *ended = false;
        for (size_t scanned = 0;;) {
            size_t lf = buf_.find('\n', pos_ + scanned);
            if (lf != std::string::npos) {
                size_t len = lf - pos_;
                line->assign(buf_, pos_, len);
                if (!line->empty() && line->back() == '\r') line->pop_back();
                return consume(len + 1) ? ReadError::none : ReadError::too_large;
            }
            scanned = available();
            if (scanned > limit) return ReadError::malformed;
            Fill f = fill();
            if (f == Fill::timed_out) return ReadError::timed_out;
            if (f == Fill::end) {
                *ended = true;
                return ReadError::none;
            }
        }
    }

    ReadError read_head() {
        size_t head = 0;
        std::string line;
        bool ended = false;
        for (bool first = true;; first = false) {
            ReadError e = read_line(&line, &ended, kMaxHead - head);
            if (e != ReadError::none) return e;
            if (ended) return ReadError::malformed;  // a reply stops before its head ends
            head += line.size() + 1;
            if (head > kMaxHead) return ReadError::malformed;
            if (first) {
                m_.status = parse_status_line(line);
                if (m_.status < 0) return ReadError::malformed;
                m_.version = line.substr(0, line.find_first_of(" \t"));
                continue;
            }
            if (line.empty()) return ReadError::none;
            if (is_blank(line.front())) {  // an old-style folded line continues the previous value
                if (m_.headers.empty()) return ReadError::malformed;
                std::string &v = m_.headers.back().second;
                std::string_view more = trim_blanks(line);
                if (!more.empty()) v.append(v.empty() ? "" : " ").append(more);
                continue;
            }
            size_t colon = line.find(':');
            if (colon == std::string::npos || colon == 0) return ReadError::malformed;
            m_.headers.emplace_back(line.substr(0, colon), std::string(trim_blanks(std::string_view(line).substr(colon + 1))));
        }
    }

    // Moves up to n available bytes into the body; false once the body is
    // full (the bytes beyond it stay unread).
    bool take(size_t n) {
        size_t room = opt_.keep_body - m_.body.size();
        if (n > room) {
            n = room;
            m_.body_cut = true;
        }
        m_.body.append(buf_, pos_, n);
        if (!consume(n)) over_ = true;
        return !m_.body_cut;
    }

    // Reads `n` body bytes; an early end keeps what arrived and is an error.
    ReadError read_exactly(uint64_t n) {
        while (n > 0) {
            if (available() == 0) {
                Fill f = fill();
                if (f != Fill::data) return stopped(f);
            }
            size_t k = available() < n ? available() : (size_t)n;
            bool more = take(k);
            if (over_) return ReadError::too_large;
            if (!more) return ReadError::none;
            n -= k;
        }
        return ReadError::none;
    }

    ReadError read_to_end() {
        for (;;) {
            if (available() > 0) {
                bool more = take(available());
                if (over_) return ReadError::too_large;
                if (!more) return ReadError::none;
            }
            Fill f = fill();
            if (f == Fill::end) return ReadError::none;
            if (f == Fill::timed_out) return stopped(f);
        }
    }

    ReadError read_chunked() {
        std::string line;
        bool ended = false;
        for (;;) {
            ReadError e = read_line(&line, &ended, kMaxHead);
            if (e != ReadError::none) return e;
            if (ended) return truncated();
            std::string_view size_text = trim_blanks(std::string_view(line).substr(0, line.find(';')));
            if (size_text.empty() || size_text.size() > 15) return ReadError::malformed;
            uint64_t size = 0;
            for (char c : size_text) {
                int d = hex_digit(c);
                if (d < 0) return ReadError::malformed;
                size = size * 16 + (uint64_t)d;
            }
            if (size == 0) return read_trailers();
            if (wire_ + size > opt_.max_message) return ReadError::too_large;
            e = read_exactly(size);
            if (e != ReadError::none || m_.truncated || m_.body_cut) return e;
            e = read_line(&line, &ended, kMaxHead);
            if (e != ReadError::none) return e;
            if (ended) return truncated();
            if (!line.empty()) return ReadError::malformed;  // chunk data longer than its size said
        }
    }

    // Trailer lines carry nothing the clients need; a stream that ends here
    // has delivered the whole body.
    ReadError read_trailers() {
        std::string line;
        bool ended = false;
        for (size_t total = 0;;) {
            ReadError e = read_line(&line, &ended, kMaxHead - total);
            if (e != ReadError::none) return e;
            total += line.size() + 1;
            if (ended || line.empty()) return ReadError::none;
            if (total > kMaxHead) return ReadError::malformed;
        }
    }

    ReadError truncated() {
        m_.truncated = true;
        return ReadError::truncated;
    }

    ReadError stopped(Fill f) {
        m_.truncated = true;
        return f == Fill::timed_out ? ReadError::timed_out : ReadError::truncated;
    }

    ByteSource &src_;
    const ReadOptions &opt_;
    Message &m_;
    std::string buf_;
    size_t pos_ = 0;
    size_t wire_ = 0;
    bool over_ = false;
};

}  // namespace

std::optional<std::string_view> Message::header(std::string_view name) const {
    for (const auto &[n, v] : headers)
        if (same_header_name(n, name)) return std::string_view(v);
    return std::nullopt;
}

ReadError read_message(ByteSource &src, const ReadOptions &opt, Message *out) {
    return Reader(src, opt, out).run();
}

}  // namespace http
