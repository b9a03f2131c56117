// SPDX-License-Identifier: Apache-2.0
// The JSON tokenizer with its lookups, the two readers of the host's JSON,
// and the report writer's promise that any stored value comes out as a
// JSON string.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/json_writer.h"
#include "core/core.h"
#include "fuzz_support.h"

namespace {

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// The text between a JSON string's quotes, by RFC 8259: no control
// characters, no bare quote, only the defined escapes.
bool is_json_string_body(std::string_view s) {
    for (size_t i = 0; i < s.size(); ++i) {
        unsigned char c = (unsigned char)s[i];
        if (c < 0x20 || c == '"') return false;
        if (c != '\\') continue;
        if (++i >= s.size()) return false;
        if (s[i] == 'u') {
            for (int k = 1; k <= 4; ++k)
                if (i + k >= s.size() || !is_hex(s[i + k])) return false;
            i += 4;
        } else if (s[i] == '\0' || !strchr("\"\\/bfnrt", s[i])) {
            return false;
        }
    }
    return true;
}

// Every filled token lies inside the text read, is of a known type, hangs
// from an earlier token, and its size counts exactly the tokens hanging from it.
void check_tokens(const json_token *tok, int n, size_t len) {
    std::vector<int> children(n, 0);
    for (int i = 0; i < n; ++i) {
        const json_token &t = tok[i];
        FUZZ_CHECK(t.type == JSON_OBJECT || t.type == JSON_ARRAY || t.type == JSON_STRING || t.type == JSON_PRIMITIVE);
        FUZZ_CHECK(t.start >= 0 && (size_t)t.start <= len);
        FUZZ_CHECK(t.end >= t.start && (size_t)t.end <= len);
        FUZZ_CHECK(t.parent >= -1 && t.parent < i);
        if (t.parent >= 0) children[t.parent]++;
    }
    for (int i = 0; i < n; ++i) FUZZ_CHECK(tok[i].size == children[i]);
}

void lookups(const json_doc &doc) {
    static const char *const kNames[] = {"domains",    "directory_url", "listen_port", "status",  "challenges",
                                         "identifier", "authorizations", "finalize",   "certificate", "type"};
    for (const char *name : kNames) {
        int v = doc.top(name);
        FUZZ_CHECK(v == -1 || (v > 1 && v < doc.count));
    }
    for (int i = 0; i < doc.count; ++i) {
        // Children come after their parent; each member name finds its value after it, or none.
        if (doc.type(i) == JSON_OBJECT || doc.type(i) == JSON_ARRAY) {
            for (int e = doc.next_child(i, i); e >= 0; e = doc.next_child(i, e)) {
                FUZZ_CHECK(e > i && e < doc.count && doc.tok[e].parent == i);
                if (doc.type(i) == JSON_OBJECT && doc.type(e) == JSON_STRING) {
                    int v = doc.member(i, doc.raw(e));
                    FUZZ_CHECK(v == -1 || (v > i + 1 && v < doc.count));
                }
            }
        }
        char small[16], field[256];
        doc.copy(i, small);
        doc.copy(i, field);
        FUZZ_CHECK(strlen(field) == std::min<size_t>(doc.raw(i).size(), sizeof field - 1));
        (void)doc.boolean(i);
        bool whole = false;
        (void)doc.integer(i, &whole);
    }
}

void check_writer(std::string_view value) {
    std::vector<char> out(value.size() * 2 + 8);
    JsonWriter raw(out.data(), out.size());
    raw.raw_string(value);
    FUZZ_CHECK(is_json_string_body(out.data()));
    // A value that already reads back as a string goes in unchanged.
    if (is_json_string_body(value)) FUZZ_CHECK(value == out.data());
    for (size_t max : {(size_t)0, (size_t)1, (size_t)7, value.size()}) {
        JsonWriter cut(out.data(), out.size());
        cut.escaped(value, max);
        FUZZ_CHECK(is_json_string_body(out.data()));
        FUZZ_CHECK(strlen(out.data()) <= max + 1);
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    quiet_log();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const std::string text(reinterpret_cast<const char *>(data), size);  // terminated, as callers pass it
    const size_t read_len = strlen(text.c_str());                         // the tokenizer stops at a NUL
    for (unsigned capacity : {64u, 512u}) {
        std::vector<json_token> tok(capacity);
        json_parser p{0, 0, -1};
        int n = jsmn_parse(&p, text.c_str(), text.size(), tok.data(), capacity);
        FUZZ_CHECK(n >= JSON_ERROR_PART && n <= (int)capacity);
        if (n <= 0) continue;
        check_tokens(tok.data(), n, read_len);
        lookups(json_doc{text.c_str(), tok.data(), n});
        // The strict reading of strings takes a subset of the texts, token for
        // token the same, and none of its strings holds a raw control character.
        std::vector<json_token> strict(capacity);
        json_parser sp{0, 0, -1, true};
        int sn = jsmn_parse(&sp, text.c_str(), text.size(), strict.data(), capacity);
        FUZZ_CHECK(sn == n || sn == JSON_ERROR_INVAL);
        for (int i = 0; i < sn; ++i) {
            FUZZ_CHECK(strict[i].start == tok[i].start && strict[i].end == tok[i].end && strict[i].type == tok[i].type);
            if (strict[i].type == JSON_STRING)
                for (int k = strict[i].start; k < strict[i].end; ++k) FUZZ_CHECK((unsigned char)text[k] >= 0x20);
        }
        FUZZ_CHECK(json_text_after(text.c_str(), text.size(), tok[0]) <= text.size());
    }

    // The host's JSON, as acme_init and acme_order read it.
    memset(&g, 0, sizeof g);
    if (read_config(text.c_str()) == 0) {
        FUZZ_CHECK(g.directory_url[0] || strstr(text.c_str(), "directory_url"));
        FUZZ_CHECK(g.listen_port >= 1 && g.listen_port <= 65535);
        // Every text member came from a string: sound JSON string text, written back as it is.
        for (const char *field : {g.directory_url, g.email, g.storage_dir, g.listen_addr, g.webroot, g.eab_kid,
                                  g.preferred_chain})
            for (const char *c = field; *c; ++c) FUZZ_CHECK((unsigned char)*c >= 0x20);
        FUZZ_CHECK(g.eab_hash_bits == 0 ? g.eab_mac_key_len == 0
                                        : g.eab_mac_key_len >= 16 && g.eab_mac_key_len <= sizeof g.eab_mac_key);
    }
    if (read_domains(text.c_str()) == 0) {
        FUZZ_CHECK(g.domain_count >= 1 && g.domain_count <= ACME_MAX_NAMES);
        for (int i = 0; i < g.domain_count; ++i) FUZZ_CHECK(g.domains[i][0] && strlen(g.domains[i]) <= 253);
    }
    check_writer(text.c_str());
    return 0;
}
