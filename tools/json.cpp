#include "json.h"

#include <cctype>
#include <cstdio>

namespace cli {

const Json *Json::get(std::string_view name) const {
    for (const auto &m : members)
        if (m.first == name) return &m.second;
    return nullptr;
}

std::string Json::string_or(std::string_view name, std::string fallback) const {
    const Json *m = get(name);
    return m && m->type == String ? m->text : fallback;
}

Json &Json::set(const std::string &name, Json value) {
    for (auto &m : members)
        if (m.first == name) return m.second = std::move(value);
    members.emplace_back(name, std::move(value));
    return members.back().second;
}

namespace {

constexpr int kMaxDepth = 32;

struct Reader {
    std::string_view s;
    size_t i = 0;

    void blank() {
        while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r')) i++;
    }
    bool eat(char c) {
        blank();
        if (i < s.size() && s[i] == c) {
            i++;
            return true;
        }
        return false;
    }
    static void put_utf8(std::string &out, unsigned cp) {
        if (cp < 0x80) {
            out += (char)cp;
        } else if (cp < 0x800) {
            out += (char)(0xC0 | (cp >> 6));
            out += (char)(0x80 | (cp & 0x3F));
        } else if (cp < 0x10000) {
            out += (char)(0xE0 | (cp >> 12));
            out += (char)(0x80 | ((cp >> 6) & 0x3F));
            out += (char)(0x80 | (cp & 0x3F));
        } else {
            out += (char)(0xF0 | (cp >> 18));
            out += (char)(0x80 | ((cp >> 12) & 0x3F));
            out += (char)(0x80 | ((cp >> 6) & 0x3F));
            out += (char)(0x80 | (cp & 0x3F));
        }
    }
    bool hex4(unsigned &v) {
        if (i + 4 > s.size()) return false;
        v = 0;
        for (int k = 0; k < 4; k++) {
            char c = s[i++];
            v <<= 4;
            if (c >= '0' && c <= '9') v |= (unsigned)(c - '0');
            else if (c >= 'a' && c <= 'f') v |= (unsigned)(c - 'a' + 10);
            else if (c >= 'A' && c <= 'F') v |= (unsigned)(c - 'A' + 10);
            else return false;
        }
        return true;
    }
    bool string(std::string &out) {
        if (!eat('"')) return false;
        while (i < s.size()) {
            char c = s[i++];
            if (c == '"') return true;
            if ((unsigned char)c < 0x20) return false;
            if (c != '\\') {
                out += c;
                continue;
            }
            if (i >= s.size()) return false;
            char e = s[i++];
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
                unsigned cp;
                if (!hex4(cp)) return false;
                if (cp >= 0xD800 && cp < 0xDC00 && i + 1 < s.size() && s[i] == '\\' && s[i + 1] == 'u') {
                    i += 2;
                    unsigned lo;
                    if (!hex4(lo) || lo < 0xDC00 || lo > 0xDFFF) return false;
                    cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
                }
                put_utf8(out, cp);
                break;
            }
            default: return false;
            }
        }
        return false;
    }
    bool literal(Json &v) {
        size_t start = i;
        while (i < s.size() && (isalnum((unsigned char)s[i]) || s[i] == '-' || s[i] == '+' || s[i] == '.')) i++;
        std::string_view word = s.substr(start, i - start);
        if (word == "true" || word == "false") {
            v.type = Json::Bool;
        } else if (word == "null") {
            v.type = Json::Null;
        } else if (!word.empty() && (word[0] == '-' || (word[0] >= '0' && word[0] <= '9'))) {
            v.type = Json::Number;
        } else {
            return false;
        }
        v.text = std::string(word);
        return true;
    }
    bool value(Json &v, int depth) {
        if (depth > kMaxDepth) return false;
        blank();
        if (i >= s.size()) return false;
        if (s[i] == '"') {
            v.type = Json::String;
            return string(v.text);
        }
        if (s[i] == '[') {
            i++;
            v.type = Json::Array;
            if (eat(']')) return true;
            do {
                v.items.emplace_back();
                if (!value(v.items.back(), depth + 1)) return false;
            } while (eat(','));
            return eat(']');
        }
        if (s[i] == '{') {
            i++;
            v.type = Json::Object;
            if (eat('}')) return true;
            do {
                std::string name;
                blank();
                if (!string(name) || !eat(':')) return false;
                v.members.emplace_back(std::move(name), Json{});
                if (!value(v.members.back().second, depth + 1)) return false;
            } while (eat(','));
            return eat('}');
        }
        return literal(v);
    }
};

}  // namespace

std::optional<Json> parse_json(std::string_view text) {
    Reader r{text};
    Json v;
    if (!r.value(v, 0)) return std::nullopt;
    r.blank();
    if (r.i != text.size()) return std::nullopt;
    return v;
}

std::string quote(std::string_view s) {
    std::string out = "\"";
    for (char c : s) {
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            if ((unsigned char)c < 0x20) {
                char esc[8];
                snprintf(esc, sizeof esc, "\\u%04x", (unsigned)(unsigned char)c);
                out += esc;
            } else {
                out += c;
            }
        }
    }
    return out + "\"";
}

std::string to_text(const Json &v) {
    switch (v.type) {
    case Json::Null: return "null";
    case Json::Bool:
    case Json::Number: return v.text;
    case Json::String: return quote(v.text);
    case Json::Array: {
        std::string out = "[";
        for (size_t k = 0; k < v.items.size(); k++) {
            if (k) out += ',';
            out += to_text(v.items[k]);
        }
        return out + "]";
    }
    case Json::Object: {
        std::string out = "{";
        for (size_t k = 0; k < v.members.size(); k++) {
            if (k) out += ',';
            out += quote(v.members[k].first);
            out += ':';
            out += to_text(v.members[k].second);
        }
        return out + "}";
    }
    }
    return "null";
}

}  // namespace cli
