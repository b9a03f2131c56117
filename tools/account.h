// SPDX-License-Identifier: Apache-2.0
// lumivane-acme account: shows the ACME account of a storage folder, changes
// its key (--rollover) or deactivates it (--deactivate).
#pragma once

namespace cli {

// argv holds the arguments after the word "account". Returns the exit status.
int account_command(int argc, char **argv);

}  // namespace cli
