// SPDX-License-Identifier: Apache-2.0
#include "base/platform/clock.h"

namespace platform {

// The CRT's localtime_s keeps its result in the caller's record, so threads
// never share one.
bool local_time(std::time_t t, std::tm *out) { return localtime_s(out, &t) == 0; }

bool utc_time(std::time_t t, std::tm *out) { return gmtime_s(out, &t) == 0; }

std::time_t from_utc(std::tm *utc) { return _mkgmtime(utc); }

}  // namespace platform
