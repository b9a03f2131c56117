// SPDX-License-Identifier: Apache-2.0
#include "json.h"

namespace cli {

namespace {
// Texts from the CA nest a few levels; a deeper one is not what we read.
constexpr int kMaxDepth = 32;
}  // namespace

std::optional<Json> parse_json(std::string_view text) {
    bool too_deep = false;
    const Json::parser_callback_t bound = [&too_deep](int depth, Json::parse_event_t event, Json &) {
        if ((event == Json::parse_event_t::object_start || event == Json::parse_event_t::array_start) &&
            depth >= kMaxDepth)
            too_deep = true;
        return !too_deep;
    };
    Json v = Json::parse(text.begin(), text.end(), bound, /*allow_exceptions=*/false);
    if (too_deep || v.is_discarded()) return std::nullopt;
    return v;
}

std::string to_text(const Json &value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

std::string string_or(const Json &object, const std::string &name, std::string fallback) {
    if (!object.is_object()) return fallback;
    const auto it = object.find(name);
    return it != object.end() && it->is_string() ? it->get<std::string>() : fallback;
}

}  // namespace cli
