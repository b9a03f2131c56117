// SPDX-License-Identifier: Apache-2.0
#include "base/ip_literal.h"

#include <cstdint>
#include <cstdio>
#include <vector>

namespace ip {

namespace {

// The longest IPv6 text: eight groups of four digits with an IPv4 tail.
constexpr size_t kLongestV6 = 45;
constexpr size_t kLongestV4 = 15;

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The digit's value from 0 to 15, or -1 so that a wrong character can't be taken for a zero.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// A dotted quad into out[0..3]; "" or why not.
std::string read_v4(std::string_view s, unsigned char *out) {
    const std::string_view four = "is not an IPv4 address: it needs four decimal parts from 0 to 255";
    if (s.size() > kLongestV4) return std::string(four);
    int parts = 0;
    size_t i = 0;
    for (;;) {
        size_t dot = s.find('.', i);
        std::string_view part = s.substr(i, dot == std::string_view::npos ? std::string_view::npos : dot - i);
        // An empty part comes from a leading, trailing or doubled dot. The test for parts == 4
        // stops a fifth part before it would be written past out[3], and three digits at most keep
        // v below 1000.
        if (part.empty() || part.size() > 3 || parts == 4) return std::string(four);
        int v = 0;
        for (char c : part) {
            if (!is_digit(c)) return std::string(four);
            v = v * 10 + (c - '0');
        }
        // Some readers take a leading zero as octal: 010 would be 8 to them.
        if (part.size() > 1 && part[0] == '0')
            return "is not an IPv4 address: a part has a leading zero (" + std::string(part) + ")";
        if (v > 255) return std::string(four);
        out[parts++] = (unsigned char)v;
        if (dot == std::string_view::npos) break;
        i = dot + 1;
    }
    // Too few parts end here: "1.2.3" leaves the loop with parts at 3.
    return parts == 4 ? "" : std::string(four);
}

// The ':'-separated groups of one side of "::" (or the whole address);
// last_may_be_v4: the side ends the address, so its last piece may be a
// dotted quad (two groups). False when a group is empty or not hex.
bool read_groups(std::string_view s, bool last_may_be_v4, std::vector<uint16_t> *groups) {
    // An empty side is normal next to "::", as the head of "::1" is. A wholly empty address also
    // passes here and fails on the group count in read_v6.
    if (s.empty()) return true;
    for (size_t i = 0;;) {
        size_t colon = s.find(':', i);
        std::string_view g = s.substr(i, colon == std::string_view::npos ? std::string_view::npos : colon - i);
        if (colon == std::string_view::npos && last_may_be_v4 && g.find('.') != std::string_view::npos) {
            unsigned char quad[4];
            if (!read_v4(g, quad).empty()) return false;
            groups->push_back((uint16_t)(quad[0] << 8 | quad[1]));
            groups->push_back((uint16_t)(quad[2] << 8 | quad[3]));
            return true;
        }
        // A single ':' at either end of the side gives an empty group, so "1:" is refused. At most
        // four digits keep v within the 16 bits it is stored in.
        if (g.empty() || g.size() > 4) return false;
        unsigned v = 0;
        for (char c : g) {
            int h = hex_value(c);
            if (h < 0) return false;
            v = v << 4 | (unsigned)h;
        }
        groups->push_back((uint16_t)v);
        if (colon == std::string_view::npos) return true;
        i = colon + 1;
    }
}

// Splits the text at "::", reads the groups on each side, then lays them into eight groups with
// zeros between. Returns "" with 16 bytes in out, or the reason.
std::string read_v6(std::string_view s, unsigned char *out) {
    const std::string bad = "is not an IPv6 address";
    if (s.size() > kLongestV6) return bad + ": it is too long";
    size_t gap = s.find("::");
    // The second search starts one character after the first match, so ":::" counts as two
    // overlapping gaps and is refused.
    if (gap != std::string_view::npos && s.find("::", gap + 1) != std::string_view::npos)
        return bad + ": \"::\" may stand only once";
    std::vector<uint16_t> head, tail;
    // With a gap, only the tail ends the address, so only there may a dotted quad stand.
    bool ok = gap == std::string_view::npos ? read_groups(s, true, &head)
                                             : read_groups(s.substr(0, gap), false, &head) &&
                                                   read_groups(s.substr(gap + 2), true, &tail);
    if (!ok) return bad + ": each group is one to four hex digits, separated by ':'";
    const size_t n = head.size() + tail.size();
    // A quad already counts as two groups here. With "::" at most seven may be written, so the gap
    // always stands for at least one zero group.
    if (gap == std::string_view::npos ? n != 8 : n > 7) return bad + ": it needs eight groups, or fewer with \"::\"";
    uint16_t all[8] = {};
    // The head fills from the front and the tail is set against the end: 2001:db8::1 puts 2001 and
    // db8 in groups 0 and 1, and 1 in group 7.
    for (size_t k = 0; k < head.size(); ++k) all[k] = head[k];
    for (size_t k = 0; k < tail.size(); ++k) all[8 - tail.size() + k] = tail[k];
    for (int k = 0; k < 8; ++k) {
        out[2 * k] = (unsigned char)(all[k] >> 8);
        out[2 * k + 1] = (unsigned char)(all[k] & 0xff);
    }
    return "";
}

// Ten zero bytes and then two of 0xff mark ::ffff:a.b.c.d; the IPv4 address is in bytes 12 to 15.
bool v4_mapped(const unsigned char *b) {
    for (int k = 0; k < 10; ++k)
        if (b[k] != 0) return false;
    return b[10] == 0xff && b[11] == 0xff;
}

}  // namespace

// Judges only the characters, not validity: "1.2.3" counts as meant as an address, and
// read_address then says why it isn't one.
bool meant_as_address(std::string_view name) {
    if (name.empty()) return false;
    if (name.front() == '[') return true;
    // IPv6 text before any zone index: hex digits, ':' and a dotted tail. A
    // name with a port ("example.com:8080") is a host name written wrongly.
    const std::string_view address = name.substr(0, name.find('%'));
    // "example.com:8080" has letters beyond f before the colon, so it is not taken for IPv6.
    if (address.find(':') != std::string_view::npos)
        return address.find_first_not_of("0123456789abcdefABCDEF:.") == std::string_view::npos;
    return name.find_first_not_of("0123456789.") == std::string_view::npos;
}

std::string read_address(std::string_view text, Address *out) {
    *out = Address{};
    if (text.empty()) return "is empty";
    if (text.front() == '[') {
        // The text between the brackets, or all after '[' when no ']' follows, is quoted back as
        // the form to use, cut to the longest possible address.
        std::string_view inner = text.substr(1, text.find(']') == std::string_view::npos ? std::string_view::npos
                                                                                         : text.find(']') - 1);
        return "is an IPv6 address in brackets: give it without them, as " +
               std::string(inner.substr(0, kLongestV6));
    }
    if (size_t zone = text.find('%'); zone != std::string_view::npos)
        return "has a zone index (" + std::string(text.substr(zone, 20)) +
               "): a certificate names an address without one";
    // Parsing goes into a local, so on every refusal *out stays cleared with version 0, even when
    // some bytes were already read.
    Address a;
    std::string why;
    if (text.find(':') == std::string_view::npos) {
        why = read_v4(text, a.bytes);
        a.version = 4;
    } else {
        why = read_v6(text, a.bytes);
        a.version = 6;
    }
    if (!why.empty()) return why;
    if (a.version == 6 && v4_mapped(a.bytes)) {
        Address v4;
        v4.version = 4;
        for (int k = 0; k < 4; ++k) v4.bytes[k] = a.bytes[12 + k];
        return "is an IPv4-mapped IPv6 address: give the IPv4 address, " + address_text(v4);
    }
    *out = a;
    return "";
}

std::string address_text(const Address &a) {
    char text[48];
    if (a.version == 4) {
        snprintf(text, sizeof text, "%u.%u.%u.%u", a.bytes[0], a.bytes[1], a.bytes[2], a.bytes[3]);
        return text;
    }
    if (a.version != 6) return "";
    // Joins the byte pairs back into eight 16-bit groups, the form the text is written in.
    unsigned g[8];
    for (int k = 0; k < 8; ++k) g[k] = (unsigned)a.bytes[2 * k] << 8 | a.bytes[2 * k + 1];
    // RFC 5952 section 4.2: the longest run of two or more zero groups, the first of equals.
    int best = -1, best_len = 1;
    for (int k = 0; k < 8;) {
        if (g[k] != 0) {
            ++k;
            continue;
        }
        int end = k;
        while (end < 8 && g[end] == 0) ++end;
        // Starting best_len at 1 keeps a lone zero group as "0", and the strict comparison keeps
        // the first of equal runs.
        if (end - k > best_len) {
            best = k;
            best_len = end - k;
        }
        k = end;
    }
    std::string out;
    for (int k = 0; k < 8; ++k) {
        // For 2001:db8:0:0:0:0:0:1 the run starts at 2 with length 5: "::" is written, k moves to
        // 6 and the loop's step takes it to 7.
        if (k == best) {
            out += "::";
            k += best_len - 1;
            continue;
        }
        // No separator goes at the start or after "::", which already ends in a colon.
        if (!out.empty() && out.back() != ':') out += ':';
        snprintf(text, sizeof text, "%x", g[k]);
        out += text;
    }
    return out;
}

std::string address_text(std::string_view bytes) {
    Address a;
    // The length is checked before the copy, so the loop can't run past the 16 bytes of Address.
    if (bytes.size() != 4 && bytes.size() != 16) return "";
    a.version = bytes.size() == 4 ? 4 : 6;
    for (size_t i = 0; i < bytes.size(); ++i) a.bytes[i] = (unsigned char)bytes[i];
    return address_text(a);
}

// Reading and writing again gives different spellings one text: "2001:DB8:0::1" becomes
// "2001:db8::1".
std::string canonical_address(std::string_view name) {
    Address a;
    if (!read_address(name, &a).empty()) return "";
    return address_text(a);
}

// Only a colon tells IPv6 here, so a host name or an IPv4 address passes through unchanged. The
// text must not be bracketed already.
std::string url_host(std::string_view canonical) {
    if (canonical.find(':') == std::string_view::npos) return std::string(canonical);
    return "[" + std::string(canonical) + "]";
}

}  // namespace ip
