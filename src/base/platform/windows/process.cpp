// SPDX-License-Identifier: Apache-2.0
#include "base/platform/process.h"

#include <windows.h>

namespace platform {

int process_id() { return (int)GetCurrentProcessId(); }

}  // namespace platform
