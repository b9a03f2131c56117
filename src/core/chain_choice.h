// SPDX-License-Identifier: Apache-2.0
// A choice of chain: a CA may offer the same certificate under other roots
// (Link rel="alternate" on the certificate URL). The administrator names the
// root by the issuer common name of the chain's top certificate, as the
// root's subject is usually known by that name.
#pragma once
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"

// The member "preferred_chain" of the configuration into the client record
// (absent: empty, the CA's default chain); 0, or -1 with g_err set.
int read_chain_preference(const json_doc &doc);
// Says at INFO which chain is preferred, when one is.
void log_chain_preference();

// The issuer common name of the last certificate of a PEM chain (the one a
// root signed); empty when the chain does not parse or that issuer has none.
std::string top_issuer_cn(std::string_view chain);

// After the default chain was downloaded from g.certificate_url and found
// whole (`chain`, replaced by the choice): with a preferred chain set and
// the default not it, fetches the `alternates` (each URL checked as the
// CA's) and takes the first that is preferred and in which `problem` (the
// same leaf, key and names) finds nothing wrong. Any alternate that cannot be fetched or used is passed
// over with a WARN; without a match the default stays. Logs the choice.
void choose_chain(std::string *chain, const std::vector<std::string> &alternates,
                  std::string (*problem)(std::string_view chain));
