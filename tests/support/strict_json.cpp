// SPDX-License-Identifier: Apache-2.0
#include "support/strict_json.h"

#include <nlohmann/json.hpp>
#include <set>

namespace testsupport {

namespace {

using Doc = nlohmann::ordered_json;

// Copies nlohmann's tree into JsonValue, calling itself for array items and member values. Doc is
// the ordered variant, so members keep the order of the text.
JsonValue convert(const Doc &d) {
    JsonValue v;
    switch (d.type()) {
    case Doc::value_t::null: v.kind = JsonValue::Null; break;
    case Doc::value_t::boolean:
        v.kind = JsonValue::Bool;
        v.text = d.get<bool>() ? "true" : "false";
        break;
    case Doc::value_t::string:
        v.kind = JsonValue::String;
        v.text = d.get<std::string>();
        break;
    case Doc::value_t::array:
        v.kind = JsonValue::Array;
        for (const Doc &item : d) v.items.push_back(convert(item));
        break;
    case Doc::value_t::object:
        v.kind = JsonValue::Object;
        for (const auto &m : d.items()) v.members.emplace_back(m.key(), convert(m.value()));
        break;
    // Signed, unsigned and floating values all land here; text is what dump() prints for the
    // parsed number.
    default:  // numbers
        v.kind = JsonValue::Number;
        v.text = d.dump();
        break;
    }
    return v;
}

}  // namespace

// The pointer refers into this value and lasts only while members is unchanged. Other kinds have
// no members and give nullptr.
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
    // nlohmann's parser keeps the last of two members of one name; a text
    // that holds two is refused here, as a reader could take either.
    std::vector<std::set<std::string>> open_objects;
    std::string duplicate;
    // Keeps one set of names per open object. In {"a":{"a":1},"a":2} the inner "a" goes into its
    // own set, dropped at the closing brace; the last "a" is already in the outer set and is
    // reported. Names are compared decoded, so an escaped spelling counts as the same.
    const Doc::parser_callback_t check = [&](int, Doc::parse_event_t event, Doc &parsed) {
        if (event == Doc::parse_event_t::object_start) open_objects.emplace_back();
        if (event == Doc::parse_event_t::object_end && !open_objects.empty()) open_objects.pop_back();
        if (event == Doc::parse_event_t::key && !open_objects.empty() &&
            !open_objects.back().insert(parsed.get<std::string>()).second && duplicate.empty())
            duplicate = parsed.get<std::string>();
        // True keeps the element; a duplicate is only noted, and parsing goes on.
        return true;
    };
    try {
        Doc d = Doc::parse(text, check);
        // Reached only when the syntax is valid, so a syntax error is reported ahead of a
        // duplicate.
        if (!duplicate.empty()) {
            if (why) *why = "member \"" + duplicate + "\" appears twice in one object";
            return std::nullopt;
        }
        return convert(d);
    } catch (const Doc::exception &e) {
        if (why) *why = e.what();
        return std::nullopt;
    }
}

}  // namespace testsupport
