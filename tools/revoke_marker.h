// SPDX-License-Identifier: Apache-2.0
// The mark a revocation leaves in the storage folder, so that the next run
// replaces the revoked certificate whatever its expiry says.
#pragma once
#include <string>

#include "renewal.h"

namespace cli {

// The marker file of a storage folder.
std::string revoked_marker_path(const std::string &storage);
// SHA-256 (hex) of the first certificate of a PEM chain; "" when there is none.
std::string certificate_fingerprint(const std::string &chain_pem);
// Records that the certificate of chain_pem was revoked for reason (its
// name), written at once; false with *why set.
bool mark_revoked(const std::string &storage, const std::string &chain_pem, const std::string &reason, long long when,
                  std::string *why);
// When the marker names the certificate stored now in storage/fullchain.pem:
// its reason name; "" otherwise (no marker, or one left from a certificate
// already replaced).
std::string stored_revocation(const std::string &storage);
// Turns a decision to keep the stored certificate into one to replace it
// when the certificate was revoked (--force stays what it is).
void note_revocation(const std::string &storage, Decision *d);

}  // namespace cli
