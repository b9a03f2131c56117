// SPDX-License-Identifier: Apache-2.0
// The run log: one process-wide, timestamped text file plus console echo.
// The exported acme_log* functions are declared in the public header; this
// header offers the pieces other folders reuse.
#pragma once
#include <cstddef>
#include <string>
#include <string_view>

namespace runlog {
// Local time of now as "YYYY-MM-DD HH:MM:SS" into out (at least 20 bytes).
void timestamp(char *out, size_t size);
// Text from the network as it may be shown on one line of a log or terminal:
// line breaks, tabs and other control characters (C1 ones included) in a
// visible escaped form (\n, \r, \t, \x1b, \u009b), and bytes that are no
// UTF-8 as \xHH. Valid UTF-8 without control characters comes back as it was.
std::string visible(std::string_view text);
}
