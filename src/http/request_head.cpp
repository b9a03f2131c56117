// SPDX-License-Identifier: Apache-2.0
#include "http/request_head.h"

#include "http/header_text.h"

namespace http {

namespace {

// Takes one line off the front of text; the line has no LF, and no CR before it.
std::string_view next_line(std::string_view &text) {
    size_t lf = text.find('\n');
    std::string_view line = text.substr(0, lf);
    text.remove_prefix(lf == std::string_view::npos ? text.size() : lf + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    return line;
}

std::string_view next_word(std::string_view &line) {
    while (!line.empty() && is_blank(line.front())) line.remove_prefix(1);
    size_t end = 0;
    while (end < line.size() && !is_blank(line[end])) ++end;
    std::string_view word = line.substr(0, end);
    line.remove_prefix(end);
    return word;
}

// Where the parts of a head lie in what was received. Both readers below
// take it from here, so where the head ends and what it says cannot differ.
struct Layout {
    size_t line = 0, line_end = 0;  // the request line, without its line end
    size_t headers = 0, headers_end = 0;
    size_t end = std::string_view::npos;  // just past the empty line, npos while it has not arrived
};

// The line starting at `at`: its end without CR LF or LF, and where the next
// one starts (npos when its LF has not arrived).
struct Line {
    size_t text_end, next;
};

Line line_at(std::string_view text, size_t at) {
    size_t lf = text.find('\n', at);
    if (lf == std::string_view::npos) {
        // A CR at the very end may be the first half of a line end.
        size_t text_end = text.size() > at && text.back() == '\r' ? text.size() - 1 : text.size();
        return {text_end, std::string_view::npos};
    }
    size_t text_end = lf > at && text[lf - 1] == '\r' ? lf - 1 : lf;
    return {text_end, lf + 1};
}

Layout layout(std::string_view received) {
    Layout l;
    // Empty lines before the request line are skipped, as RFC 9112 section 2.2
    // allows; only a whole empty line counts, so a lone CR waits for its LF.
    size_t at = 0;
    Line line = line_at(received, at);
    while (line.next != std::string_view::npos && line.text_end == at) {
        at = line.next;
        line = line_at(received, at);
    }
    l.line = at;
    l.line_end = line.text_end;
    l.headers = l.headers_end = line.next == std::string_view::npos ? received.size() : line.next;
    if (line.next == std::string_view::npos) return l;  // the request line has not ended yet
    for (at = line.next;;) {
        line = line_at(received, at);
        if (line.next != std::string_view::npos && line.text_end == at) {
            l.headers_end = at;
            l.end = line.next;
            return l;
        }
        if (line.next == std::string_view::npos) {
            l.headers_end = received.size();  // a head cut short keeps its last partial line
            return l;
        }
        at = line.next;
    }
}

}  // namespace

size_t request_head_end(std::string_view received) { return layout(received).end; }

RequestHead parse_request_head(std::string_view received) {
    Layout l = layout(received);
    RequestHead head;
    std::string_view line = received.substr(l.line, l.line_end - l.line);
    head.method = next_word(line);
    head.target = next_word(line);
    head.version = next_word(line);
    head.headers = received.substr(l.headers, l.headers_end - l.headers);
    return head;
}

std::string_view RequestHead::header(std::string_view name) const {
    std::string_view rest = headers;
    while (!rest.empty()) {
        std::string_view line = next_line(rest);
        size_t colon = line.find(':');
        // A continuation line (leading blank) or a line without a colon names nothing.
        if (colon == std::string_view::npos || line.empty() || is_blank(line.front())) continue;
        if (same_header_name(line.substr(0, colon), name)) return trim_blanks(line.substr(colon + 1));
    }
    return {};
}

}  // namespace http
