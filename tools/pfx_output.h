// SPDX-License-Identifier: Apache-2.0
// The PKCS#12 copies of a newly stored certificate, for hosts that do not
// read PEM: one beside the PEM files and, for IIS's Centralized Certificate
// Store, one <name>.pfx per name in a folder of its own.
#pragma once
#include <string>
#include <vector>

namespace cli {

// The file beside fullchain.pem and privkey.pem.
inline constexpr const char *kPfxFile = "certificate.pfx";

struct PfxRequest {
    std::string storage;                 // holds fullchain.pem and privkey.pem
    std::vector<std::string> names;      // the certificate's names, first one first
    std::string ccs_dir;                 // empty: no Centralized Certificate Store copies
    std::string password;
};

// Builds the file from the stored fullchain.pem and privkey.pem and writes
// it to storage/certificate.pfx and, with ccs_dir, to ccs_dir/<name>.pfx for
// every name, each replaced at once and owner-only. *written lists the files
// in that order (also the ones written before a failure). False with *error
// naming the file or step that failed.
bool write_pfx_files(const PfxRequest &request, std::vector<std::string> *written, std::string *error);

}  // namespace cli
