// SPDX-License-Identifier: Apache-2.0
// The tokenizer and the lookup rules every reader of JSON relies on.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "base/json.h"

namespace {

struct Parsed {
    std::string text;
    std::vector<json_token> tok;
    int result;
    json_doc doc() const { return json_doc{text.c_str(), tok.data(), result}; }
};

Parsed parse(const std::string &text, unsigned capacity = 64, bool strict_strings = false) {
    Parsed p{text, std::vector<json_token>(capacity), 0};
    json_parser parser{0, 0, -1, strict_strings};
    p.result = jsmn_parse(&parser, p.text.c_str(), p.text.size(), p.tok.data(), capacity);
    return p;
}

struct ResultCase {
    const char *text;
    int result;
};

}  // namespace

TEST(JsonTokenizer, ResultsAndErrors) {
    const ResultCase cases[] = {
        {"", 0},
        {"{\"a\":1}", 3},
        {"[1,2]", 3},
        {"{\"a\":tru}", 3},          // a bare word is a primitive in non-strict mode
        {"{\"a\":\"x", -3},          // string without its closing quote
        {"{\"a\":1]", -2},           // object closed with ]
        {"{", -3},                   // lone opening brace
        {"]", -2},                   // closing bracket with nothing open
        {"{\"a\":[1}", -2},          // wrong kind of closing bracket
        {"{\"a\":\"\\q\"}", -2},     // bad escape
        {"{\"a\":\"\\u12G4\"}", -2}, // bad hex digit in \u
        {"{\"a\":\"\\u00e9\"}", 3},
        {"{\"a\":x\x01y}", -2},      // control byte in a bare value
        {"{\"a\":\"x\x01y\"}", 3},   // the same byte inside a string is fine
        {"{\"a\":\"caf\xC3\xA9\"}", 3},
        {"{\"a\":1} trailing", 4},
        {"\"abc\\", -3},             // backslash as the last character
    };
    for (const ResultCase &c : cases) EXPECT_EQ(parse(c.text).result, c.result) << "text: " << c.text;
    // The text ends at the first NUL even when the length says more.
    EXPECT_EQ(parse(std::string("{\"a\":1}\0{", 9)).result, 3);
}

// JSON forbids raw control characters inside strings; a reader that asks for
// it refuses them, escaped ones and other bytes stay as they were.
TEST(JsonTokenizer, StrictStringsRefuseRawControlCharacters) {
    const struct {
        const char *text;
        int lenient, strict;
    } cases[] = {
        {"{\"a\":\"x\ny\"}", 3, -2},
        {"{\"a\":\"x\ty\"}", 3, -2},
        {"{\"a\":\"x\x01y\"}", 3, -2},
        {"{\"a\":\"x\x1fy\"}", 3, -2},
        {"{\"a\nb\":1}", 3, -2},  // in a member name too
        {"{\"a\":\"x\\ny\\u0000\"}", 3, 3},
        {"{\"a\":\"x\x7fy caf\xC3\xA9\"}", 3, 3},
        {"{\"a\":\n\t\"x\"\r\n}", 3, 3},  // blanks between tokens are no part of a string
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(parse(c.text).result, c.lenient);
        EXPECT_EQ(parse(c.text, 64, true).result, c.strict);
    }
}

// Where the first value ends: the tokenizer reads a second one after it.
TEST(JsonTokenizer, TextAfterTheFirstValue) {
    const struct {
        std::string text;
        size_t after;  // npos: nothing but blanks
    } cases[] = {
        {"{\"a\":1}", std::string::npos},
        {"{\"a\":1} \r\n\t", std::string::npos},
        {std::string("{\"a\":1}\0x", 9), std::string::npos},  // the text ends at a NUL
        {"{\"a\":1} x", 8},
        {"{\"a\":1}{\"b\":2}", 7},
        {"{\"a\":1}\n,", 8},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        Parsed p = parse(c.text);
        ASSERT_GT(p.result, 0);
        size_t got = json_text_after(p.text.c_str(), p.text.size(), p.tok[0]);
        EXPECT_EQ(got, c.after == std::string::npos ? p.text.size() : c.after);
    }
}

TEST(JsonTokenizer, CapacityExceeded) {
    std::string text = "[";
    for (int i = 0; i < 64; i++) text += (i ? ",1" : "1");
    text += "]";  // 65 tokens
    EXPECT_EQ(parse(text, 64).result, -1);
    EXPECT_EQ(parse(text, 65).result, 65);
}

TEST(JsonTokenizer, TypesSizesParentsOffsets) {
    Parsed p = parse("{\"a\":1,\"b\":[true,\"x\\\"y\"],\"c\":{\"d\":null}}");
    ASSERT_EQ(p.result, 11);
    struct Expected {
        int type, size, parent;
        const char *raw;
    };
    const Expected want[] = {
        {JSON_OBJECT, 3, -1, nullptr}, {JSON_STRING, 1, 0, "a"},    {JSON_PRIMITIVE, 0, 1, "1"},
        {JSON_STRING, 1, 0, "b"},      {JSON_ARRAY, 2, 3, nullptr}, {JSON_PRIMITIVE, 0, 4, "true"},
        {JSON_STRING, 0, 4, "x\\\"y"}, {JSON_STRING, 1, 0, "c"},    {JSON_OBJECT, 1, 7, "{\"d\":null}"},
        {JSON_STRING, 1, 8, "d"},      {JSON_PRIMITIVE, 0, 9, "null"},
    };
    json_doc d = p.doc();
    for (int i = 0; i < 11; i++) {
        EXPECT_EQ(p.tok[i].type, want[i].type) << i;
        EXPECT_EQ(p.tok[i].size, want[i].size) << i;
        EXPECT_EQ(p.tok[i].parent, want[i].parent) << i;
        if (want[i].raw) {
            EXPECT_EQ(d.raw(i), want[i].raw) << i;
        }
    }
    EXPECT_EQ(p.tok[0].start, 0);
    EXPECT_EQ(p.tok[0].end, (int)p.text.size());
    EXPECT_EQ(p.text[p.tok[1].start - 1], '"');
    EXPECT_EQ(p.text[p.tok[1].end], '"');
}

TEST(JsonLookup, TopLevelMembersOnly) {
    Parsed p = parse("{\"x\":{\"domains\":[\"inner\"]},\"name\":\"domains\",\"domains\":[\"a\",2,{\"k\":1}],"
                     "\"domains\":[\"second\"]}");
    ASSERT_GT(p.result, 0);
    json_doc d = p.doc();
    int arr = d.top("domains");
    ASSERT_GE(arr, 0);
    EXPECT_EQ(d.type(arr), JSON_ARRAY);
    // Elements of any type, in order; the nested object's member is not an element.
    std::vector<std::string> elems;
    for (int i = d.next_child(arr, arr); i >= 0; i = d.next_child(arr, i)) elems.emplace_back(d.raw(i));
    EXPECT_EQ(elems, (std::vector<std::string>{"a", "2", "{\"k\":1}"}));
    EXPECT_EQ(d.top("Domains"), -1);  // case-sensitive
    EXPECT_EQ(d.top("k"), -1);        // nested member is not top-level
    int x = d.top("x");
    ASSERT_GE(x, 0);
    int inner = d.member(x, "domains");
    ASSERT_GE(inner, 0);
    EXPECT_EQ(d.raw(d.next_child(inner, inner)), "inner");
}

TEST(JsonLookup, NameAsLastTokenIsAbsent) {
    // Non-strict parsing accepts a member name without value; the lookup must not read past the tokens.
    Parsed p = parse("{\"a\":1,\"domains\"}");
    ASSERT_EQ(p.result, 4);
    json_doc d = p.doc();
    EXPECT_EQ(d.top("domains"), -1);
    EXPECT_EQ(d.raw(d.top("a")), "1");

    // Without its colon a name is followed by the next name, which is not its value.
    Parsed q = parse("{\"email\",\"directory_url\":\"x\"}");
    ASSERT_EQ(q.result, 4);
    json_doc e = q.doc();
    EXPECT_EQ(e.top("email"), -1);
    EXPECT_EQ(e.raw(e.top("directory_url")), "x");
}

TEST(JsonLookup, CopyCutsAndKeepsEscapes) {
    Parsed p = parse("{\"s\":\"a\\/b\",\"n\":12345,\"o\":{\"z\":1}}");
    json_doc d = p.doc();
    char small[4] = "zz";
    d.copy(d.top("s"), small);
    EXPECT_STREQ(small, "a\\/");
    char big[32];
    d.copy(d.top("o"), big);
    EXPECT_STREQ(big, "{\"z\":1}");
    char untouched[8] = "keep";
    d.copy(d.top("missing"), untouched);
    EXPECT_STREQ(untouched, "keep");
}

TEST(JsonLookup, BooleansAndIntegers) {
    Parsed p = parse("{\"t\":true,\"one\":1,\"st\":\"true\",\"s1\":\"1\",\"f\":false,\"z\":0,\"nl\":null,"
                     "\"yes\":\"yes\",\"e\":\"\",\"p\":\"8080\",\"q\":8080,\"x\":\"80x\",\"w\":\"abc\","
                     "\"neg\":\" -12\",\"long\":\"1234567890123456789\"}");
    ASSERT_GT(p.result, 0);
    json_doc d = p.doc();
    for (const char *name : {"t", "one", "st", "s1"}) EXPECT_TRUE(d.boolean(d.top(name))) << name;
    for (const char *name : {"f", "z", "nl", "yes", "e"}) EXPECT_FALSE(d.boolean(d.top(name))) << name;
    EXPECT_EQ(d.integer(d.top("p")), 8080);
    EXPECT_EQ(d.integer(d.top("q")), 8080);
    EXPECT_EQ(d.integer(d.top("x")), 80);
    EXPECT_EQ(d.integer(d.top("w")), 0);
    EXPECT_EQ(d.integer(d.top("neg")), -12);
    EXPECT_EQ(d.integer(d.top("long")), 123456789012345);  // first 15 characters only
    // Whether the number took the whole text: "80x" and a cut number did not.
    for (const auto &[name, whole] : {std::pair{"p", true}, {"q", true}, {"neg", true}, {"x", false},
                                      {"w", false}, {"long", false}}) {
        bool got = !whole;
        d.integer(d.top(name), &got);
        EXPECT_EQ(got, whole) << name;
    }
}

// A caller that forgets to start the parser at the top (toksuper 0 instead of
// -1) makes the outer token its own parent; a stray bracket must not hang.
TEST(JsonTokenizer, MisinitialisedParserDoesNotHang) {
    std::string text = "{\"status\":\"invalid\"}}";
    json_token tok[16];
    json_parser parser{0, 0, 0};
    EXPECT_LT(jsmn_parse(&parser, text.c_str(), text.size(), tok, 16), 0);
}
