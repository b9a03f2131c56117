// SPDX-License-Identifier: Apache-2.0
// The library's JSON texts as tests read them, through nlohmann's parser: it
// accepts only what RFC 8259 allows (no control characters in strings, only
// the defined escapes, valid UTF-8, no member twice in one object), so a test
// can tell whether a text the library produced really is JSON and read it
// back, members in document order.
#pragma once
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace testsupport {

struct JsonValue {
    enum Kind { Null, Bool, Number, String, Array, Object } kind = Null;
    std::string text;  // decoded string, or the number/literal as written
    std::vector<JsonValue> items;
    std::vector<std::pair<std::string, JsonValue>> members;  // in document order

    // The member `name` of an object, or nullptr.
    const JsonValue *get(const std::string &name) const;
    // Member names of an object, in order.
    std::vector<std::string> keys() const;
};

// The whole text as one JSON value, or nullopt with the reason in *why.
std::optional<JsonValue> parse_strict_json(const std::string &text, std::string *why = nullptr);

}  // namespace testsupport
