// SPDX-License-Identifier: Apache-2.0
// lumivane-acme revoke: revokes the stored certificate and marks the stored
// set, so that the next run replaces it.
#pragma once

namespace cli {

// The RFC 5280 reason code of a name ("keyCompromise"), or -1.
int revocation_reason_code(const char *name);
// "unspecified, keyCompromise, ..." for messages.
const char *revocation_reason_names();

// argv holds the arguments after the word "revoke". Returns the exit status.
int revoke_command(int argc, char **argv);

}  // namespace cli
