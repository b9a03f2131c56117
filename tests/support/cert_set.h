// SPDX-License-Identifier: Apache-2.0
// The six stored certificate files as a test sees them: real sets to store
// and a reading of which set a directory holds.
#pragma once
#include <string>
#include <vector>

namespace testsupport {

// A real chain (a leaf and an issuer certificate) and the leaf's key, with
// the six files' expected contents.
struct CertSet {
    std::string chain, leaf, issuer, key;
    // name -> content, for the six stored files
    std::vector<std::pair<std::string, std::string>> files() const;
};

// A fresh set; empty texts when Mbed TLS refused a step.
CertSet make_cert_set();

// The six names, in the order they are stored.
const std::vector<std::string> &stored_names();

// "old" or "new" when the directory holds exactly that set, else a
// description of what differs (a mix, a missing file).
std::string which_set(const std::string &dir, const CertSet &old_set, const CertSet &new_set);

// "" when fullchain.pem, cert.pem and certificate.pem each hold a leaf whose
// public key matches privkey.pem and private.key; else what does not match.
std::string pair_problem(const std::string &dir);

// Writes the six files of a set directly, as an earlier run would have.
void write_set(const std::string &dir, const CertSet &set);

}  // namespace testsupport
