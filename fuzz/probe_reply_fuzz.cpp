// SPDX-License-Identifier: Apache-2.0
// A reply to the self-check as the prober reads it (no cap on the reply, the
// body cut instead; a timeout after a whole head still counts as an answer)
// and the redirect target it takes from the Location header.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "http/url.h"
#include "reply_source.h"

namespace {

bool inside(std::string_view part, std::string_view whole) {
    return part.empty() || (part.data() >= whole.data() && part.data() + part.size() <= whole.data() + whole.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    ReplyInput in = split_input(data, size);
    http::ReadOptions opt;
    opt.max_message = SIZE_MAX;
    opt.keep_body = 1024;  // the prober keeps 1 MiB; a smaller cut is within the fuzzer's reach
    http::Message m;
    http::ReadError e = read_both_ways(in, opt, &m);
    bool kept = e == http::ReadError::none || e == http::ReadError::timed_out || e == http::ReadError::truncated;
    if (!kept || !m.head_complete) return 0;

    // A relative Location goes to the current host, as the CA does.
    std::string location(m.header("Location").value_or(""));
    std::string next = location.starts_with("/") ? "http://a.example" + location : location;
    if (!next.starts_with("http://")) return 0;
    std::string_view rest = std::string_view(next).substr(7);
    http::UrlParts u = http::split_url(rest);
    FUZZ_CHECK(inside(u.host, rest) && inside(u.port, rest) && u.path.starts_with("/"));
    FUZZ_CHECK(u.has_port || u.port.empty());
    FUZZ_CHECK(u.host.find_first_of(":/") == std::string_view::npos);
    return 0;
}
