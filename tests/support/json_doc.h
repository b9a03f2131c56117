// SPDX-License-Identifier: Apache-2.0
// JSON in tests, read with nlohmann's parser: it takes only what RFC 8259
// allows (no control characters in strings, only the defined escapes, valid
// UTF-8, nothing after the value), so a test can tell whether a text really
// is JSON and read it back. Members keep their document order.
#pragma once
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace testsupport {

using Json = nlohmann::ordered_json;

// The whole text as one JSON value, or nullopt with the parser's reason in *why.
inline std::optional<Json> parse_json_doc(const std::string &text, std::string *why = nullptr) {
    try {
        return Json::parse(text);
    } catch (const Json::parse_error &e) {
        if (why) *why = e.what();
        return std::nullopt;
    }
}

// A member as text: a string's value, anything else as JSON text, or
// "<absent NAME>" (also when `v` is no object).
inline std::string member_text(const Json &v, const std::string &name) {
    if (!v.is_object() || !v.contains(name)) return "<absent " + name + ">";
    const Json &m = v.at(name);
    return m.is_string() ? m.get<std::string>() : m.dump();
}

}  // namespace testsupport
