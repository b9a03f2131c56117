// SPDX-License-Identifier: Apache-2.0
// What a downloaded certificate chain must be before it is stored: a web
// server loads fullchain.pem and privkey.pem as a pair, so a chain that is
// cut, for another key or for other names is refused whole.
#pragma once
#include <mbedtls/pk.h>

#include <string>
#include <string_view>
#include <vector>

// "" when `chain` holds nothing but PEM certificate blocks (white space
// around them), each of which parses, the first one (the leaf) holds the
// public half of `key`, and the leaf's DNS names are `names` (in any order
// and letter case, none missing and none added). Otherwise what is wrong,
// in words for the administrator.
std::string chain_problem(std::string_view chain, const mbedtls_pk_context *key,
                          const std::vector<std::string_view> &names);
