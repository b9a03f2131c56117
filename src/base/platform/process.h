// SPDX-License-Identifier: Apache-2.0
// The running process (POSIX and Windows sides in posix/ and windows/, one
// of them built).
#pragma once

namespace platform {

int process_id();

}  // namespace platform
