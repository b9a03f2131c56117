// SPDX-License-Identifier: Apache-2.0
#include "revoke_marker.h"

#include <mbedtls/sha256.h>
#include <mbedtls/x509_crt.h>

#include <cstdio>

#include "mbedtls_owners.h"
#include "platform.h"

namespace cli {

namespace {

// The first line of the marker; a later release that writes more reads this one.
constexpr const char kMarkerHead[] = "lumivane-acme revoked 1";

std::string line(const std::string &text, size_t n) {
    size_t start = 0;
    for (size_t i = 0; i < n; i++) {
        start = text.find('\n', start);
        if (start == std::string::npos) return "";
        start++;
    }
    return text.substr(start, text.find('\n', start) - start);
}

}  // namespace

std::string revoked_marker_path(const std::string &storage) { return storage + "/.lumivane-acme.revoked"; }

std::string certificate_fingerprint(const std::string &chain_pem) {
    CrtOwner crt;
    // Mbed TLS wants the terminating NUL counted in the length of a PEM text, hence size() + 1. A
    // positive result means that some certificates of the chain failed to parse; that is accepted
    // as long as the first one has data.
    if (mbedtls_x509_crt_parse(&crt.v, reinterpret_cast<const unsigned char *>(chain_pem.c_str()),
                               chain_pem.size() + 1) < 0 ||
        crt.v.raw.len == 0)
        return "";
    unsigned char hash[32];
    // The hash covers the DER bytes, so other line breaks in the PEM text do not change it. The
    // final 0 selects SHA-256 rather than SHA-224.
    mbedtls_sha256(crt.v.raw.p, crt.v.raw.len, hash, 0);
    std::string hex;
    char two[3];
    for (unsigned char b : hash) {
        snprintf(two, sizeof two, "%02x", b);
        hex += two;
    }
    return hex;
}

bool mark_revoked(const std::string &storage, const std::string &chain_pem, const std::string &reason, long long when,
                  std::string *why) {
    const std::string fingerprint = certificate_fingerprint(chain_pem);
    // Checked before writing, so that a marker without a fingerprint, which could match no
    // certificate, is not left behind.
    if (fingerprint.empty()) {
        *why = "the stored certificate cannot be read";
        return false;
    }
    // stored_revocation() finds these lines by position: 0 the head, 1 the fingerprint, 2 the
    // reason. New fields belong after the time, or the existing ones shift.
    const std::string text =
        std::string(kMarkerHead) + "\n" + fingerprint + "\n" + reason + "\n" + std::to_string(when) + "\n";
    return platform::replace_file(revoked_marker_path(storage), text, why);
}

std::string stored_revocation(const std::string &storage) {
    std::string marker, chain, why;
    if (platform::read_file(revoked_marker_path(storage), &marker, &why, 4096) != platform::ReadResult::ok) return "";
    if (line(marker, 0) != kMarkerHead) return "";
    if (platform::read_file(storage + "/fullchain.pem", &chain, &why) != platform::ReadResult::ok) return "";
    const std::string fingerprint = certificate_fingerprint(chain);
    // This comparison retires old markers: once fullchain.pem holds another certificate the
    // fingerprints differ, and the marker has no effect even if it is still there.
    if (fingerprint.empty() || line(marker, 1) != fingerprint) return "";
    const std::string reason = line(marker, 2);
    // An empty result means "not revoked" to callers, so a marker with a blank reason line needs a
    // name here.
    return reason.empty() ? "unspecified" : reason;
}

void note_revocation(const std::string &storage, Decision *d) {
    // A forced run already replaces the certificate; returning early keeps "forced" as the rule
    // reported.
    if (d->rule == "forced") return;
    const std::string reason = stored_revocation(storage);
    if (reason.empty()) return;
    d->renew = true;
    d->rule = "revoked";
    d->reason = "the stored certificate was revoked (reason " + reason + ")";
}

}  // namespace cli
