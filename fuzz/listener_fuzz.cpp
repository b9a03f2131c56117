// SPDX-License-Identifier: Apache-2.0
// The listener's handling of one request head, as the serve loop hands over
// what it received: the head reader and the reply picked for it, which must
// not depend on how the bytes were split into reads.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "http/request_head.h"
#include "http01/http01.h"

namespace {

bool inside(std::string_view part, std::string_view whole) {
    return part.empty() || (part.data() >= whole.data() && part.data() + part.size() <= whole.data() + whole.size());
}

// Reads as the serve loop does: piece after piece until the head is
// complete or the bytes run out.
std::string_view read_in_pieces(std::string_view wire, size_t piece) {
    size_t got = 0;
    do {
        got = std::min(got + piece, wire.size());
    } while (got < wire.size() && http::request_head_end(wire.substr(0, got)) == std::string_view::npos);
    return wire.substr(0, got);
}

// Checks the reply's framing and returns its bytes.
std::string answer_checked(std::string_view request) {
    http01::Reply reply;
    http01::answer(request, "192.0.2.7:40000", &reply);
    std::string_view text(reply.text, reply.size);
    FUZZ_CHECK(reply.size > 0 && reply.size < sizeof reply.text && text.starts_with("HTTP/1.1 "));
    // The reply is whole: its Content-Length is what follows the head.
    size_t body = text.find("\r\n\r\n");
    size_t length = text.find("Content-Length: ");
    FUZZ_CHECK(body != std::string_view::npos && length != std::string_view::npos && length < body);
    FUZZ_CHECK(strtoul(reply.text + length + 16, nullptr, 10) == reply.size - (body + 4));
    if (reply.kind == http01::Reply::Kind::token) FUZZ_CHECK(text.ends_with(reply.keyauth));
    http01::reply_sent(reply);
    return std::string(text);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    quiet_log();
    acme_http01_add_token("tok-A_1", "tok-A_1.thumbprint-of-the-account-key-xxxxxxxxxxxxx");
    acme_http01_add_token(std::string(191, 't').c_str(), std::string(511, 'k').c_str());
    return 0;
}

// Input layout: one byte choosing the size of the pieces the request
// arrives in (1 to 64 bytes a read), then the request as sent.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0) return 0;
    const size_t piece = 1 + data[0] % 64;
    size = std::min(size - 1, http01::kRequestCap);  // the serve loop reads no more
    const std::string copy(reinterpret_cast<const char *>(data + 1), size);
    std::string_view request(copy);

    size_t end = http::request_head_end(request);
    FUZZ_CHECK(end == std::string_view::npos || (end >= 2 && end <= request.size()));
    http::RequestHead head = http::parse_request_head(request);
    for (std::string_view part : {head.method, head.target, head.version, head.headers, head.header("Host"),
                                  head.header("user-agent"), head.header("")})
        FUZZ_CHECK(inside(part, request));

    // All at once the serve loop gets everything; in pieces it stops at the
    // piece that completes the head. Both must be answered alike.
    std::string_view pieces = read_in_pieces(request, piece);
    FUZZ_CHECK(http::request_head_end(pieces) == end);
    FUZZ_CHECK(answer_checked(request) == answer_checked(pieces));
    return 0;
}
