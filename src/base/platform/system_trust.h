// SPDX-License-Identifier: Apache-2.0
// The operating system's own store of trusted root certificates, as the
// certificate parser takes them.
#pragma once
#include <string>
#include <vector>

namespace platform {

struct SystemRoots {
    std::string source;            // how messages name the store
    std::string pem;               // certificates in PEM (a bundle file)
    std::vector<std::string> der;  // certificates in DER (a store read one by one)
};

// The largest bundle file read; a distribution's whole store is a few
// hundred kilobytes.
inline constexpr size_t kMaxTrustBundle = size_t{8} << 20;

// Reads the store: on Linux the distribution's bundle file, on Windows the
// machine's ROOT store. 0, or -1 with the reason (naming the store) in *why.
int read_system_roots(SystemRoots *out, std::string *why);

}  // namespace platform
