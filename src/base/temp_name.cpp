// SPDX-License-Identifier: Apache-2.0
// The safe writer's temporary names, the same on every platform.
#include "base/safe_file.h"

namespace files {

bool is_temp_of(std::string_view name, std::string_view base) {
    constexpr std::string_view kTag = ".tmp.";
    if (name.size() != base.size() + kTag.size() + kTempSuffixLen) return false;
    if (name.substr(0, base.size()) != base || name.substr(base.size(), kTag.size()) != kTag) return false;
    for (char c : name.substr(base.size() + kTag.size()))
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) return false;
    return true;
}

}  // namespace files
