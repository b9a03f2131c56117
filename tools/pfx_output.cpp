// SPDX-License-Identifier: Apache-2.0
#include "pfx_output.h"

#include "host_name.h"
#include "pkcs12_writer.h"
#include "platform.h"

namespace cli {

namespace {

bool read_text(const std::string &path, std::string *out, std::string *error) {
    std::string why;
    if (platform::read_file(path, out, &why) == platform::ReadResult::ok) return true;
    *error = "cannot read " + path + " for the .pfx file";
    return false;
}

}  // namespace

bool write_pfx_files(const PfxRequest &r, std::vector<std::string> *written, std::string *error) {
    std::string chain, key;
    if (!read_text(r.storage + "/fullchain.pem", &chain, error) || !read_text(r.storage + "/privkey.pem", &key, error))
        return false;
    std::vector<unsigned char> der;
    std::string why;
    // The first name labels the certificate in the Windows store.
    if (pkcs12::build(chain, key, r.password, r.names.empty() ? "" : r.names[0], &der, &why) != 0) {
        *error = "cannot build the .pfx file: " + why;
        return false;
    }
    const std::string data(der.begin(), der.end());
    // The copy beside the PEM files is the storage folder's: owner-only like the key.
    std::vector<std::string> targets = {r.storage + "/" + kPfxFile};
    if (!r.ccs_dir.empty()) {
        // IIS reads this folder through the account the administrator granted
        // there, so what the command adds keeps the list it hands down.
        if (!platform::make_directories(r.ccs_dir, platform::Readers::folder)) {
            *error = "cannot create the --iis-ccs directory " + r.ccs_dir;
            return false;
        }
        // Names are checked host names (letters, digits, '-', '.') or addresses, safe as file names.
        for (const std::string &name : r.names) targets.push_back(r.ccs_dir + "/" + storage_folder_name(name) + ".pfx");
    }
    for (size_t i = 0; i < targets.size(); i++) {
        const platform::Readers readers = i == 0 ? platform::Readers::owner : platform::Readers::folder;
        if (!platform::write_private_file(targets[i], data, readers, error)) return false;
        written->push_back(targets[i]);
    }
    return true;
}

}  // namespace cli
