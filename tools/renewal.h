// SPDX-License-Identifier: Apache-2.0
// Whether this run must obtain a certificate, and which rule said so.
#pragma once
#include <string>

#include "options.h"
#include "stored_cert.h"

namespace cli {

// The CA's suggestion for one certificate (ACME Renewal Information, RFC 9773).
struct RenewalWindow {
    bool known = false;       // the CA answered with a window
    long long start = 0, end = 0;
    std::string explanation;  // the CA's explanationURL, when given
    std::string problem;      // why there is no window (no renewalInfo, query failed)
};

// Asks the CA's directory for renewalInfo and that for the certificate.
RenewalWindow query_renewal_window(const std::string &directory_url, bool insecure, const std::string &ari_id);

struct Decision {
    bool renew = true;
    std::string rule;    // forced, no-certificate, unreadable, key-mismatch, names-changed, ca-changed, ari, days
    std::string reason;  // one sentence for people
    std::string replaces;  // the stored certificate's identifier, when the CA knows it
    RenewalWindow window;
    long long chosen = 0;  // the moment picked inside the window
};

// Decides from the options, the stored certificate (and the directory URL it
// was obtained from, "" when unknown) and the current time.
Decision decide_renewal(const Options &o, const StoredCert &cert, const std::string &cert_directory, long long now);

// The directory URL a stored certificate came from, kept beside it so that a
// move from the staging CA to the real one is not taken for a renewal skip.
std::string read_cert_directory(const std::string &storage);
bool write_cert_directory(const std::string &storage, const std::string &directory_url);

}  // namespace cli
