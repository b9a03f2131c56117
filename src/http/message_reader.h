// SPDX-License-Identifier: Apache-2.0
// The one HTTP/1.1 response reader of the library: the HTTPS client and the
// plain-HTTP prober both read replies through it, so they agree with each
// other and with what a CA's validation server makes of the same bytes.
#pragma once
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace http {

using Clock = std::chrono::steady_clock;

// Where the reader gets its bytes: a socket, a TLS session, a test text.
class ByteSource {
public:
    static constexpr long kTimedOut = -1;
    virtual ~ByteSource() = default;
    // Reads up to len bytes, waiting no later than `until`. Returns the count,
    // 0 when the stream has ended (orderly or not), or kTimedOut.
    virtual long read(char *buf, size_t len, Clock::time_point until) = 0;
};

struct ReadOptions {
    // Wire bytes of the whole reply (head and body as sent) beyond which the
    // reply is refused.
    size_t max_message = size_t{16} << 20;
    // Body bytes kept; reading stops there and the body is marked cut.
    size_t keep_body = size_t{16} << 20;
    // The reply to a HEAD request has no body, whatever its headers say.
    bool head_request = false;
    Clock::time_point deadline = Clock::time_point::max();
};

struct Message {
    int status = 0;
    std::vector<std::pair<std::string, std::string>> headers;  // in order, values without surrounding blanks
    std::string body;                                           // transfer coding removed
    bool head_complete = false;
    bool truncated = false;  // the stream ended (or timed out) before the body's declared end
    // Body bytes the reply's Content-Length announced; empty without one.
    std::optional<uint64_t> declared_length;
    bool body_cut = false;   // the body reached keep_body and the rest was not read
    std::string version;     // of the status line, e.g. "HTTP/1.1"
    // The reply ended where its own framing said (its length, its last chunk,
    // or a status or request without body), not at the end of the stream.
    bool delimited = false;
    size_t unread = 0;  // bytes read from the source past the reply's end

    // Value of the first header called `name` (any letter case).
    std::optional<std::string_view> header(std::string_view name) const;
};

enum class ReadError {
    none,
    malformed,  // no status line, a head that never ends, bad framing
    too_large,  // more than max_message wire bytes
    timed_out,  // a read ran past the deadline before the reply was complete
    truncated,  // the stream ended before the body's Content-Length or last chunk
};

// Reads one reply. On timed_out and truncated, `out` keeps what was
// understood so far (head_complete tells whether the head was), with
// truncated set. A body that runs to the end of the stream has no declared
// end: whether that end was orderly is the source's to tell.
ReadError read_message(ByteSource &src, const ReadOptions &opt, Message *out);

}  // namespace http
