// The listener's handling of one request head, as the serve loop hands over
// what it received: the head reader and the reply picked for it.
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

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    quiet_log();
    acme_http01_add_token("tok-A_1", "tok-A_1.thumbprint-of-the-account-key-xxxxxxxxxxxxx");
    acme_http01_add_token(std::string(191, 't').c_str(), std::string(511, 'k').c_str());
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > http01::kRequestCap) size = http01::kRequestCap;  // the serve loop reads no more
    const std::string copy(reinterpret_cast<const char *>(data), size);
    std::string_view request(copy);

    size_t end = http::request_head_end(request);
    FUZZ_CHECK(end == std::string_view::npos || (end >= 2 && end <= request.size()));
    http::RequestHead head = http::parse_request_head(request);
    for (std::string_view part : {head.method, head.target, head.version, head.headers, head.header("Host"),
                                  head.header("user-agent"), head.header("")})
        FUZZ_CHECK(inside(part, request));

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
    return 0;
}
