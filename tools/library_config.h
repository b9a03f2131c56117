// SPDX-License-Identifier: Apache-2.0
// The library's configuration JSON for a run of the command: one place, so a
// run, a revocation and an account change give the library the same settings.
#pragma once
#include <string>

#include "json.h"
#include "options.h"

namespace cli {

// account_key_path: the account key the library is to use ("" = the one in
// the storage folder).
Json library_config(const Options &o, const std::string &account_key_path);

// The account key a lineage's subcommand (revoke, account) uses: the shared
// one of its CA and contact when it exists, else the storage folder's own
// (a folder from before accounts were shared).
std::string existing_account_key(const Options &o);

}  // namespace cli
