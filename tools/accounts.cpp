// SPDX-License-Identifier: Apache-2.0
#include "accounts.h"

#include <mbedtls/ctr_drbg.h>
#include <mbedtls/entropy.h>
#include <mbedtls/pk.h>
#include <mbedtls/platform_util.h>
#include <mbedtls/sha256.h>

#include "lineage.h"
#include "mbedtls_owners.h"
#include "platform.h"

namespace cli {

namespace {

// Decides where the account key for a CA and contact lives under the storage root, and gets that
// place ready. The path is derived from the directory URL and the contact alone, so lineages with
// the same pair meet at one key. prepare_account() makes the missing folders, may copy in a
// lineage's older key, and records what it did in an AccountSetup. discard_unused_account() takes
// that record to undo an unused run; key_existed is the switch between them, since once it is set
// nothing is removed.
constexpr size_t kMaxKeyFile = 64 * 1024;

// Whether pem is an unencrypted EC or RSA (2048 bits or more) private key,
// the kinds the library takes as an account key: anything else is not copied to where every
// lineage would meet it.
bool usable_account_key(const std::string &pem) {
    RngOwner rng;
    PkOwner key;
    static const unsigned char pers[] = "lumivane-adopt";
    // Mbed TLS wants the length of PEM text to include the terminating zero, hence size() + 1. No
    // password is passed, so an encrypted key fails to parse and is refused.
    if (mbedtls_ctr_drbg_seed(&rng.drbg, mbedtls_entropy_func, &rng.entropy, pers, sizeof pers - 1) != 0 ||
        mbedtls_pk_parse_key(&key.v, reinterpret_cast<const unsigned char *>(pem.c_str()), pem.size() + 1, nullptr, 0,
                             mbedtls_ctr_drbg_random, &rng.drbg) != 0)
        return false;
    const mbedtls_pk_type_t type = mbedtls_pk_get_type(&key.v);
    return type == MBEDTLS_PK_ECKEY || (type == MBEDTLS_PK_RSA && mbedtls_pk_get_bitlen(&key.v) >= 2048);
}

// Goes by the entry's name without opening it, so a key file that cannot be read still counts as
// present.
bool exists(const std::string &folder, const std::string &name) {
    for (const std::string &n : platform::list_directory(folder))
        if (n == name) return true;
    return false;
}

}  // namespace

std::string ca_host_folder(const std::string &directory) {
    std::string rest = directory;
    if (size_t scheme = rest.find("://"); scheme != std::string::npos) rest = rest.substr(scheme + 3);
    rest = rest.substr(0, rest.find_first_of("/?#"));
    if (size_t at = rest.rfind('@'); at != std::string::npos) rest = rest.substr(at + 1);
    std::string out;
    for (char c : rest) {
        if (c >= 'A' && c <= 'Z') c = (char)(c - 'A' + 'a');
        const bool plain = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
        out += plain ? c : '_';
    }
    // Keeps the result from being empty, "." or "..", which would not name a folder of its own:
    // ".." becomes "_..".
    if (out.empty() || out[0] == '.') out = "_" + out;
    return out.substr(0, 100);
}

std::string account_folder(const std::string &root, const std::string &directory, const std::string &email) {
    // The newline keeps the two parts apart, so moving characters from one to the other changes
    // the hash input.
    const std::string id = directory + "\n" + email;
    unsigned char digest[32];
    mbedtls_sha256(reinterpret_cast<const unsigned char *>(id.data()), id.size(), digest, 0);
    static const char hex[] = "0123456789abcdef";
    std::string h;
    // The first 8 digest bytes give 16 hex digits; a byte 0xa3 adds "a3". Changing the input or
    // this length would send existing accounts to new folders.
    for (int i = 0; i < 8; i++) {
        h += hex[digest[i] >> 4];
        h += hex[digest[i] & 15];
    }
    return root + "/" + kAccountsFolder + "/" + ca_host_folder(directory) + "/" + h;
}

std::string account_key_file(const std::string &folder) { return folder + "/account.key"; }

bool prepare_account(const std::string &root, const std::string &directory, const std::string &email,
                     const std::string &lineage_folder, AccountSetup *out, std::string *why) {
    const std::string folder = account_folder(root, directory, email);
    out->key_path = account_key_file(folder);
    // Each level private, and known when this run made it.
    std::string path = root;
    const std::string below = folder.substr(root.size());
    // Stops at each "/" and at the end. With root "/srv" it visits "/srv", then the accounts
    // folder, the host folder and the hash folder.
    for (size_t i = 0; i <= below.size(); i++) {
        if (i < below.size() && below[i] != '/') continue;
        path = root + below.substr(0, i);
        // Folders that were already there are not recorded, so discard_unused_account() never
        // tries to remove them.
        if (platform::is_directory(path)) continue;
        std::string reason;
        if (!platform::make_directories(path, platform::Readers::owner, &reason)) {
            *why = "cannot create the account folder " + path + ": " + reason;
            return false;
        }
        out->created.push_back(path);
    }
    out->key_existed = exists(folder, "account.key");
    // A key already in the shared folder wins; the lineage's own is not looked at.
    if (out->key_existed) return true;
    std::string text, reason;
    const std::string old_key = lineage_folder + "/account.key";
    // Neither place has a key: key_path names a file that does not exist yet, and key_existed
    // stays false so that it can be discarded later.
    if (!exists(lineage_folder, "account.key")) return true;
    if (platform::read_file(old_key, &text, &reason, kMaxKeyFile) != platform::ReadResult::ok ||
        !usable_account_key(text)) {
        // The library says what is wrong with it, as before accounts were shared.
        mbedtls_platform_zeroize(text.data(), text.size());
        out->key_path = old_key;
        // key_path now names the lineage's own key, and this flag keeps discard_unused_account()
        // from deleting it.
        out->key_existed = true;
        return true;
    }
    const bool copied = platform::write_private_file(out->key_path, text, platform::Readers::owner, &reason);
    mbedtls_platform_zeroize(text.data(), text.size());
    if (!copied) {
        *why = "cannot adopt " + old_key + " as the account of " + directory + ": " + reason;
        return false;
    }
    // An adopted key counts as existing, so it stays even when the run never uses the account.
    out->key_existed = true;
    out->note = "adopted " + old_key + " as the account of " + directory + " in " + folder;
    return true;
}

void discard_unused_account(const AccountSetup &setup) {
    if (setup.key_existed || setup.created.empty()) return;
    platform::remove_file(setup.key_path);
    // Innermost first, as a folder must be empty to go. Once one stays, its parents are not empty
    // either, so the loop stops.
    for (auto it = setup.created.rbegin(); it != setup.created.rend(); ++it)
        if (!platform::remove_directory(*it)) break;
}

}  // namespace cli
