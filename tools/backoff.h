// SPDX-License-Identifier: Apache-2.0
// A lineage's back-off between failed renewals, kept in its folder as
// renew-state.json, so that a CA that refuses a certificate is not asked
// again at every pass and a lineage that keeps failing stops asking at all.
#pragma once
#include <string>

namespace cli {

inline constexpr const char *kRenewStateFile = "renew-state.json";

struct RenewState {
    int failures = 0;           // consecutive failures
    long long next_attempt = 0; // no attempt before (Unix seconds; 0: any time)
    bool paused = false;        // no attempt until --force or new settings
    std::string last_result;    // failed, renewed, not-due
    std::string last_error, last_error_kind;
    long long last_run = 0;
    std::string settings;       // digest of the lineage.json the last attempt ran with
};

// The state stored in dir; a missing or unreadable file is a fresh state,
// and *problem (when given) names an unreadable one.
RenewState load_renew_state(const std::string &dir, std::string *problem = nullptr);
bool save_renew_state(const std::string &dir, const RenewState &state, std::string *why);

// The wait after the n-th failure in a row: 1 min, 10 min, 100 min, then a day.
long long backoff_seconds(int failures);
// The CA's Retry-After is honoured up to this long; a larger value is taken as this.
inline constexpr long long kMaxRetryAfter = 30LL * 86400;

// A failed attempt: the next one after the back-off, or after the CA's
// Retry-After (seconds, 0: none) when that is longer; paused once
// max_failures are reached.
void note_failure(RenewState *state, long long now, long long retry_after, int max_failures, const std::string &kind,
                  const std::string &error);
// An attempt that ended well (result: renewed or not-due): the count starts over.
void note_success(RenewState *state, long long now, const std::string &result);

}  // namespace cli
