// SPDX-License-Identifier: Apache-2.0
// A reply for the HTTP message reader made from the fuzz input, and the
// property both reply targets check: the reader's result must not depend on
// how the bytes were split into reads.
#pragma once
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "fuzz_support.h"
#include "http/message_reader.h"

// The bytes handed out in pieces of one size, then the end of the stream or
// (times_out) a read that runs past the deadline.
class SliceSource : public http::ByteSource {
public:
    SliceSource(std::string_view data, size_t piece, bool times_out)
        : data_(data), piece_(piece), times_out_(times_out) {}
    long read(char *buf, size_t len, http::Clock::time_point) override {
        if (at_ == data_.size()) return times_out_ ? kTimedOut : 0;
        size_t n = std::min({len, piece_, data_.size() - at_});
        memcpy(buf, data_.data() + at_, n);
        at_ += n;
        return (long)n;
    }

private:
    std::string_view data_;
    size_t piece_;
    bool times_out_;
    size_t at_ = 0;
};

// Input layout: one byte of switches, then the reply as it comes off the wire.
struct ReplyInput {
    bool head_request = false, times_out = false;
    size_t piece = 1;
    std::string_view wire;
};

inline ReplyInput split_input(const uint8_t *data, size_t size) {
    ReplyInput in;
    if (size == 0) return in;
    in.head_request = data[0] & 1;
    in.times_out = data[0] & 2;
    in.piece = 1 + (data[0] >> 2);  // 1 to 64 bytes a read
    in.wire = std::string_view(reinterpret_cast<const char *>(data + 1), size - 1);
    return in;
}

// Reads the reply twice, all at once and in small pieces; both must agree.
// Returns the error, with the message in *m.
inline http::ReadError read_both_ways(const ReplyInput &in, http::ReadOptions opt, http::Message *m) {
    opt.head_request = in.head_request;
    SliceSource whole(in.wire, SIZE_MAX, in.times_out), pieces(in.wire, in.piece, in.times_out);
    http::Message other;
    http::ReadError e = http::read_message(whole, opt, m);
    http::ReadError e2 = http::read_message(pieces, opt, &other);
    FUZZ_CHECK(e == e2);
    FUZZ_CHECK(m->body.size() <= opt.keep_body && other.body.size() <= opt.keep_body);
    // A refused reply (malformed, too large) is thrown away whole, so only a
    // reply the clients use must come out the same.
    if (e != http::ReadError::none && e != http::ReadError::timed_out && e != http::ReadError::truncated) return e;
    FUZZ_CHECK(m->status == other.status && m->headers == other.headers && m->body == other.body);
    FUZZ_CHECK(m->head_complete == other.head_complete && m->truncated == other.truncated &&
               m->body_cut == other.body_cut);
    if (e == http::ReadError::none) FUZZ_CHECK(m->head_complete && m->status >= 0 && m->status <= 999);
    return e;
}
