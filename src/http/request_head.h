// SPDX-License-Identifier: Apache-2.0
// The head of one HTTP/1.1 request as a small server reads it: where the
// head ends, the request line's three words and headers by name.
#pragma once
#include <cstddef>
#include <string_view>

namespace http {

// Offset just past the empty line that ends the head (CR LF or a bare LF),
// or npos while the head is still incomplete. Empty lines before the request
// line do not end it, so the answer for a prefix of the bytes never changes
// once it is not npos, however the bytes arrive.
size_t request_head_end(std::string_view received);

struct RequestHead {
    std::string_view method, target, version;  // empty when the line lacks them
    std::string_view headers;                   // the lines after the request line, up to the empty one

    // Value of the first header called `name` (any letter case), without the
    // blanks around it; empty when there is none.
    std::string_view header(std::string_view name) const;
};

// Reads what was received, complete or not: a head cut short (buffer full,
// peer gone) still yields the words and headers that did arrive.
RequestHead parse_request_head(std::string_view received);

}  // namespace http
