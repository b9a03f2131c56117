// SPDX-License-Identifier: Apache-2.0
// Local time, safe to call from several threads.
#pragma once
#include <ctime>

namespace platform {

// The local time of t; false (and *out untouched) when it cannot be converted.
bool local_time(std::time_t t, std::tm *out);
// The same in UTC.
bool utc_time(std::time_t t, std::tm *out);
// The time a broken-down UTC time names (timegm); -1 when it cannot be had.
std::time_t from_utc(std::tm *utc);

}  // namespace platform
