// SPDX-License-Identifier: Apache-2.0
// A .pfx file as Windows reads it: PFXImportCertStore with the password,
// for tests that on Linux read the same file with the openssl command.
#pragma once
#include <string>
#include <vector>

namespace testsupport {

struct PfxReading {
    bool imported = false;
    unsigned long error = 0;                 // GetLastError() when not imported
    std::vector<std::string> certs;          // DER, as the store lists them
    std::vector<std::string> friendly_names; // UTF-8, of the certificates that have one
    std::vector<std::string> keyed;          // DER of the certificates paired with a key
};

PfxReading read_pfx(const std::string &bytes, const std::string &password);

}  // namespace testsupport
