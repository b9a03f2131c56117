// SPDX-License-Identifier: Apache-2.0
// Reading back what the library signed: base64url decoding, the flattened
// JWS of a request body, and independent ES256 and RS256 checks against a JWK.
#pragma once
#include <optional>
#include <string>
#include <string_view>

#include "support/strict_json.h"

namespace testsupport {

// Unpadded base64url to bytes; nullopt on any character outside the
// alphabet or an impossible length.
std::optional<std::string> b64url_decode(std::string_view text);

struct DecodedJws {
    std::string protected_b64, payload_b64, signature_b64;
    JsonValue header;       // the decoded protected header
    std::string payload;    // the decoded payload bytes
    std::string signature;  // the decoded signature bytes
};

// A flattened JWS request body; nullopt with the reason in *why.
std::optional<DecodedJws> decode_jws(const std::string &body, std::string *why = nullptr);

// Whether the signature is a valid ES256 (r||s) signature of
// "protected.payload" under the P-256 public key of the JWK text.
bool es256_verifies(const DecodedJws &jws, const std::string &jwk_json, std::string *why = nullptr);

// Whether the signature is a valid RS256 (RSASSA-PKCS1-v1_5 with SHA-256)
// signature of "protected.payload" under the RSA public key of the JWK text.
bool rs256_verifies(const DecodedJws &jws, const std::string &jwk_json, std::string *why = nullptr);

}  // namespace testsupport
