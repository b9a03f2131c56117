// SPDX-License-Identifier: Apache-2.0
#include "http/link_header.h"

#include "http/header_text.h"

namespace http {

namespace {

// Collects the targets of alternate links from reply headers. The outer loop hands each Link value
// to a parser that takes one link per call and shortens a shared view, so the next call starts
// where the last stopped. Targets are views into the header strings until an accepted one is
// copied into the result.
bool is_token_char(char c) {
    return c > 0x20 && c < 0x7F && c != '"' && c != ',' && c != ';' && c != '=' && c != '<' && c != '>';
}

// The cast keeps bytes from 0x80 up from counting as control characters where char is signed.
bool has_blank_or_control(std::string_view s) {
    for (char c : s)
        if ((unsigned char)c <= 0x20 || c == 0x7F) return true;
    return false;
}

// Reads one link-value of a Link header from the front of `rest`. false when
// the text does not follow the syntax (the rest of the header is then
// passed over).
bool read_link(std::string_view &rest, std::string_view *target, bool *alternate) {
    *alternate = false;
    rest = trim_blanks(rest);
    if (rest.empty() || rest.front() != '<') return false;
    const size_t close = rest.find('>');
    if (close == std::string_view::npos) return false;
    *target = rest.substr(1, close - 1);
    rest.remove_prefix(close + 1);
    bool rel_seen = false;
    for (;;) {
        rest = trim_blanks(rest);
        if (rest.empty()) return true;
        // The comma is consumed here so that the next call starts at the following '<'. One inside
        // a quoted value never gets here.
        if (rest.front() == ',') {
            rest.remove_prefix(1);
            return true;
        }
        if (rest.front() != ';') return false;
        rest = trim_blanks(rest.substr(1));
        size_t n = 0;
        while (n < rest.size() && is_token_char(rest[n])) n++;
        if (n == 0) return false;
        const std::string_view name = rest.substr(0, n);
        rest = trim_blanks(rest.substr(n));
        // Stays empty for a parameter without '=', which is still valid syntax.
        std::string value;
        if (!rest.empty() && rest.front() == '=') {
            rest = trim_blanks(rest.substr(1));
            if (!rest.empty() && rest.front() == '"') {
                size_t i = 1;
                for (; i < rest.size() && rest[i] != '"'; i++) {
                    // Drops the backslash and takes the next character literally, so \" adds a
                    // quote to the value instead of closing it.
                    if (rest[i] == '\\' && i + 1 < rest.size()) i++;
                    value += rest[i];
                }
                if (i >= rest.size()) return false;  // no closing quote
                rest.remove_prefix(i + 1);
            } else {
                size_t k = 0;
                while (k < rest.size() && is_token_char(rest[k])) k++;
                if (k == 0) return false;
                value = rest.substr(0, k);
                rest.remove_prefix(k);
            }
        }
        // rel holds relation types separated by blanks; letter case does not
        // count, and a second rel is ignored (RFC 8288 section 3.3).
        if (!same_header_name(name, "rel") || rel_seen) continue;
        // Set whatever the value holds: with rel=next; rel=alternate the link does not count as an
        // alternate.
        rel_seen = true;
        std::string_view types = value;
        while (!types.empty()) {
            const size_t blank = types.find_first_of(" \t");
            // Without a blank, substr(0, npos) is the whole remainder, so the last type is
            // compared too.
            if (same_header_name(types.substr(0, blank), "alternate")) *alternate = true;
            types = blank == std::string_view::npos ? std::string_view() : trim_blanks(types.substr(blank));
        }
    }
}

}  // namespace

std::vector<std::string> alternate_links(const std::vector<std::pair<std::string, std::string>> &headers,
                                         size_t max_links, size_t max_len) {
    std::vector<std::string> out;
    for (const auto &[name, value] : headers) {
        if (!same_header_name(name, "Link")) continue;
        std::string_view rest = value;
        std::string_view target;
        bool alternate = false;
        // A failed read ends only this header value, and links already taken from it stay.
        // Checking the count first means max_links of 0 parses nothing.
        while (out.size() < max_links && !trim_blanks(rest).empty() && read_link(rest, &target, &alternate))
            if (alternate && !target.empty() && target.size() <= max_len && !has_blank_or_control(target))
                out.emplace_back(target);
        if (out.size() >= max_links) break;
    }
    return out;
}

}  // namespace http
