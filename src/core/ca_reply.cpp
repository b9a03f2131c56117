// SPDX-License-Identifier: Apache-2.0
// The one reading of a CA reply: the statuses an operation expects, and for
// anything else the problem document (type, detail) and Retry-After, in a
// message that names the operation and the URL.
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "core/core.h"
#include "log/log.h"

namespace {

// A reply with more tokens than this fails to parse and is then treated as one without a problem
// document.
constexpr unsigned kProblemTokens = 256;
constexpr std::string_view kAcmeErrorPrefix = "urn:ietf:params:acme:error:";
// Of a detail, or of a body that is no problem document, the message shows this much.
constexpr size_t kBodyShown = 300;

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Expects a code point up to 0x10FFFF that is no surrogate; json_string_text sees to both. For
// example, 0xE9 takes the two-byte branch: 0xC0 | 3 gives C3 and 0x80 | 0x29 gives A9.
void append_utf8(std::string &out, unsigned cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

// Four hex digits at s[i..i+4); -1 when they are not.
long hex4(std::string_view s, size_t i) {
    // The length is tested first, so an escape cut off by the end of the text gives -1 instead of
    // a read past it.
    if (i + 4 > s.size()) return -1;
    long v = 0;
    for (size_t k = i; k < i + 4; ++k) {
        int d = hex_value(s[k]);
        if (d < 0) return -1;
        v = v * 16 + d;
    }
    return v;
}

}  // namespace

std::string json_string_text(std::string_view raw) {
    std::string out;
    out.reserve(raw.size());
    for (size_t i = 0; i < raw.size(); ++i) {
        char c = raw[i];
        // A backslash as the last character has nothing to escape and is kept as it is, which also
        // keeps the read of the next character inside raw.
        if (c != '\\' || i + 1 == raw.size()) {
            out += c;
            continue;
        }
        char e = raw[++i];
        switch (e) {
            case 'b': out += '\b'; break;
            case 'f': out += '\f'; break;
            case 'n': out += '\n'; break;
            case 'r': out += '\r'; break;
            case 't': out += '\t'; break;
            case 'u': {
                long cp = hex4(raw, i + 1);
                if (cp < 0) {  // not an escape after all: keep it as written
                    // i stays on the u, so the characters after it are copied by the following
                    // rounds.
                    out += "\\u";
                    break;
                }
                i += 4;
                long low = cp >= 0xD800 && cp < 0xDC00 && i + 2 < raw.size() && raw[i + 1] == '\\' && raw[i + 2] == 'u'
                               ? hex4(raw, i + 3)
                               : -1;
                if (low >= 0xDC00 && low < 0xE000) {
                    // For D83D DE00: 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
                    cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
                    i += 6;
                } else if (cp >= 0xD800 && cp < 0xE000) {
                    // i has not moved past a following escape that did not fit, so that one is
                    // still decoded on its own.
                    cp = 0xFFFD;  // a lone surrogate has no character
                }
                append_utf8(out, static_cast<unsigned>(cp));
                break;
            }
            default: out += e; break;  // \" \\ \/ and anything else stand for themselves
        }
    }
    return out;
}

// Has no failure result: a body that is not a JSON object, or a member that is no string, just
// leaves the field empty, and callers test for that.
ca_problem read_problem(std::string_view body) {
    ca_problem p;
    json_parser parser{0, 0, -1};
    json_token tokens[kProblemTokens];
    int n = jsmn_parse(&parser, body.data(), body.size(), tokens, kProblemTokens);
    if (n <= 0 || tokens[0].type != JSON_OBJECT) return p;
    json_doc doc{body.data(), tokens, n};
    int type = doc.top("type"), detail = doc.top("detail");
    if (type >= 0 && doc.type(type) == JSON_STRING) p.type = json_string_text(doc.raw(type));
    if (detail >= 0 && doc.type(detail) == JSON_STRING) p.detail = json_string_text(doc.raw(detail));
    return p;
}

// The rest after the prefix must match in full: "urn:ietf:params:acme:error:badNonce" is badNonce,
// while a bare "badNonce" or a longer name is not.
bool problem_is(const ca_problem &p, std::string_view name) {
    std::string_view t = p.type;
    return t.starts_with(kAcmeErrorPrefix) && t.substr(kAcmeErrorPrefix.size()) == name;
}

std::string describe_problem(const ca_problem &p) {
    // The CA's words go into messages that hosts print: shown, never obeyed.
    if (p.type.empty()) return runlog::visible(p.detail);
    if (p.detail.empty()) return runlog::visible(p.type);
    return runlog::visible(p.detail + " (" + p.type + ")");
}

bool expect_reply(const ca_response &r, const char *operation, const char *url, std::initializer_list<int> ok,
                  bool need_body, const char *advice) {
    bool status_ok = false;
    for (int s : ok) status_ok |= r.status() == s;
    // A listed status without a required body falls through too and is reported like an error,
    // then with "no body" as the reason.
    if (status_ok && (!need_body || r.has_body())) return true;

    std::string why;
    ca_problem p = read_problem(r.text());
    if (!p.type.empty() || !p.detail.empty()) {
        // Cut before the two parts are joined, so a long detail cannot push the type out of the
        // message.
        if (p.detail.size() > kBodyShown) p.detail.resize(kBodyShown);
        why = describe_problem(p);
    }
    else if (r.has_body())
        why = runlog::visible(r.text().substr(0, kBodyShown));
    else
        why = "no body";
    if (r.retry_after()[0]) why += std::string(", Retry-After: ") + r.retry_after();
    acme_set_error("%s HTTP %d from %s: %s%s", operation, r.status(), url, why.c_str(), advice ? advice : "");
    acme_log(0, "%s", g_err);
    // "directory fetch" -> "directory body": the labels the log has always used.
    std::string_view op(operation);
    // An operation of one word, such as "keyChange", has no blank; find then gives npos and substr
    // keeps the whole word.
    std::string label = std::string(op.substr(0, op.find(' '))) + " body";
    acme_log_blob(3, label.c_str(), r.body_or_empty(), r.body_len(), 2000);
    return false;
}

bool base64url_only(std::string_view text) {
    for (char c : text)
        if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_'))
            return false;
    // An empty text passes the loop without a fault, so it is refused here.
    return !text.empty();
}

namespace {

// Of a refused URL, the message shows this much.
constexpr size_t kUrlShown = 200;

// Why url cannot be sent to, or nullptr when it can.
const char *url_fault(std::string_view url, size_t max_len) {
    constexpr std::string_view scheme = "https://";
    if (!url.starts_with(scheme)) return "it is not an https URL";
    if (url.size() == scheme.size() || url[scheme.size()] == '/' || url[scheme.size()] == ':')
        return "it names no host";
    // Without the cast, bytes from 0x80 up would be negative where char is signed and count as
    // control characters.
    for (char c : url)
        if ((unsigned char)c <= 0x20 || c == 0x7F || c == '\\')
            return "it holds a blank, a control character or a backslash";
    if (url.size() > max_len) return "it is too long";
    return nullptr;
}

}  // namespace

// max_len counts characters without the terminator. On refusal g_err is set and logged here, so
// callers can just return.
bool usable_ca_url(std::string_view url, const char *what, size_t max_len) {
    const char *fault = url_fault(url, max_len);
    if (!fault) return true;
    const std::string shown = runlog::visible(url.substr(0, kUrlShown));
    acme_set_error("refusing the CA's %s URL: %s (%s%s)", what, fault, shown.c_str(),
                   url.size() > kUrlShown ? "..." : "");
    acme_log(0, "%s", g_err);
    return false;
}

bool read_ca_url(const json_doc &doc, int index, const char *what, char *field, size_t size) {
    // A negative index means the member is absent. That counts as success and leaves field
    // unchanged, so a caller that needs the URL must test field itself.
    if (index < 0) return true;
    if (doc.type(index) != JSON_STRING) {
        acme_set_error("refusing the CA's %s URL: it is not a JSON string", what);
        acme_log(0, "%s", g_err);
        return false;
    }
    const std::string url = json_string_text(doc.raw(index));
    if (!usable_ca_url(url, what, size - 1)) return false;
    memcpy(field, url.c_str(), url.size() + 1);
    return true;
}
