// SPDX-License-Identifier: Apache-2.0
// What a run leaves for the next one in the storage folder when it cannot
// finish: the order the CA was asked to issue (with the certificate key, so
// the certificate can still be fetched and used), and a deploy hook that has
// not succeeded yet. Both are written through the command's safe writer.
#pragma once
#include <string>
#include <vector>

namespace cli {

struct PendingOrder {
    std::string order_url;
    std::string directory;           // the CA the order belongs to
    std::vector<std::string> names;  // as the run ordered them
    std::string key_pem;             // the certificate key (the file is owner-only)
};

enum class Found { none, ok, unreadable };

std::string pending_order_path(const std::string &storage);
bool save_pending_order(const std::string &storage, const PendingOrder &p, std::string *why);
// *why names the problem of an unreadable record.
Found load_pending_order(const std::string &storage, PendingOrder *out, std::string *why);

std::string pending_deploy_path(const std::string &storage);
// Records that the stored set waits for the deploy hook `command`.
bool save_pending_deploy(const std::string &storage, const std::string &command, std::string *why);
// Whether a deploy waits; *command: the hook recorded then.
bool load_pending_deploy(const std::string &storage, std::string *command);

// Removes the temporaries the command's writer left beside its own files in
// the storage folder (a run killed while writing one): "<file>.tmp.<pid>".
// Only the run holding the folder's lock may call it.
std::vector<std::string> sweep_own_temporaries(const std::string &storage);

}  // namespace cli
