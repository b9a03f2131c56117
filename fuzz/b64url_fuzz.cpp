// SPDX-License-Identifier: Apache-2.0
// acme_b64url against a reference encoder and decoder written here, bit by
// bit, and the signed-request buffer that sizes its room from the length.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "base/text_buf.h"
#include "fuzz_support.h"

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// RFC 4648 section 5 without padding: the bits of the input, six at a time,
// the last group filled up with zero bits.
std::string reference_encode(const uint8_t *data, size_t size) {
    std::string out;
    size_t bits = size * 8;
    for (size_t at = 0; at < bits; at += 6) {
        unsigned v = 0;
        for (size_t b = at; b < at + 6; ++b) {
            unsigned bit = b < bits ? (data[b / 8] >> (7 - b % 8)) & 1 : 0;
            v = v << 1 | bit;
        }
        out += kAlphabet[v];
    }
    return out;
}

// The inverse; nullopt for a character outside the alphabet, an impossible
// length or leftover bits that are not zero (a non-canonical text).
std::optional<std::vector<uint8_t>> reference_decode(const std::string &text) {
    if (text.size() % 4 == 1) return std::nullopt;
    std::vector<uint8_t> out;
    unsigned acc = 0;
    int held = 0;
    for (char c : text) {
        const char *at = c ? strchr(kAlphabet, c) : nullptr;
        if (!at) return std::nullopt;
        acc = (acc << 6 | (unsigned)(at - kAlphabet)) & 0xFFF;
        held += 6;
        if (held >= 8) {
            held -= 8;
            out.push_back((uint8_t)(acc >> held));
        }
    }
    if (acc & ((1u << held) - 1)) return std::nullopt;
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    // Exactly the room the callers give it: 4 per full group, 2 or 3 for the rest, the terminator.
    size_t expected = size / 3 * 4 + (size % 3 == 0 ? 0 : size % 3 + 1);
    std::vector<char> out(expected + 1, '\x7f');
    size_t n = acme_b64url(data, size, out.data());
    FUZZ_CHECK(n == expected);
    FUZZ_CHECK(out[n] == '\0');
    std::string text(out.data(), n);
    FUZZ_CHECK(text == reference_encode(data, size));
    std::optional<std::vector<uint8_t>> back = reference_decode(text);
    FUZZ_CHECK(back && back->size() == size && (size == 0 || memcmp(back->data(), data, size) == 0));

    TextBuf buf;
    buf.append("head.").append_b64url(data, size);
    FUZZ_CHECK(buf.ok() && buf.view() == "head." + text);
    return 0;
}
