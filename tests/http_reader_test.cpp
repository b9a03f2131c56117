// SPDX-License-Identifier: Apache-2.0
// The HTTP/1.1 reply reader shared by the HTTPS client and the prober, fed
// from wire texts without any socket.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "http/message_reader.h"

using http::ByteSource;
using http::Clock;
using http::Message;
using http::ReadError;
using http::ReadOptions;

namespace {

// Hands out a text in pieces of at most `piece` bytes, then ends the stream
// (or reports a time-out, as a silent peer would).
class TextSource : public ByteSource {
public:
    // A piece of 0 would make read return 0 with text still left, which looks like the end of the
    // stream, so piece must be at least 1. The piece stands in for how the network splits a reply.
    TextSource(std::string text, size_t piece, bool then_time_out = false)
        : text_(std::move(text)), piece_(piece), time_out_(then_time_out) {}
    // Returns the number of bytes copied, and once the text is used up 0 for a clean end or
    // kTimedOut for a silent peer. The deadline is ignored, so a time-out is reported at once and
    // no test has to wait for it.
    long read(char *buf, size_t len, Clock::time_point) override {
        ++reads_;
        if (at_ == text_.size()) return time_out_ ? kTimedOut : 0;
        // The smallest of the caller's room, the piece and the rest of the text. at_ never passes
        // text_.size(), so the subtraction cannot wrap. With 5 bytes left, a piece of 3 and a
        // large buffer, two reads give 3 and then 2.
        size_t n = std::min({len, piece_, text_.size() - at_});
        std::memcpy(buf, text_.data() + at_, n);
        at_ += n;
        return static_cast<long>(n);
    }
    // Bytes handed out so far. It lets a test tell whether the reader stopped at the head or went
    // on to pull in the body.
    size_t consumed() const { return at_; }

private:
    std::string text_;
    size_t piece_;
    bool time_out_;
    size_t at_ = 0;
    int reads_ = 0;
};

// Ends with the empty line, so whatever a test appends starts at the first chunk's size line. Its
// size() also serves as the offset of the chunk framing when a wire is cut at a computed place.
const std::string kChunkedHead = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";

// For malformed rows only the error is compared; the status, body and truncated given there are
// fillers. For truncated rows the body holds the bytes that arrived before the end.
struct Row {
    const char *name;
    std::string wire;
    ReadError error;
    int status;
    std::string body;
    bool truncated;
};

// Each row is read whole, byte by byte and in odd pieces: where a read ends
// must never change the result.
TEST(MessageReader, WireTexts) {
    // In "stops inside a chunk" the body is all of the first chunk plus 3 of the 9 bytes promised
    // by the second, so "Wiki" and "ped". The row with a zero byte passes its length, 13, because
    // a string built from a plain literal would end at that byte. In "chunk longer than its size"
    // the reader has taken "ab" and finds "c" where the line end must be.
    const Row rows[] = {
        {"content length", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", ReadError::none, 200, "hello", false},
        {"length stops the read", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nhello", ReadError::none, 200, "he",
         false},
        {"length not reached", "HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\nhello", ReadError::truncated, 200,
         "hello", true},
        {"read to the end", "HTTP/1.1 200 OK\r\n\r\nhello\r\n\r\nmore", ReadError::none, 200, "hello\r\n\r\nmore",
         false},
        {"bare line feeds", "HTTP/1.0 404 Not Found\nA: b\n\nmissing", ReadError::none, 404, "missing", false},
        {"no reason phrase", "HTTP/1.1 204\r\n\r\n", ReadError::none, 204, "", false},
        {"201 Created", "HTTP/1.1 201 Created\r\nContent-Length: 2\r\n\r\n{}", ReadError::none, 201, "{}", false},
        {"chunked", kChunkedHead + "4\r\nWiki\r\n5\r\npedia\r\n0\r\n\r\n", ReadError::none, 200, "Wikipedia", false},
        {"chunk extension", kChunkedHead + "4;ext=1\r\nWiki\r\n5\r\npedia\r\n0\r\n\r\n", ReadError::none, 200,
         "Wikipedia", false},
        {"chunk size with blanks", kChunkedHead + "  4 \r\nWiki\r\n0\r\n\r\n", ReadError::none, 200, "Wiki", false},
        {"upper-case hex", kChunkedHead + "A\r\n0123456789\r\n0\r\n\r\n", ReadError::none, 200, "0123456789", false},
        {"trailers", kChunkedHead + "a\r\n0123456789\r\n0\r\nTrailer: x\r\n\r\n", ReadError::none, 200, "0123456789",
         false},
        {"chunked with bare lf", "HTTP/1.1 200 OK\nTransfer-Encoding: chunked\n\n3\nabc\n0\n\n", ReadError::none, 200,
         "abc", false},
        {"zero byte inside a chunk", kChunkedHead + std::string("3\r\na\0b\r\n0\r\n\r\n", 13), ReadError::none, 200,
         std::string("a\0b", 3), false},
        {"stops inside a chunk", kChunkedHead + "4\r\nWiki\r\n9\r\nped", ReadError::truncated, 200, "Wikiped", true},
        {"no final chunk", kChunkedHead + "4\r\nWiki", ReadError::truncated, 200, "Wiki", true},
        {"no final chunk after a chunk's end", kChunkedHead + "4\r\nWiki\r\n", ReadError::truncated, 200, "Wiki",
         true},
        {"cut inside the first chunk", kChunkedHead + "4\r\nWi", ReadError::truncated, 200, "Wi", true},
        {"size line without line feed", kChunkedHead + "4", ReadError::truncated, 200, "", true},
        {"empty chunked body", kChunkedHead, ReadError::truncated, 200, "", true},
        {"only the last chunk", kChunkedHead + "0\r\n\r\n", ReadError::none, 200, "", false},
        {"stream ends after the last chunk", kChunkedHead + "0\r\n", ReadError::none, 200, "", false},
        {"chunked wins over length",
         "HTTP/1.1 200 OK\r\nContent-Length: 100\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nok\r\n0\r\n\r\n",
         ReadError::none, 200, "ok", false},
        {"transfer coding any case", "HTTP/1.1 200 OK\r\nTRANSFER-ENCODING: Chunked\r\n\r\n2\r\nok\r\n0\r\n\r\n",
         ReadError::none, 200, "ok", false},
        {"other coding last reads to the end", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked, gzip\r\n\r\n2\r\nok",
         ReadError::none, 200, "2\r\nok", false},
        {"no body after 304", "HTTP/1.1 304 Not Modified\r\nContent-Length: 10\r\n\r\n", ReadError::none, 304, "",
         false},
        {"interim reply skipped", "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok",
         ReadError::none, 200, "ok", false},
        {"equal lengths listed", "HTTP/1.1 200 OK\r\nContent-Length: 2, 2\r\n\r\nok", ReadError::none, 200, "ok",
         false},
        {"nothing at all", "", ReadError::malformed, 0, "", false},
        {"not http", "FOO/1.1 200 OK\r\n\r\nx", ReadError::malformed, 0, "", false},
        {"no status number", "HTTP/1.1 OK\r\n\r\nx", ReadError::malformed, 0, "", false},
        {"status beyond three digits", "HTTP/1.1 99999999999 Big\r\n\r\nx", ReadError::malformed, 0, "", false},
        {"version only", "HTTP/1.1", ReadError::malformed, 0, "", false},
        {"version without number", "HTTP/1\r\n\r\n", ReadError::malformed, 0, "", false},
        {"head never ends", "HTTP/1.1 200 OK\r\nX: y\r\n", ReadError::malformed, 0, "", false},
        {"header line without colon", "HTTP/1.1 200 OK\r\nnonsense\r\n\r\nx", ReadError::malformed, 0, "", false},
        {"bad length", "HTTP/1.1 200 OK\r\nContent-Length: 5x\r\n\r\nhello", ReadError::malformed, 0, "", false},
        {"differing lengths", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nContent-Length: 3\r\n\r\nabc",
         ReadError::malformed, 0, "", false},
        {"bad chunk size", kChunkedHead + "zz\r\nab\r\n0\r\n\r\n", ReadError::malformed, 0, "", false},
        {"chunk longer than its size", kChunkedHead + "2\r\nabc\r\n0\r\n\r\n", ReadError::malformed, 0, "", false},
        {"absurd chunk size", kChunkedHead + "ffffffffffffffffffffffff\r\nabc", ReadError::malformed, 0, "", false},
    };
    for (const Row &r : rows) {
        // One byte at a time puts a read border between each pair of bytes, inside line ends and
        // size lines too. Three bytes shift the borders against the framing. 65536 is larger than
        // any wire in the table, so there the source sets no limit of its own.
        for (size_t piece : {size_t{1}, size_t{3}, size_t{1} << 16}) {
            SCOPED_TRACE(std::string(r.name) + ", pieces of " + std::to_string(piece));
            TextSource src(r.wire, piece);
            Message m;
            ASSERT_EQ(http::read_message(src, ReadOptions{}, &m), r.error);
            // A malformed reply has no fields worth comparing, while a truncated one must still
            // deliver its status and partial body, so it goes on to the checks below.
            if (r.error != ReadError::none && r.error != ReadError::truncated) continue;
            EXPECT_EQ(m.status, r.status);
            EXPECT_EQ(m.body, r.body);
            EXPECT_EQ(m.truncated, r.truncated);
            // Holds for truncated rows as well: the cut lies in the body, after the head was read
            // to its empty line.
            EXPECT_TRUE(m.head_complete);
        }
    }
}

// A body with a declared end that the stream does not reach is an error at
// any point of the cut, and what arrived is kept for the message.
TEST(MessageReader, BodyCutAtAnyFractionIsAnError) {
    std::string body;
    // Numbered lines make the text differ from place to place, so a lost, doubled or swapped piece
    // shows up in the comparison, which a body of one repeated letter would hide. The loop
    // overshoots and the resize brings it to exactly 1000 bytes.
    for (int i = 0; body.size() < 1000; ++i) body += "line " + std::to_string(i) + "\n";
    body.resize(1000);
    const std::string by_length = "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n";
    std::string chunked = kChunkedHead;
    // Hex 64 is 100, so the body becomes ten chunks of 4 + 100 + 2 = 106 wire bytes each. No last
    // chunk is added, since each wire made from this text is cut earlier anyway.
    for (size_t at = 0; at < body.size(); at += 100) chunked += "64\r\n" + body.substr(at, 100) + "\r\n";
    for (int percent : {10, 30, 50, 75, 90, 99}) {
        const size_t keep = body.size() * (size_t)percent / 100;
        // The chunked form is cut at the same share of its body bytes, inside
        // a chunk's data.
        const size_t chunked_cut = kChunkedHead.size() + (keep / 100) * 106 + 4 + keep % 100;
        struct Case {
            const char *framing;
            std::string wire;
        } cases[] = {{"length", by_length + body.substr(0, keep)}, {"chunked", chunked.substr(0, chunked_cut)}};
        for (const Case &c : cases) {
            SCOPED_TRACE(std::string(c.framing) + " cut at " + std::to_string(percent) + "%");
            // 97 divides neither the 100 data bytes nor the 106 wire bytes of a chunk, so the read
            // borders drift through the framing instead of meeting it at the same place each time.
            TextSource src(c.wire, 97);
            Message m;
            ASSERT_EQ(http::read_message(src, ReadOptions{}, &m), ReadError::truncated);
            EXPECT_TRUE(m.truncated);
            EXPECT_FALSE(m.delimited);
            // Both framings must give the same partial body: the chunked one without any size
            // lines or line ends left in it.
            EXPECT_EQ(m.body, body.substr(0, keep));
        }
    }
}

// Numbers in the head are bounded before they are used: a length past the
// cap is refused before its body is read, one that cannot be held is not
// HTTP.
TEST(MessageReader, NumbersAreBoundedBeforeUse) {
    const std::string rest(64, 'b');  // more than the reader takes in before it judges the head
    // Two kinds of bad number are told apart. One that fits in 64 bits but exceeds the cap is
    // too_large; one that does not fit, or has a sign, is malformed. 18446744073709551617 is 2 to
    // the 64th plus 1 and would wrap to a harmless looking length of 1; the chunk size past 64
    // bits would wrap to 0 and pass for the last chunk.
    struct Case {
        const char *name;
        std::string wire;
        ReadError error;
    } cases[] = {
        {"length past the cap", "HTTP/1.1 200 OK\r\nContent-Length: 999999999999999999\r\n\r\n", ReadError::too_large},
        {"length past 64 bits", "HTTP/1.1 200 OK\r\nContent-Length: 18446744073709551617\r\n\r\n",
         ReadError::malformed},
        {"negative length", "HTTP/1.1 200 OK\r\nContent-Length: -1\r\n\r\n", ReadError::malformed},
        {"signed length", "HTTP/1.1 200 OK\r\nContent-Length: +1\r\n\r\n", ReadError::malformed},
        {"chunk past the cap", kChunkedHead + "fffffffffffffff\r\n", ReadError::too_large},
        {"chunk past 64 bits", kChunkedHead + "10000000000000000\r\n", ReadError::malformed},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TextSource src(c.wire + rest, 16);
        ReadOptions opt;
        opt.max_message = 1000;
        Message m;
        EXPECT_EQ(http::read_message(src, opt, &m), c.error);
        // The source gives 16 bytes at most, so the read that completes the head or size line can
        // bring along no more than 15 bytes of the 64 in rest. Using up all of them would take
        // further reads, made after the number was already known.
        EXPECT_LT(src.consumed(), c.wire.size() + rest.size()) << "the body was read";
    }
}

// Only the header section holds headers; names match in any case; values
// lose the blanks around them; the first of a repeated header wins.
TEST(MessageReader, HeadersByNameFromTheHeaderSectionOnly) {
    // The 26 bytes announced are exactly the two lines after the empty line. They look like
    // headers on purpose, so a lookup that runs on into the body would find X-In-Body.
    const std::string wire =
        "HTTP/1.1 302 Found\r\n"
        "replay-nonce: abc\r\n"
        "LOCATION:\t /first \r\n"
        "Location: /second\r\n"
        "Location-Extra: nope\r\n"
        "Empty:\r\n"
        "Folded: one\r\n"
        "  two\r\n"
        "Content-Length: 26\r\n"
        "\r\n"
        "X-In-Body: 1\r\nLocation: /b";
    TextSource src(wire, 7);
    Message m;
    ASSERT_EQ(http::read_message(src, ReadOptions{}, &m), ReadError::none);
    // A want of nullopt means the header is absent, which differs from Empty, present with an
    // empty value. "Locatio" and "Location-Extra" guard against matching by prefix in either
    // direction, and Folded expects the continuation line joined with a single blank.
    struct Case {
        const char *name;
        std::optional<std::string> want;
    } cases[] = {
        {"Replay-Nonce", "abc"},    {"location", "/first"}, {"Location-Extra", "nope"},
        {"Empty", ""},              {"Folded", "one two"},  {"X-In-Body", std::nullopt},
        {"Locatio", std::nullopt},  {"Missing", std::nullopt},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        auto v = m.header(c.name);
        EXPECT_EQ(v.has_value(), c.want.has_value());
        if (v && c.want) {
            EXPECT_EQ(std::string(*v), *c.want);
        }
    }
    EXPECT_EQ(m.body, "X-In-Body: 1\r\nLocation: /b");
}

// The reply to HEAD has no body even when it announces one, and the reader
// must not wait for it.
TEST(MessageReader, HeadReplyEndsWithItsHead) {
    // The whole reply fits in one piece. Any read after it is used up returns kTimedOut, so a
    // reader that waited for the 1234 bytes could not return ReadError::none.
    TextSource src("HTTP/1.1 200 OK\r\nReplay-Nonce: n\r\nContent-Length: 1234\r\n\r\n", 1 << 16,
                   /*then_time_out=*/true);
    ReadOptions opt;
    opt.head_request = true;
    Message m;
    ASSERT_EQ(http::read_message(src, opt, &m), ReadError::none);
    EXPECT_EQ(m.body, "");
    EXPECT_FALSE(m.truncated);
}

// The limits: a cap on the wire bytes that refuses, a cap on the body that
// cuts, and a time-out that keeps what was understood.
TEST(MessageReader, Limits) {
    // Head plus body is exactly head.size() + 100 bytes, which lets the rows below set the cap
    // right at the message's size and one byte under it.
    const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n";
    const std::string body(100, 'b');
    // max_message refuses and keep_body only shortens: a body cut to keep_body still returns none,
    // with cut set. SIZE_MAX switches a limit off. The head over 1 MiB is malformed even then, so
    // the head has a bound of its own. The last three fields are compared only for none and
    // timed_out.
    struct Case {
        const char *name;
        std::string wire;
        size_t max_message, keep_body;
        bool time_out;
        ReadError error;
        size_t body_size;
        bool cut, head_complete;
    } cases[] = {
        {"message at the cap", head + body, head.size() + 100, SIZE_MAX, false, ReadError::none, 100, false, true},
        {"message over the cap", head + body, head.size() + 99, SIZE_MAX, false, ReadError::too_large, 0, false,
         true},
        {"chunk over the cap", kChunkedHead + "ff\r\n" + std::string(255, 'c') + "\r\n0\r\n\r\n", 200, SIZE_MAX,
         false, ReadError::too_large, 0, false, true},
        {"body cut", head + body, SIZE_MAX, 10, false, ReadError::none, 10, true, true},
        {"body exactly at the cut", head + body, SIZE_MAX, 100, false, ReadError::none, 100, false, true},
        {"unbounded body cut", "HTTP/1.1 200 OK\r\n\r\n" + std::string(5000, 'x'), SIZE_MAX, 1000, false,
         ReadError::none, 1000, true, true},
        {"time-out in the body", head + "half", SIZE_MAX, SIZE_MAX, true, ReadError::timed_out, 4, false, true},
        {"time-out in the head", "HTTP/1.1 200 OK\r\nX:", SIZE_MAX, SIZE_MAX, true, ReadError::timed_out, 0, false,
         false},
        {"head over 1 MiB", "HTTP/1.1 200 OK\r\nX: " + std::string(size_t{1} << 20, 'h') + "\r\n\r\n", SIZE_MAX,
         SIZE_MAX, false, ReadError::malformed, 0, false, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TextSource src(c.wire, 4096, c.time_out);
        ReadOptions opt;
        opt.max_message = c.max_message;
        opt.keep_body = c.keep_body;
        Message m;
        ASSERT_EQ(http::read_message(src, opt, &m), c.error);
        // After a time-out the message is still usable: "half" gives a body of 4 bytes with a
        // complete head, while a stop within the headers leaves head_complete false.
        if (c.error == ReadError::none || c.error == ReadError::timed_out) {
            EXPECT_EQ(m.body.size(), c.body_size);
            EXPECT_EQ(m.body_cut, c.cut);
            EXPECT_EQ(m.head_complete, c.head_complete);
        }
    }
}

}  // namespace
