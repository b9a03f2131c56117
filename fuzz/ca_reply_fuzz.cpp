// SPDX-License-Identifier: Apache-2.0
// A reply of the CA as the HTTPS client reads it (status line, headers,
// chunked, Content-Length and unframed bodies) and what the engine takes
// from it: the header fields, Retry-After and the problem document's detail.
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string_view>

#include "base/text.h"
#include "core/core.h"
#include "http/link_header.h"
#include "reply_source.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    quiet_log();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    ReplyInput in = split_input(data, size);
    http::ReadOptions opt;
    // The client's rule (the whole reply capped, the body kept up to the cap)
    // with a cap small enough for the fuzzer to reach.
    opt.max_message = 2048;
    opt.keep_body = opt.max_message;
    http::Message m;
    if (read_both_ways(in, opt, &m) != http::ReadError::none) return 0;
    FUZZ_CHECK(!m.body_cut || m.body.size() == opt.keep_body);

    acme_http_resp resp{};
    auto copy_header = [&m](const char *name, auto &field) { set_field(field, m.header(name).value_or("")); };
    copy_header("Replay-Nonce", resp.nonce);
    copy_header("Location", resp.location);
    copy_header("Content-Type", resp.content_type);
    // Alternate chains: bounded, and no target that could change a request line.
    std::vector<std::string> links = http::alternate_links(m.headers);
    FUZZ_CHECK(links.size() <= http::kMaxAlternateLinks);
    for (const std::string &l : links) {
        FUZZ_CHECK(!l.empty() && l.size() <= http::kMaxLinkUrl);
        for (char c : l) FUZZ_CHECK((unsigned char)c > 0x20 && c != 0x7F);
    }

    const std::time_t now = 1798761600;  // a fixed clock: 2027-01-01
    poll_ms wait = retry_after_delay(m.header("Retry-After").value_or(""), now);
    FUZZ_CHECK(wait.count() >= 0 && wait <= kMaxRetryAfter);

    // Decoding escapes never makes a text longer than it was written.
    std::string_view body(m.body);
    ca_problem p = read_problem(body);
    FUZZ_CHECK(p.type.size() <= body.size() && p.detail.size() <= body.size());
    json_parser parser{0, 0, -1};
    json_token tokens[512];
    int n = jsmn_parse(&parser, body.data(), body.size(), tokens, 512);
    if (n > 0) {
        ca_problem why = invalid_reason(json_doc{body.data(), tokens, n});
        FUZZ_CHECK(why.detail.size() <= body.size());
    }
    return 0;
}
