// SPDX-License-Identifier: Apache-2.0
// The command's JSON (the library's reports, the CA's directory and renewal
// information, its own records and the --json output), through nlohmann's
// library with members kept in the order they are set.
#pragma once
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace cli {

using Json = nlohmann::ordered_json;

// Parses one JSON value (the whole text, bounded depth); nullopt when it is not JSON.
std::optional<Json> parse_json(std::string_view text);
// Compact text, members in their order; bytes that are not UTF-8 become
// U+FFFD, so a stray byte from the network cannot make the text unreadable.
std::string to_text(const Json &value);
// The string member `name` of an object, or fallback (absent, not a string, not an object).
std::string string_or(const Json &object, const std::string &name, std::string fallback = "");

}  // namespace cli
