// SPDX-License-Identifier: Apache-2.0
// The ACME accounts under the storage root, apart from the certificates:
// one per CA directory URL and contact, shared by every lineage,
// <root>/accounts/<ca-host>/<hash>/account.key.
#pragma once
#include <string>
#include <vector>

namespace cli {

// The CA's host (and port) from its directory URL, as a folder name.
std::string ca_host_folder(const std::string &directory);
// The account's folder: every file of the account (its key, its URL) is
// named from this one path.
std::string account_folder(const std::string &root, const std::string &directory, const std::string &email);
std::string account_key_file(const std::string &account_folder);

struct AccountSetup {
    std::string key_path;              // what the library is given
    std::vector<std::string> created;  // folders this run made, outermost first
    bool key_existed = false;          // key_path held a key before the run
    std::string note;                  // what was done, for the run's steps ("" when nothing)
};

// Makes the account's private folders and, when the account has no key yet
// and the lineage folder holds a usable one from before accounts were
// shared, adopts it (copied atomically; links are not followed). A lineage
// key that cannot be adopted (say, protected by a password) stays in use
// where it is, as before. False with *why when a folder cannot be made.
bool prepare_account(const std::string &root, const std::string &directory, const std::string &email,
                     const std::string &lineage_folder, AccountSetup *out, std::string *why);

// After a run that never used the account: removes the key it made and the
// folders it created, innermost first; anything else found in them stays.
void discard_unused_account(const AccountSetup &setup);

}  // namespace cli
