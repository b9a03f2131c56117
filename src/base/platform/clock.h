// Local time, safe to call from several threads.
#pragma once
#include <ctime>

namespace platform {

// The local time of t; false (and *out untouched) when it cannot be converted.
bool local_time(std::time_t t, std::tm *out);

}  // namespace platform
