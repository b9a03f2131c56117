// SPDX-License-Identifier: Apache-2.0
// Whether this run must obtain a certificate, and which rule said so.
#pragma once
#include <optional>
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
    long long retry_after = -1;  // seconds the CA asked to wait before asking again; -1 not said
    bool cached = false;         // read from renewal-info.json: the CA was not asked this run
    long long next_check = 0;    // when the CA may be asked again (0: not recorded)
};

// Asks the CA's directory for renewalInfo and that for the certificate.
RenewalWindow query_renewal_window(const std::string &directory_url, bool insecure, const std::string &ari_id);

// What the CA's renewal information said, kept in <storage>/renewal-info.json
// so that no run asks again before the CA's Retry-After has passed.
struct RenewalInfo {
    long long checked = 0, next_check = 0, window_start = 0, window_end = 0;
    std::string explanation_url, ari_id;
};
// When to ask again after asking at `checked`: the CA's Retry-After (-1: not
// given, 6 hours), kept within 60 seconds and 7 days.
long long next_check_after(long long checked, long long retry_after);
// nullopt when the file is missing, unreadable or holds no sound record.
std::optional<RenewalInfo> read_renewal_info(const std::string &storage);
bool write_renewal_info(const std::string &storage, const RenewalInfo &info, std::string *why);

// Seconds left at which a certificate is renewed without a word from the CA:
// --days when given, else a third of its lifetime (half below ten days).
long long renew_threshold(const Options &o, const StoredCert &cert);

struct Decision {
    bool renew = true;
    std::string rule;    // forced, no-certificate, unreadable, key-mismatch, names-changed, ca-changed, ari, days,
                         // lifetime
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
