// SPDX-License-Identifier: Apache-2.0
#include "base/platform/clock.h"

namespace platform {

// Thin wrappers over the reentrant libc calls, which fill the caller's tm instead of a shared
// static one.
bool local_time(std::time_t t, std::tm *out) { return localtime_r(&t, out) != nullptr; }

bool utc_time(std::time_t t, std::tm *out) { return gmtime_r(&t, out) != nullptr; }

std::time_t from_utc(std::tm *utc) { return timegm(utc); }

}  // namespace platform
