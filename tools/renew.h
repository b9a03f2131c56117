// SPDX-License-Identifier: Apache-2.0
// `lumivane-acme renew`: one pass over every lineage under the storage root,
// each due one renewed by a child process of its own (the library holds one
// client per process), at most --jobs at once, with back-off between failures.
#pragma once
#include <string>
#include <vector>

#include "backoff.h"
#include "options.h"

namespace cli {

struct RenewOptions {
    std::string root = kStorageRoot;
    int jobs = 4;
    int max_failures = 20;
    bool force = false;  // past back-off and pause (not a new certificate for every lineage)
    bool json = false;
    int verbosity = 0;   // -1: errors only
    std::string failure_hook;
    bool help = false;
};

struct RenewParse {
    RenewOptions options;
    std::string error;  // a usage error naming the option
};

// The arguments after "renew".
RenewParse parse_renew_options(const std::vector<std::string> &args);
std::string renew_help_text();

// What renewal-info.json says of the CA's last answer.
struct RenewalHold {
    long long next_check = 0, window_start = 0;
};

// Why a lineage is left out of this pass without a process ("" when it
// runs): its back-off or pause (unless forced or its settings changed), or
// the CA's renewal information that holds and whose window has not begun.
std::string skip_reason(const RenewState &state, const std::string &settings, const RenewalHold &info, long long now,
                        bool force);

// Runs the pass; program is the command to run for each lineage (this
// program's own path). The exit status: 0 when no lineage failed, 1 when
// one did, 2 for a usage or storage-root problem.
int run_renew(const RenewOptions &o, const std::string &program);

}  // namespace cli
