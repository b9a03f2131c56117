// SPDX-License-Identifier: Apache-2.0
// External Account Binding (RFC 8555 section 7.3.4): a CA that knows its
// customers ties each new ACME account to an account of its own with a key
// id and an HMAC key it issued. The HMAC key is a secret: it is read, kept
// decoded in the client record and used for one MAC, and never logged,
// stored or shown.
#pragma once
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"

// The members "eab_kid", "eab_hmac_key" (base64url) and "eab_alg" ("HS256",
// the default, "HS384" or "HS512") of the configuration into the client
// record. Both of the first two or neither; 0, or -1 with g_err naming the
// member that is wrong and why.
int read_eab_config(const json_doc &doc);

// Says at INFO which key id and MAC the binding uses (never the key).
void log_eab_config();

// After the directory fetch: a CA whose directory says
// meta.externalAccountRequired cannot take a new account without the
// binding. 0 when it is configured, not required, or the account is already
// known (its URL kept beside the account key, core/account_url.h); -1 with
// g_err naming the options otherwise.
int check_eab_required();

// Unpadded base64url (RFC 4648 section 5) into bytes; false on a character
// outside the alphabet, padding, or an impossible length.
bool b64url_to_bytes(std::string_view text, std::vector<unsigned char> *out);

// The flattened JWS that binds the account key `jwk` (its JSON text) for a
// newAccount request to `url`: protected header {"alg","kid","url"}, the JWK
// as payload, the HMAC-SHA-`hash_bits` of both as signature. Empty when
// hash_bits is not 256, 384 or 512 or the MAC fails.
std::string eab_jws(int hash_bits, std::string_view kid, std::string_view url, std::string_view jwk,
                    const unsigned char *key, size_t key_len);

// The binding for the configured key to g.url_new_account, or empty when none
// is configured.
std::string eab_binding();

// Wipes the HMAC key from the client record: once the account exists it is
// not needed again in this process.
void eab_forget_key();
