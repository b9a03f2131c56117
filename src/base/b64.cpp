// SPDX-License-Identifier: Apache-2.0
#include "lumivane_acme.h"

namespace {
constexpr char B64URL[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
}

// Writes no '=' padding and checks no bound: out needs room for every character plus the NUL, so
// 32 bytes take 44 (ten groups of four, three for the rest, the NUL).
extern "C" size_t acme_b64url(const void *data, size_t len, char *out) {
    const unsigned char *in = static_cast<const unsigned char *>(data);
    size_t o = 0, i = 0;
    for (; i + 3 <= len; i += 3) {
        unsigned v = (unsigned)in[i] << 16 | (unsigned)in[i + 1] << 8 | in[i + 2];
        out[o++] = B64URL[(v >> 18) & 63];
        out[o++] = B64URL[(v >> 12) & 63];
        out[o++] = B64URL[(v >> 6) & 63];
        out[o++] = B64URL[v & 63];
    }
    // Leftover bits are padded with zeros on the right: a lone 0xFF gives 63 and 48, "_w".
    if (len - i == 1) {
        out[o++] = B64URL[in[i] >> 2];
        out[o++] = B64URL[(in[i] & 3) << 4];
    } else if (len - i == 2) {
        out[o++] = B64URL[in[i] >> 2];
        out[o++] = B64URL[((in[i] & 3) << 4) + (in[i + 1] >> 4)];
        out[o++] = B64URL[(in[i + 1] & 15) << 2];
    }
    out[o] = '\0';
    return o;
}
