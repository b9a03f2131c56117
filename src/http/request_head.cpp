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

}  // namespace

size_t request_head_end(std::string_view received) {
    size_t crlf = received.find("\r\n\r\n");
    size_t lf = received.find("\n\n");
    if (crlf == std::string_view::npos && lf == std::string_view::npos) return std::string_view::npos;
    if (lf == std::string_view::npos || (crlf != std::string_view::npos && crlf < lf)) return crlf + 4;
    return lf + 2;
}

RequestHead parse_request_head(std::string_view received) {
    RequestHead head;
    std::string_view rest = received;
    // Empty lines before the request line are tolerated, as servers commonly do.
    std::string_view line;
    while (!rest.empty() && (line = next_line(rest)).empty()) {
    }
    head.method = next_word(line);
    head.target = next_word(line);
    head.version = next_word(line);

    std::string_view headers = rest;
    size_t end = 0;
    while (end < headers.size()) {
        size_t lf = headers.find('\n', end);
        size_t stop = lf == std::string_view::npos ? headers.size() : lf;
        std::string_view l = headers.substr(end, stop - end);
        if (l.empty() || l == "\r") break;
        end = lf == std::string_view::npos ? headers.size() : lf + 1;
    }
    head.headers = headers.substr(0, end);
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
