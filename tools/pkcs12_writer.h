// SPDX-License-Identifier: Apache-2.0
// PKCS#12 (.pfx) files for hosts that do not read PEM (IIS, the Windows
// certificate store, Java key stores): the chain and its private key in one
// password-protected file.
#pragma once
#include <string>
#include <string_view>
#include <vector>

namespace pkcs12 {

// Rounds of PBKDF2 (encryption) and of the PKCS#12 key derivation (MAC).
inline constexpr int kIterations = 2048;

// Builds a PKCS#12 file from a PEM chain (leaf first) and the leaf's PEM
// private key (EC or RSA, unencrypted). The certificates and the key are each
// encrypted with AES-256-CBC under a PBKDF2-HMAC-SHA-256 key (PBES2), the whole
// is MAC'd with HMAC-SHA-256, and the leaf and key carry the same localKeyId
// and, when friendly_name is not empty, that name; this is what Windows Server
// 2019 and later, OpenSSL 3 and Java import. The password is UTF-8.
// Returns 0 with the DER file in *out, or -1 with the reason in *error.
int build(std::string_view chain_pem, std::string_view key_pem, std::string_view password,
          std::string_view friendly_name, std::vector<unsigned char> *out, std::string *error);

}  // namespace pkcs12
