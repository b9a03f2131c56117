// A reply of the CA as the HTTPS client reads it (status line, headers,
// chunked, Content-Length and unframed bodies) and what the engine takes
// from it: the header fields, Retry-After and the problem document's detail.
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string_view>

#include "base/text.h"
#include "core/core.h"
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

    const std::time_t now = 1798761600;  // a fixed clock: 2027-01-01
    poll_ms wait = retry_after_delay(m.header("Retry-After").value_or(""), now);
    FUZZ_CHECK(wait.count() >= 0 && wait <= kMaxRetryAfter);

    std::string_view body(m.body), detail;
    if (find_detail(body, &detail))
        FUZZ_CHECK(detail.data() >= body.data() && detail.data() + detail.size() <= body.data() + body.size());
    return 0;
}
