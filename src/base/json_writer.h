// SPDX-License-Identifier: Apache-2.0
// Writes JSON text into a fixed buffer (the reports share g_json_out): every
// write is bounded, and a report that would not fit is cut at the buffer end.
#pragma once
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string_view>

// Appends to a fixed buffer; once full, the rest is cut and the text stays terminated.
class JsonWriter {
public:
    JsonWriter(char *buf, size_t cap) : buf_(buf), cap_(cap) { buf_[0] = '\0'; }

    void put(char c) {
        if (len_ + 1 < cap_) {
            buf_[len_++] = c;
            buf_[len_] = '\0';
        }
    }
    void put(std::string_view s) {
        for (char c : s) put(c);
    }
    void putf(const char *fmt, ...) __attribute__((format(printf, 2, 3))) {
        va_list ap;
        va_start(ap, fmt);
        int n = vsnprintf(buf_ + len_, cap_ - len_, fmt, ap);
        va_end(ap);
        if (n > 0) len_ += (size_t)n < cap_ - len_ ? (size_t)n : cap_ - len_ - 1;
    }

    // Any text as JSON string content: quote and backslash escaped, line
    // breaks and other control characters turned into blanks. Stops once
    // `max` characters are out, never between a backslash and its character.
    void escaped(std::string_view s, size_t max = SIZE_MAX) {
        size_t out = 0;
        for (char c : s) {
            if (out >= max) break;
            if (c == '"' || c == '\\') {
                put('\\');
                put(c);
                out += 2;
            } else {
                put((unsigned char)c < 0x20 ? ' ' : c);
                out += 1;
            }
        }
    }

    // A value stored as raw JSON string text goes in as it is; one that would
    // not read back as a string (a quote, a stray backslash, a control
    // character, a cut escape) is escaped instead, so the report stays JSON.
    void raw_string(std::string_view s) {
        if (is_string_body(s))
            put(s);
        else
            escaped(s);
    }

private:
    static bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

    static bool is_string_body(std::string_view s) {
        for (size_t i = 0; i < s.size(); ++i) {
            unsigned char c = (unsigned char)s[i];
            if (c < 0x20 || c == '"') return false;
            if (c != '\\') continue;
            if (++i >= s.size()) return false;
            char e = s[i];
            if (e == 'u') {
                if (i + 4 >= s.size()) return false;
                for (int k = 1; k <= 4; ++k)
                    if (!is_hex(s[i + k])) return false;
                i += 4;
            } else if (e == '\0' || !strchr("\"\\/bfnrt", e)) {
                return false;
            }
        }
        return true;
    }

    char *buf_;
    size_t cap_;
    size_t len_ = 0;
};
