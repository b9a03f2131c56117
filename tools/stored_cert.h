// SPDX-License-Identifier: Apache-2.0
// What the stored certificate (fullchain.pem) says about itself.
#pragma once
#include <string>
#include <vector>

namespace cli {

struct StoredCert {
    bool present = false;        // the file exists
    std::string problem;         // non-empty: present but unreadable
    // Subject alternative names, sorted: host names in lower case,
    // IP addresses in their canonical text.
    std::vector<std::string> names;
    long long not_before = 0, not_after = 0;  // seconds since the epoch
    // The CA's identifier of this certificate for renewal information and
    // "replaces" (RFC 9773): base64url(authority key id) "." base64url(serial).
    std::string ari_id;
    bool key_matches = false;  // the key file holds this certificate's private key
};

// Reads the chain and checks the key file against its first certificate.
StoredCert read_stored_cert(const std::string &fullchain_path, const std::string &key_path);

// Seconds since the epoch of a UTC calendar time (no time zone database needed).
long long utc_seconds(int year, int mon, int day, int hour, int min, int sec);
// "2027-03-23 19:10:00 UTC"
std::string utc_text(long long t);
// RFC 3339 ("2025-01-02T04:00:00Z", fractions and offsets allowed); false when malformed.
bool parse_rfc3339(const std::string &text, long long *out);

}  // namespace cli
