// The run log: one process-wide, timestamped text file plus console echo.
// The exported acme_log* functions are declared in the public header; this
// header offers the pieces other folders reuse.
#pragma once
#include <cstddef>

namespace runlog {
// Local time of now as "YYYY-MM-DD HH:MM:SS" into out (at least 20 bytes).
void timestamp(char *out, size_t size);
}
