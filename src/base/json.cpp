// SPDX-License-Identifier: Apache-2.0
// JSON tokenizer in the jsmn design (parent links, non-strict) and the
// lookup rules every reader applies. No heap, no unescaping: values are raw slices.
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "base/json.h"

namespace {

// Takes the next free token, or null when the array is full. Start and end at -1 mark it as not
// placed yet; an object or array with a start but no end is what close_bracket and the final check
// in jsmn_parse take as open.
json_token *alloc_token(json_parser *p, json_token *tokens, unsigned capacity) {
    if (p->toknext >= capacity) return nullptr;
    json_token *t = &tokens[p->toknext++];
    t->type = JSON_UNDEFINED;
    t->start = t->end = -1;
    t->size = 0;
    t->parent = -1;
    return t;
}

void fill(json_token *t, int type, int start, int end) {
    t->type = type;
    t->start = start;
    t->end = end;
    t->size = 0;
}

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f'); }

// Takes everything up to a delimiter or the end of the text as one value, without checking that it
// is a number, true, false or null. Control and non-ASCII characters are refused.
int parse_primitive(json_parser *p, const char *js, size_t len, json_token *tokens, unsigned capacity) {
    unsigned start = p->pos;
    for (; p->pos < len && js[p->pos] != '\0'; p->pos++) {
        char c = js[p->pos];
        if (c == ':' || c == '\t' || c == '\r' || c == '\n' || c == ' ' || c == ',' || c == ']' || c == '}') break;
        unsigned char u = static_cast<unsigned char>(c);
        if (u < 32 || u >= 127) {
            // On failure the position goes back to the value's first character, so the caller can
            // tell where it stood.
            p->pos = start;
            return JSON_ERROR_INVAL;
        }
    }
    json_token *t = alloc_token(p, tokens, capacity);
    if (!t) {
        p->pos = start;
        return JSON_ERROR_NOMEM;
    }
    fill(t, JSON_PRIMITIVE, (int)start, (int)p->pos);
    t->parent = p->toksuper;
    // Steps back onto the last character, because the loop in jsmn_parse moves on by one;
    // otherwise the delimiter, perhaps a closing bracket, would be skipped.
    p->pos--;
    return 0;
}

// Expects pos at the opening quote and leaves it at the closing one. Escapes are checked but not
// decoded, and the token covers the text without its quotes.
int parse_string(json_parser *p, const char *js, size_t len, json_token *tokens, unsigned capacity) {
    unsigned start = p->pos;
    p->pos++;
    for (; p->pos < len && js[p->pos] != '\0'; p->pos++) {
        char c = js[p->pos];
        if (c == '"') {
            json_token *t = alloc_token(p, tokens, capacity);
            if (!t) {
                p->pos = start;
                return JSON_ERROR_NOMEM;
            }
            fill(t, JSON_STRING, (int)start + 1, (int)p->pos);
            t->parent = p->toksuper;
            return 0;
        }
        if (p->strict_strings && static_cast<unsigned char>(c) < 0x20) {
            p->pos = start;
            return JSON_ERROR_INVAL;
        }
        // A backslash as the last character isn't looked past; the loop then ends and the string
        // is reported as incomplete.
        if (c == '\\' && p->pos + 1 < len) {
            p->pos++;
            switch (js[p->pos]) {
            case '"': case '/': case '\\': case 'b': case 'f': case 'r': case 'n': case 't':
                break;
            case 'u':
                p->pos++;
                // Text that ends before four digits isn't an error here: it falls out of the outer
                // loop as incomplete, while a wrong character is invalid.
                for (int i = 0; i < 4 && p->pos < len && js[p->pos] != '\0'; i++) {
                    if (!is_hex(js[p->pos])) {
                        p->pos = start;
                        return JSON_ERROR_INVAL;
                    }
                    p->pos++;
                }
                // The loop stopped one past the last digit, and the outer loop will step forward
                // again.
                p->pos--;
                break;
            default:
                p->pos = start;
                return JSON_ERROR_INVAL;
            }
        }
    }
    p->pos = start;
    return JSON_ERROR_PART;
}

// Walks from the newest token up the parent links to the nearest open object or array and closes
// it. In {"a":1} that goes from 1 to "a" to the object, whose end becomes 7.
int close_bracket(json_parser *p, json_token *tokens, char c) {
    int type = c == '}' ? JSON_OBJECT : JSON_ARRAY;
    if (p->toknext < 1) return JSON_ERROR_INVAL;
    json_token *t = &tokens[p->toknext - 1];
    // Parent links point backwards; the bound keeps a malformed parser state
    // (a token made its own parent) from walking for ever.
    for (unsigned steps = 0; steps <= p->toknext; steps++) {
        if (t->start != -1 && t->end == -1) {
            // The innermost open bracket must be of the same kind, so "[}" is refused.
            if (t->type != type) return JSON_ERROR_INVAL;
            t->end = (int)p->pos + 1;
            p->toksuper = t->parent;
            return 0;
        }
        if (t->parent == -1) {
            // The outermost value is already closed. Closing it set toksuper to -1, so the surplus
            // bracket in "{}}" is invalid.
            if (t->type != type || p->toksuper == -1) return JSON_ERROR_INVAL;
            return 0;
        }
        if (t->parent < 0 || (unsigned)t->parent >= p->toknext) return JSON_ERROR_INVAL;
        t = &tokens[t->parent];
    }
    return JSON_ERROR_INVAL;
}

}  // namespace

// Runs once over the text, with toksuper as the token that the next value belongs to. In {"a":1}
// the name's parent is the object and the value's parent is the name, which is what
// json_doc::member relies on.
int jsmn_parse(json_parser *p, const char *js, size_t len, json_token *tokens, unsigned capacity) {
    // Counts from the tokens already there, so the result covers the whole array if the parser is
    // continued.
    int count = (int)p->toknext;
    for (; p->pos < len && js[p->pos] != '\0'; p->pos++) {
        char c = js[p->pos];
        switch (c) {
        case '{':
        case '[': {
            json_token *t = alloc_token(p, tokens, capacity);
            if (!t) return JSON_ERROR_NOMEM;
            count++;
            if (p->toksuper != -1) {
                tokens[p->toksuper].size++;
                t->parent = p->toksuper;
            }
            t->type = c == '{' ? JSON_OBJECT : JSON_ARRAY;
            t->start = (int)p->pos;
            p->toksuper = (int)p->toknext - 1;
            break;
        }
        case '}':
        case ']': {
            int r = close_bracket(p, tokens, c);
            if (r < 0) return r;
            break;
        }
        case '"': {
            int r = parse_string(p, js, len, tokens, capacity);
            if (r < 0) return r;
            count++;
            if (p->toksuper != -1) tokens[p->toksuper].size++;
            break;
        }
        case '\t': case '\r': case '\n': case ' ':
            break;
        case ':':
            // The token just before the colon is the name, and it becomes the parent of the value
            // that follows.
            p->toksuper = (int)p->toknext - 1;
            break;
        case ',':
            // After a member's value, toksuper is still its name; the comma moves back to the
            // object so that the next name belongs there. Inside an array it already points at the
            // array.
            if (p->toksuper != -1 && tokens[p->toksuper].type != JSON_ARRAY &&
                tokens[p->toksuper].type != JSON_OBJECT)
                p->toksuper = tokens[p->toksuper].parent;
            break;
        default: {
            int r = parse_primitive(p, js, len, tokens, capacity);
            if (r < 0) return r;
            count++;
            if (p->toksuper != -1) tokens[p->toksuper].size++;
            break;
        }
        }
    }
    // Any bracket still open at the end makes the text incomplete.
    for (int i = (int)p->toknext - 1; i >= 0; i--)
        if (tokens[i].start != -1 && tokens[i].end == -1) return JSON_ERROR_PART;
    return count;
}

// The index must be that of a filled token; -1 from a lookup has to be handled first. A token
// without an end gives an empty slice.
std::string_view json_doc::raw(int i) const {
    const json_token &t = tok[i];
    if (t.start < 0 || t.end < t.start) return {};
    return std::string_view(text + t.start, (size_t)(t.end - t.start));
}

// Names are compared as raw text, so one written with escapes doesn't match its decoded form. The
// first match decides, even when a duplicate follows.
int json_doc::member(int parent, std::string_view name) const {
    if (parent < 0 || parent >= count) return -1;
    for (int i = parent + 1; i < count; i++) {
        if (tok[i].type == JSON_STRING && tok[i].parent == parent && raw(i) == name)
            return i + 1 < count && tok[i + 1].parent == i ? i + 1 : -1;
    }
    return -1;
}

// Deeper tokens are passed over because their parent differs. For an object the children are the
// names, not the values.
int json_doc::next_child(int parent, int after) const {
    if (parent < 0) return -1;
    for (int i = after + 1; i < count; i++)
        if (tok[i].parent == parent) return i;
    return -1;
}

bool json_doc::boolean(int i) const {
    std::string_view v = raw(i);
    return !v.empty() && (v[0] == '1' || v[0] == 't');
}

long long json_doc::integer(int i, bool *whole) const {
    char buf[16];
    set_field(buf, raw(i));
    char *end = buf;
    long long v = strtoll(buf, &end, 10);  // long is 32 bits on Windows
    // Stays false when characters follow the number, as in "12x" or "1.5", and when the text is
    // longer than the buffer holds.
    if (whole) *whole = (size_t)(end - buf) == raw(i).size();
    return v;
}

// For "{} x" the value ends at 2 and the result is 3. An unfinished value gives length, and a NUL
// counts as the end of the text.
size_t json_text_after(const char *text, size_t length, const json_token &top) {
    size_t at = top.end < 0 ? length : std::min(length, (size_t)top.end);
    while (at < length && text[at] != '\0' &&
           (text[at] == ' ' || text[at] == '\t' || text[at] == '\r' || text[at] == '\n'))
        ++at;
    return at < length && text[at] != '\0' ? at : length;
}
