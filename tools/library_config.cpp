// SPDX-License-Identifier: Apache-2.0
#include "library_config.h"

#include <algorithm>
#include <vector>

#include "accounts.h"
#include "platform.h"
#include "transport_options.h"

namespace cli {

// Turns a run's options into the settings JSON the library takes, and picks the account key file a
// lineage already has. Paths pass through platform::library_path on their way into the JSON. The
// webroot alone decides the mode: one set gives "webroot", an empty one "standalone". Optional
// texts such as key_type or eab_kid become members only when set, so an empty option adds no empty
// string.
Json library_config(const Options &o, const std::string &account_key_path) {
    Json c = Json::object();
    c["directory_url"] = o.directory;
    c["email"] = o.email;
    c["storage_dir"] = platform::library_path(o.storage);
    if (!account_key_path.empty()) c["account_key_path"] = platform::library_path(account_key_path);
    c["insecure"] = o.insecure;
    add_transport_members(o, &c);
    c["listen_port"] = o.listen_port;
    c["listen_addr"] = o.listen_addr;
    if (!o.webroot.empty()) c["webroot"] = platform::library_path(o.webroot);
    c["mode"] = o.webroot.empty() ? "standalone" : "webroot";
    c["skip_preflight"] = o.skip_preflight;
    if (!o.eab_kid.empty()) c["eab_kid"] = o.eab_kid;
    if (!o.eab_hmac_key.empty()) c["eab_hmac_key"] = o.eab_hmac_key;
    if (!o.eab_alg.empty()) c["eab_alg"] = o.eab_alg;
    if (!o.preferred_chain.empty()) c["preferred_chain"] = o.preferred_chain;
    if (!o.key_type.empty()) c["key_type"] = o.key_type;
    if (!o.account_key_type.empty()) c["account_key_type"] = o.account_key_type;
    if (o.reuse_key) c["reuse_key"] = true;
    return c;
}

std::string existing_account_key(const Options &o) {
    const std::string folder = account_folder(o.storage_root, o.directory, o.email);
    const std::vector<std::string> entries = platform::list_directory(folder);
    // Only the name in the folder's listing decides here; the key is not opened, so a damaged
    // shared key is still the one chosen.
    const bool shared = std::find(entries.begin(), entries.end(), "account.key") != entries.end();
    return shared ? account_key_file(folder) : o.storage + "/account.key";
}

}  // namespace cli
