// SPDX-License-Identifier: Apache-2.0
// Link headers (RFC 8288) of a reply: a CA names the other chains it can
// give for a certificate as links with rel="alternate" (RFC 8555 section
// 7.4.2). The values come from the CA and are read as hostile.
#pragma once
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace http {

// Alternates taken from one reply at most, and the longest URL taken.
inline constexpr size_t kMaxAlternateLinks = 8;
inline constexpr size_t kMaxLinkUrl = 511;

// The targets of the links whose rel names "alternate", across every Link
// header in `headers` and every link in each, in order. A target longer
// than max_len, or one holding a blank or control character, is passed over;
// so is the rest of a header value that stops following the syntax. At most
// max_links targets.
std::vector<std::string> alternate_links(const std::vector<std::pair<std::string, std::string>> &headers,
                                         size_t max_links = kMaxAlternateLinks, size_t max_len = kMaxLinkUrl);

}  // namespace http
