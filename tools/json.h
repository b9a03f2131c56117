// A small JSON reader and writer for the command: the library's reports,
// the CA's directory and renewal information, and the --json output.
#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace cli {

struct Json {
    enum Type { Null, Bool, Number, String, Array, Object } type = Null;
    std::string text;  // a string's decoded text, or the literal of a number or boolean
    std::vector<Json> items;
    std::vector<std::pair<std::string, Json>> members;

    const Json *get(std::string_view name) const;
    std::string string_or(std::string_view name, std::string fallback = "") const;

    static Json string(std::string s) { return Json{String, std::move(s), {}, {}}; }
    static Json number(long long n) { return Json{Number, std::to_string(n), {}, {}}; }
    static Json boolean(bool b) { return Json{Bool, b ? "true" : "false", {}, {}}; }
    static Json array() { return Json{Array, "", {}, {}}; }
    static Json object() { return Json{Object, "", {}, {}}; }
    // Sets a member, replacing one of the same name in place.
    Json &set(const std::string &name, Json value);
};

// Parses one JSON value (the whole text, bounded depth); nullopt when it is not JSON.
std::optional<Json> parse_json(std::string_view text);
// Compact text, members in their order, strings escaped.
std::string to_text(const Json &value);
// A string as a JSON string literal.
std::string quote(std::string_view s);

}  // namespace cli
