// SPDX-License-Identifier: Apache-2.0
// `lumivane-acme list` and `lumivane-acme delete NAME`: the lineages under
// the storage root, and removing one of them (never the shared account).
#pragma once
#include "options.h"

namespace cli {

int list_lineages(const Options &o);
int delete_lineage(const Options &o);

}  // namespace cli
