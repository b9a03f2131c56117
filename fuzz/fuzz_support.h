// SPDX-License-Identifier: Apache-2.0
// What every fuzz target shares: a property check that stops the run, and a
// run log that formats every line (so its formatting is exercised) but
// writes none.
#pragma once
#include <cstdio>
#include <cstdlib>

#include "lumivane_acme.h"

// A broken property is a finding like a crash: the fuzzer keeps the input.
#define FUZZ_CHECK(cond)                                                            \
    do {                                                                            \
        if (!(cond)) {                                                              \
            fprintf(stderr, "fuzz property failed: %s (%s:%d)\n", #cond, __FILE__, __LINE__); \
            abort();                                                                \
        }                                                                           \
    } while (0)

// Every level formatted, nothing written: the log file is closed at once and
// the echo is off.
inline void quiet_log() {
    acme_log_open("/dev/null", 4, 0);
    acme_log_close();
}
