// SPDX-License-Identifier: Apache-2.0
#include "backoff.h"

#include <algorithm>

#include "json.h"
#include "platform.h"

namespace cli {

namespace {

// Far beyond any real count or time, small enough for arithmetic on them.
constexpr long long kMaxFailures = 1000000;
constexpr long long kMaxTime = 1LL << 40;

// A member that is missing or not an integer counts as 0, and an integer is clamped to 0..hi: a
// stored failures of -3 loads as 0, and 5000000 as 1000000.
long long bounded(const Json &object, const char *name, long long hi) {
    const auto it = object.find(name);
    if (it == object.end() || !it->is_number_integer()) return 0;
    const long long v = it->get<long long>();
    return std::clamp(v, 0LL, hi);
}

}  // namespace

// A negative count also falls to the default and waits a day.
long long backoff_seconds(int failures) {
    switch (failures) {
    case 0: return 0;
    case 1: return 60;
    case 2: return 600;
    case 3: return 6000;
    default: return 86400;
    }
}

RenewState load_renew_state(const std::string &dir, std::string *problem) {
    RenewState s;
    const std::string path = dir + "/" + kRenewStateFile;
    if (!platform::path_exists(path)) return s;
    std::string text, why;
    const platform::ReadResult r = platform::read_file(path, &text, &why, 1u << 20);
    std::optional<Json> v;
    if (r == platform::ReadResult::ok) v = parse_json(text);
    if (!v || !v->is_object()) {
        if (problem)
            *problem = "cannot read " + path + ": " + (r == platform::ReadResult::ok ? "not a JSON object" : why);
        return s;
    }
    // The cast to int cannot lose anything, because bounded has already capped the value at
    // kMaxFailures.
    s.failures = (int)bounded(*v, "failures", kMaxFailures);
    s.next_attempt = bounded(*v, "next_attempt", kMaxTime);
    s.last_run = bounded(*v, "last_run", kMaxTime);
    const auto paused = v->find("paused");
    // The type is checked before get, so a paused member that is not a boolean reads as false
    // instead of failing the load.
    s.paused = paused != v->end() && paused->is_boolean() && paused->get<bool>();
    s.last_result = string_or(*v, "last_result");
    s.last_error = string_or(*v, "last_error");
    s.last_error_kind = string_or(*v, "last_error_kind");
    s.settings = string_or(*v, "settings");
    return s;
}

bool save_renew_state(const std::string &dir, const RenewState &s, std::string *why) {
    Json v = Json::object();
    v["failures"] = s.failures;
    v["next_attempt"] = s.next_attempt;
    v["paused"] = s.paused;
    v["last_result"] = s.last_result;
    v["last_error"] = s.last_error;
    v["last_error_kind"] = s.last_error_kind;
    v["last_run"] = s.last_run;
    v["settings"] = s.settings;
    return platform::write_private_file(dir + "/" + kRenewStateFile, to_text(v) + "\n", platform::Readers::owner,
                                        why);
}

void note_failure(RenewState *s, long long now, long long retry_after, int max_failures, const std::string &kind,
                  const std::string &error) {
    // The addition is done in long long and capped before the cast, so a count near the top of int
    // cannot overflow.
    s->failures = (int)std::min<long long>(s->failures + 1LL, kMaxFailures);
    // The longer wait wins. On the second failure the back-off is 600, so a Retry-After of 3600
    // gives 3600 and one of 30 gives 600. A negative Retry-After counts as 0.
    const long long wait = std::max(backoff_seconds(s->failures), std::clamp(retry_after, 0LL, kMaxRetryAfter));
    // now is clamped before wait is added, which keeps the sum far from overflow whatever the
    // clock says.
    s->next_attempt = std::clamp(now, 0LL, kMaxTime) + wait;
    // With max_failures at 3 the third failure in a row pauses the lineage; at 0 or below the
    // first one does. next_attempt is set either way, and settings is left to the caller.
    s->paused = s->failures >= max_failures;
    s->last_result = "failed";
    s->last_error = error;
    s->last_error_kind = kind;
    s->last_run = now;
}

void note_success(RenewState *s, long long now, const std::string &result) {
    s->failures = 0;
    s->next_attempt = 0;
    s->paused = false;
    s->last_result = result;
    s->last_error.clear();
    s->last_error_kind.clear();
    s->last_run = now;
}

}  // namespace cli
