// SPDX-License-Identifier: Apache-2.0
// JSON tokenizer in the jsmn design (parent links, non-strict) and the lookup
// rules every reader applies: no heap, no unescaping, values are raw slices.
#pragma once
#include <cstddef>
#include <string_view>

#include "base/text.h"

enum json_type { JSON_UNDEFINED = 0, JSON_OBJECT = 1, JSON_ARRAY = 2, JSON_STRING = 4, JSON_PRIMITIVE = 8 };

struct json_token {
    int type;
    int start;
    int end;
    int size;
    int parent;
};

struct json_parser {
    unsigned pos;
    unsigned toknext;
    int toksuper;
    // Refuse a raw control character inside a string, as JSON does: set for
    // the host's configuration, whose strings become paths and addresses. CA
    // replies are read as they come; their values are escaped where written out.
    bool strict_strings = false;
};

enum { JSON_ERROR_NOMEM = -1, JSON_ERROR_INVAL = -2, JSON_ERROR_PART = -3 };

// Tokenizes text[0..length) (stopping at a NUL) into tokens; returns the
// number of tokens filled, or -1 (too many), -2 (invalid), -3 (incomplete).
// On -2 for a string, parser->pos is at its opening quote and
// parser->toksuper at its member name, if it has one.
int jsmn_parse(json_parser *parser, const char *text, size_t length, json_token *tokens, unsigned capacity);

// Offset of the first character that is not a blank after the value `top`
// (token 0 of a tokenized text), or `length` when only blanks follow it. The
// tokenizer reads a second value after the first without complaint.
size_t json_text_after(const char *text, size_t length, const json_token &top);

// A tokenized text: the lookups never look past the `count` filled tokens.
struct json_doc {
    const char *text;
    const json_token *tok;
    int count;

    // Index of the value of the first member `name` whose parent is `parent`
    // (0 = the outermost object), or -1 when absent or when no value follows
    // the name (it is the last token, or the next token is not its child).
    int member(int parent, std::string_view name) const;
    int top(std::string_view name) const { return member(0, name); }
    // Index of the next element of array/object `parent` after index `after`
    // (pass `parent` itself for the first), or -1.
    int next_child(int parent, int after) const;
    std::string_view raw(int index) const;
    int type(int index) const { return tok[index].type; }
    // Raw text of token `index` into a field of n bytes; -1 index leaves it.
    template <size_t N>
    void copy(int index, char (&dst)[N]) const {
        if (index >= 0) set_field(dst, raw(index));
    }
    // First character 1 or t.
    bool boolean(int index) const;
    // Base-10 conversion of the first 15 characters (strtol rules). *whole,
    // when given, tells whether the conversion took the whole raw text.
    long long integer(int index, bool *whole = nullptr) const;
};
