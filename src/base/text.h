// SPDX-License-Identifier: Apache-2.0
// Bounded copies into fixed fields and owned heap texts, shared by every unit.
#pragma once
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string_view>

// Copies src into a fixed field of n bytes, cut to n - 1 characters.
template <size_t N>
inline void set_field(char (&dst)[N], std::string_view src) {
    size_t k = src.size() < N - 1 ? src.size() : N - 1;
    for (size_t i = 0; i < k; ++i) dst[i] = src[i];
    dst[k] = '\0';
}

struct FreeDeleter {
    void operator()(char *p) const { free(p); }
};
// A malloc'd text (a response body), released on every path.
using HeapText = std::unique_ptr<char, FreeDeleter>;

// A malloc'd, terminated copy of text; null when memory ran out.
inline HeapText copy_text(std::string_view text) {
    HeapText copy(static_cast<char *>(malloc(text.size() + 1)));
    if (copy) {
        if (!text.empty()) memcpy(copy.get(), text.data(), text.size());
        copy.get()[text.size()] = '\0';
    }
    return copy;
}
