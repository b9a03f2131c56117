#include "pfx_output.h"

#include <fstream>
#include <sstream>

#include "pkcs12_writer.h"
#include "platform.h"

namespace cli {

namespace {

bool read_text(const std::string &path, std::string *out, std::string *error) {
    std::ifstream f(path, std::ios::binary);
    std::ostringstream s;
    if (f) s << f.rdbuf();
    if (!f || f.bad()) {
        *error = "cannot read " + path + " for the .pfx file";
        return false;
    }
    *out = s.str();
    return true;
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
    std::vector<std::string> targets = {r.storage + "/" + kPfxFile};
    if (!r.ccs_dir.empty()) {
        if (!platform::make_directories(r.ccs_dir)) {
            *error = "cannot create the --iis-ccs directory " + r.ccs_dir;
            return false;
        }
        // Names are checked host names (letters, digits, '-', '.'), safe as file names.
        for (const std::string &name : r.names) targets.push_back(r.ccs_dir + "/" + name + ".pfx");
    }
    for (const std::string &target : targets) {
        if (!platform::write_private_file(target, data, error)) return false;
        written->push_back(target);
    }
    return true;
}

}  // namespace cli
