// SPDX-License-Identifier: Apache-2.0
// Names of the temporary answer files, the same on every platform.
#include <random>

#include "base/platform/answer_folder.h"

namespace platform {

std::string answer_temp_name(const std::string &name) {
    static constexpr char kLetters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    constexpr size_t kLettersInName = 6;
    std::random_device rd;
    std::string s = name + ".tmp.";
    for (size_t i = 0; i < kLettersInName; ++i) s += kLetters[rd() % (sizeof kLetters - 1)];
    return s;
}

}  // namespace platform
