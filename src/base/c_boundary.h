// SPDX-License-Identifier: Apache-2.0
// The C boundary: no exception may cross the exported interface.
#pragma once
#include <exception>
#include <new>

#include "lumivane_acme.h"

// Runs the body of an exported function so that no exception crosses the C
// interface: an allocation failure becomes "oom" and the failure value.
template <typename R, typename F>
R guard_entry(R failure, F &&body) noexcept {
    try {
        return body();
    } catch (const std::bad_alloc &) {
        acme_set_error("oom");
    } catch (const std::exception &e) {
        acme_set_error("internal error: %s", e.what());
    }
    return failure;
}
