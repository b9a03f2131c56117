// SPDX-License-Identifier: Apache-2.0
#include "base/platform/process.h"

#include <unistd.h>

namespace platform {

int process_id() { return (int)getpid(); }

}  // namespace platform
