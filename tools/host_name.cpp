// SPDX-License-Identifier: Apache-2.0
#include "host_name.h"

#include <cstdint>
#include <cstdio>
#include <string_view>

#include "base/ip_literal.h"

namespace cli {

namespace {

constexpr size_t kMaxName = 253;   // DNS's longest name in text form
constexpr size_t kMaxLabel = 63;   // and its longest label
constexpr size_t kMaxGiven = 1024; // longer input is refused unread: no name fits

// The length of the UTF-8 sequence at s[i] with its code point in *cp, or 0
// when the bytes there are not UTF-8 (cut, overlong, a surrogate, past U+10FFFF).
size_t utf8_at(std::string_view s, size_t i, char32_t *cp) {
    const unsigned char c = (unsigned char)s[i];
    size_t len;
    char32_t v;
    if (c < 0x80) {
        *cp = c;
        return 1;
    }
    if (c >= 0xC2 && c <= 0xDF) {
        len = 2;
        v = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
        len = 3;
        v = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        len = 4;
        v = c & 0x07;
    } else {
        return 0;
    }
    if (len > s.size() - i) return 0;
    for (size_t k = 1; k < len; ++k) {
        const unsigned char b = (unsigned char)s[i + k];
        if ((b & 0xC0) != 0x80) return 0;
        v = (v << 6) | (b & 0x3F);
    }
    static constexpr char32_t kLeast[] = {0, 0, 0x80, 0x800, 0x10000};
    if (v < kLeast[len] || v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return 0;
    *cp = v;
    return len;
}

// The lower-case letter for the capitals of the Latin, Greek and Cyrillic
// blocks names are mostly typed in: a CA is sent the lower-case form, and
// the punycode of a capital is another name.
char32_t lower_letter(char32_t c) {
    if (c >= 'A' && c <= 'Z') return c + 0x20;
    if ((c >= 0xC0 && c <= 0xDE && c != 0xD7) || (c >= 0x391 && c <= 0x3AB && c != 0x3A2) ||
        (c >= 0x410 && c <= 0x42F))
        return c + 0x20;
    if (c >= 0x400 && c <= 0x40F) return c + 0x50;
    if (c == 0x178) return 0xFF;
    // Latin Extended-A pairs a capital with the code point after it: at even
    // code points, but at odd ones in two runs; a few letters have no pair.
    if (c >= 0x100 && c <= 0x17E && c != 0x130 && c != 0x131 && c != 0x138 && c != 0x149) {
        const bool odd_capitals = (c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17E);
        if ((c % 2 == 1) == odd_capitals) return c + 1;
    }
    return c;
}

// Characters no host name holds even in Unicode form: C1 controls, blanks,
// invisible formatting and private-use or non-characters.
bool never_in_host_name(char32_t c) {
    return c < 0xA1 || c == 0xAD || (c >= 0x2000 && c <= 0x206F) || c == 0x3000 || c == 0xFEFF ||
           (c >= 0xE000 && c <= 0xF8FF) || (c >= 0xFFF0 && c <= 0xFFFF);
}

// IDNA's other full stops separate labels as '.' does.
bool full_stop(char32_t c) { return c == '.' || c == 0x3002 || c == 0xFF0E || c == 0xFF61; }

bool host_character(char32_t c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; }

struct AsciiForm {
    std::string text;     // the name as the CA is sent it
    std::string problem;  // non-empty: why there is none
    bool converted = false;
};

// One label into f->text; false with f->problem set when it cannot be one.
bool add_label(const std::u32string &label, AsciiForm *f) {
    if (label.empty()) {
        f->problem = "has an empty label";
        return false;
    }
    if (label.front() == '-' || label.back() == '-') {
        f->problem = "has a label that begins or ends with '-'";
        return false;
    }
    bool ascii = true;
    for (char32_t c : label) {
        char shown[16];
        if (c < 0x80 && !host_character(c)) {
            snprintf(shown, sizeof shown, "'%c'", (char)c);
            f->problem = std::string("is not a host name: it holds ") + shown +
                         ", and only letters, digits, '-' and '.' may appear in one";
            return false;
        }
        if (c >= 0x80 && never_in_host_name(c)) {
            snprintf(shown, sizeof shown, "U+%04X", (unsigned)c);
            f->problem = std::string("is not a host name: it holds ") + shown + ", which may not appear in one";
            return false;
        }
        ascii &= c < 0x80;
    }
    std::string text;
    if (ascii) {
        for (char32_t c : label) text += (char)c;
    } else {
        text = "xn--" + punycode(label);
        f->converted = true;
    }
    if (text.size() > kMaxLabel) {
        f->problem = std::string("has a label longer than 63 characters") + (ascii ? "" : " in its punycode form");
        return false;
    }
    if (!f->text.empty()) f->text += '.';
    f->text += text;
    return true;
}

AsciiForm ascii_form(std::string_view name) {
    AsciiForm f;
    std::u32string label;
    for (size_t i = 0; i <= name.size();) {
        char32_t c = '.';  // past the end: the last label ends
        if (i < name.size()) {
            const size_t n = utf8_at(name, i, &c);
            if (n == 0) {
                f.problem = "is not UTF-8 text: give the name in ASCII, an internationalised one in its punycode "
                            "form (xn--...)";
                return f;
            }
            i += n;
        } else {
            ++i;
        }
        if (!full_stop(c)) {
            label += lower_letter(c);
            continue;
        }
        if (!add_label(label, &f)) return f;
        label.clear();
    }
    if (f.text.size() > kMaxName)
        f.problem = std::string("is longer than 253 characters") + (f.converted ? " in its punycode form" : "");
    return f;
}

// What follows a name's quoted text when it is no name a CA certifies;
// empty with its ASCII form in *form when it is one.
std::string name_verdict(std::string_view name, bool after_deploy_hook, AsciiForm *form) {
    if (name.empty()) return "is an empty name";
    if (name.size() > kMaxGiven) return "is longer than 253 characters";
    if (name[0] == '*')
        return "is a wildcard name; HTTP-01 cannot prove wildcards (they need DNS-01), list the exact names instead";
    if (ip::meant_as_address(name)) {
        ip::Address a;
        std::string why = ip::read_address(name, &a);
        form->text = ip::address_text(a);
        return why;
    }
    *form = ascii_form(name);
    if (!form->problem.empty()) return form->problem;
    if (form->text.find('.') == std::string::npos) {
        std::string why = "is a single label: a CA certifies only a full host name such as www.example.com";
        if (after_deploy_hook)
            why += "; an unquoted --deploy-hook command leaves its words after the first as names: quote the whole "
                   "command, as in --deploy-hook \"systemctl reload nginx\"";
        return why;
    }
    return "";
}

// The host inside the part of a URL after "scheme://": no user, port or path.
std::string_view url_host(std::string_view rest) {
    std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
    if (size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
    if (!authority.empty() && authority[0] == '[') {  // an IPv6 address
        const size_t close = authority.find(']');
        return close == std::string_view::npos ? authority : authority.substr(1, close - 1);
    }
    if (size_t colon = authority.rfind(':'); colon != std::string_view::npos) authority = authority.substr(0, colon);
    if (!authority.empty() && authority.back() == '.') authority.remove_suffix(1);
    return authority;
}

}  // namespace

std::string punycode(const std::u32string &label) {
    // RFC 3492 section 5's parameters and section 6.3's encoder.
    constexpr uint32_t kBase = 36, kTmin = 1, kTmax = 26, kSkew = 38, kDamp = 700;
    const auto digit = [](uint32_t d) { return (char)(d < 26 ? 'a' + d : '0' + (d - 26)); };
    const auto adapt = [&](uint32_t delta, uint32_t points, bool first) {
        delta = first ? delta / kDamp : delta / 2;
        delta += delta / points;
        uint32_t k = 0;
        while (delta > ((kBase - kTmin) * kTmax) / 2) {
            delta /= kBase - kTmin;
            k += kBase;
        }
        return k + (kBase - kTmin + 1) * delta / (delta + kSkew);
    };
    if (label.empty() || label.size() > kMaxGiven) return "";
    std::string out;
    for (char32_t c : label)
        if (c < 0x80) out += (char)c;
    const uint32_t basic = (uint32_t)out.size();
    if (basic > 0) out += '-';
    uint32_t n = 0x80, delta = 0, bias = 72, handled = basic;
    while (handled < label.size()) {
        uint32_t m = UINT32_MAX;
        for (char32_t c : label)
            if (c >= n && c < m) m = c;
        if (m - n > (UINT32_MAX - delta) / (handled + 1)) return "";
        delta += (m - n) * (handled + 1);
        n = m;
        for (char32_t c : label) {
            if (c < n && ++delta == 0) return "";
            if (c != n) continue;
            uint32_t q = delta;
            for (uint32_t k = kBase;; k += kBase) {
                const uint32_t t = k <= bias ? kTmin : k >= bias + kTmax ? kTmax : k - bias;
                if (q < t) break;
                out += digit(t + (q - t) % (kBase - t));
                q = (q - t) / (kBase - t);
            }
            out += digit(q);
            bias = adapt(delta, handled + 1, handled == basic);
            delta = 0;
            ++handled;
        }
        ++delta;
        ++n;
    }
    return out;
}

std::string host_name_problem(const std::string &name, bool after_deploy_hook) {
    AsciiForm form;
    const size_t scheme = name.find("://");
    if (scheme == std::string::npos || name.size() > kMaxGiven) {
        std::string why = name_verdict(name, after_deploy_hook, &form);
        if (why.empty() && form.converted) why = "is not ASCII: give its punycode form, " + form.text;
        return why;
    }
    const std::string host(url_host(std::string_view(name).substr(scheme + 3)));
    if (host.empty()) return "is a URL, not a host name: give only the host name inside it";
    const std::string why = name_verdict(host, false, &form);
    if (!why.empty()) return "is a URL, not a host name, and the host inside it, \"" + shown_name(host) + "\", " + why;
    return "is a URL, not a host name: give the host name inside it, " + form.text;
}

std::string ordered_form(const std::string &name) {
    const std::string address = ip::canonical_address(name);
    return address.empty() ? name : address;
}

std::string storage_folder_name(const std::string &name) {
    // ':' separates a drive or a data stream on Windows; '-' never occurs in
    // an address's canonical text, so no two addresses share a folder, and
    // the result has no dot, so no host name (at least two labels) takes it.
    std::string out = ordered_form(name);
    if (out.find(':') != std::string::npos)
        for (char &c : out)
            if (c == ':') c = '-';
    return out;
}

std::string shown_name(const std::string &name) {
    std::string out;
    for (size_t i = 0; i < name.size();) {
        char32_t c;
        const size_t n = utf8_at(name, i, &c);
        char esc[8];
        if (n == 0) {
            snprintf(esc, sizeof esc, "\\x%02x", (unsigned char)name[i]);
            out += esc;
            ++i;
            continue;
        }
        if (c >= 0x80 && c < 0xA0) {
            snprintf(esc, sizeof esc, "\\u%04x", (unsigned)c);
            out += esc;
        } else {
            out.append(name, i, n);
        }
        i += n;
    }
    return out;
}

}  // namespace cli
