#include "support/strict_json.h"

#include <cctype>
#include <cstring>

namespace testsupport {

namespace {

class Reader {
public:
    explicit Reader(const std::string &s) : s_(s) {}

    std::optional<JsonValue> document() {
        JsonValue v;
        if (!value(v, 0)) return std::nullopt;
        skip_ws();
        if (pos_ != s_.size()) return error("text after the value");
        return v;
    }
    const std::string &why() const { return why_; }

private:
    std::nullopt_t error(const std::string &what) {
        if (why_.empty()) why_ = what + " at offset " + std::to_string(pos_);
        return std::nullopt;
    }
    bool fail(const std::string &what) {
        error(what);
        return false;
    }
    void skip_ws() {
        while (pos_ < s_.size() && strchr(" \t\r\n", s_[pos_]) && s_[pos_]) ++pos_;
    }
    bool literal(const char *word) {
        size_t n = strlen(word);
        if (s_.compare(pos_, n, word) != 0) return fail("bad literal");
        pos_ += n;
        return true;
    }

    bool value(JsonValue &v, int depth) {
        if (depth > 64) return fail("nesting too deep");
        skip_ws();
        if (pos_ >= s_.size()) return fail("unexpected end");
        char c = s_[pos_];
        if (c == '{') return object(v, depth);
        if (c == '[') return array(v, depth);
        if (c == '"') {
            v.kind = JsonValue::String;
            return string(v.text);
        }
        if (c == 't' || c == 'f') {
            v.kind = JsonValue::Bool;
            v.text = c == 't' ? "true" : "false";
            return literal(v.text.c_str());
        }
        if (c == 'n') {
            v.kind = JsonValue::Null;
            return literal("null");
        }
        v.kind = JsonValue::Number;
        return number(v.text);
    }

    bool object(JsonValue &v, int depth) {
        v.kind = JsonValue::Object;
        ++pos_;
        skip_ws();
        if (pos_ < s_.size() && s_[pos_] == '}') return ++pos_, true;
        for (;;) {
            skip_ws();
            std::string key;
            if (pos_ >= s_.size() || s_[pos_] != '"') return fail("member name expected");
            if (!string(key)) return false;
            skip_ws();
            if (pos_ >= s_.size() || s_[pos_] != ':') return fail("':' expected");
            ++pos_;
            JsonValue member;
            if (!value(member, depth + 1)) return false;
            v.members.emplace_back(key, std::move(member));
            skip_ws();
            if (pos_ < s_.size() && s_[pos_] == ',') {
                ++pos_;
                continue;
            }
            if (pos_ < s_.size() && s_[pos_] == '}') return ++pos_, true;
            return fail("',' or '}' expected");
        }
    }

    bool array(JsonValue &v, int depth) {
        v.kind = JsonValue::Array;
        ++pos_;
        skip_ws();
        if (pos_ < s_.size() && s_[pos_] == ']') return ++pos_, true;
        for (;;) {
            JsonValue item;
            if (!value(item, depth + 1)) return false;
            v.items.push_back(std::move(item));
            skip_ws();
            if (pos_ < s_.size() && s_[pos_] == ',') {
                ++pos_;
                continue;
            }
            if (pos_ < s_.size() && s_[pos_] == ']') return ++pos_, true;
            return fail("',' or ']' expected");
        }
    }

    static int hex(char c) {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    }

    static void put_utf8(std::string &out, unsigned cp) {
        if (cp < 0x80) {
            out += (char)cp;
        } else if (cp < 0x800) {
            out += (char)(0xC0 | (cp >> 6));
            out += (char)(0x80 | (cp & 0x3F));
        } else {
            out += (char)(0xE0 | (cp >> 12));
            out += (char)(0x80 | ((cp >> 6) & 0x3F));
            out += (char)(0x80 | (cp & 0x3F));
        }
    }

    bool string(std::string &out) {
        ++pos_;  // opening quote
        while (pos_ < s_.size()) {
            unsigned char c = (unsigned char)s_[pos_++];
            if (c == '"') return true;
            if (c < 0x20) return fail("control character in string");
            if (c != '\\') {
                out += (char)c;
                continue;
            }
            if (pos_ >= s_.size()) break;
            char e = s_[pos_++];
            switch (e) {
                case '"': out += '"'; break;
                case '\\': out += '\\'; break;
                case '/': out += '/'; break;
                case 'b': out += '\b'; break;
                case 'f': out += '\f'; break;
                case 'n': out += '\n'; break;
                case 'r': out += '\r'; break;
                case 't': out += '\t'; break;
                case 'u': {
                    if (pos_ + 4 > s_.size()) return fail("short \\u escape");
                    unsigned cp = 0;
                    for (int i = 0; i < 4; ++i) {
                        int h = hex(s_[pos_++]);
                        if (h < 0) return fail("bad \\u escape");
                        cp = cp * 16 + (unsigned)h;
                    }
                    put_utf8(out, cp);
                    break;
                }
                default: return fail("bad escape");
            }
        }
        return fail("unterminated string");
    }

    bool number(std::string &out) {
        size_t start = pos_;
        if (pos_ < s_.size() && s_[pos_] == '-') ++pos_;
        size_t digits = pos_;
        while (pos_ < s_.size() && isdigit((unsigned char)s_[pos_])) ++pos_;
        if (pos_ == digits) return fail("value expected");
        if (s_[digits] == '0' && pos_ - digits > 1) return fail("leading zero");
        if (pos_ < s_.size() && s_[pos_] == '.') {
            size_t frac = ++pos_;
            while (pos_ < s_.size() && isdigit((unsigned char)s_[pos_])) ++pos_;
            if (pos_ == frac) return fail("digits expected after '.'");
        }
        if (pos_ < s_.size() && (s_[pos_] == 'e' || s_[pos_] == 'E')) {
            ++pos_;
            if (pos_ < s_.size() && (s_[pos_] == '+' || s_[pos_] == '-')) ++pos_;
            size_t exp = pos_;
            while (pos_ < s_.size() && isdigit((unsigned char)s_[pos_])) ++pos_;
            if (pos_ == exp) return fail("digits expected in exponent");
        }
        out = s_.substr(start, pos_ - start);
        return true;
    }

    const std::string &s_;
    size_t pos_ = 0;
    std::string why_;
};

}  // namespace

const JsonValue *JsonValue::get(const std::string &name) const {
    for (const auto &m : members)
        if (m.first == name) return &m.second;
    return nullptr;
}

std::vector<std::string> JsonValue::keys() const {
    std::vector<std::string> out;
    for (const auto &m : members) out.push_back(m.first);
    return out;
}

std::optional<JsonValue> parse_strict_json(const std::string &text, std::string *why) {
    Reader r(text);
    std::optional<JsonValue> v = r.document();
    if (!v && why) *why = r.why();
    return v;
}

}  // namespace testsupport
