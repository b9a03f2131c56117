// SPDX-License-Identifier: Apache-2.0
#include "lineage_run.h"

#include <algorithm>
#include <cstdio>

#include "output.h"
#include "pending.h"
#include "platform.h"

namespace cli {

namespace {

// Settles which account a run uses and what the run leaves on disk. prepare_run_account picks the
// account, and settle_lineage later takes the result with that AccountSetup inside RunOutcome. A
// stored certificate leads to lineage.json being written; any other result may remove the folder
// and the account this run made. Resolution::existed protects a folder that was there before the
// run.
bool holds(const std::vector<std::string> &entries, const std::string &name) {
    return std::find(entries.begin(), entries.end(), name) != entries.end();
}

// The folder of a failed first run: nobody else could write into it (it was
// made private by this run), so all it holds is this run's. A certificate or
// a kept order is never thrown away.
void discard_new_folder(const std::string &folder) {
    const std::vector<std::string> entries = platform::list_directory(folder);
    if (holds(entries, "fullchain.pem") || holds(entries, kLineageFile) ||
        holds(entries, ".lumivane-acme.pending-order"))
        return;
    for (const std::string &e : entries) platform::remove_file(folder + "/" + e);
    platform::remove_directory(folder);
}

}  // namespace

std::string account_key_in_use(const std::string &storage, const AccountSetup &account) {
    return account.key_path.empty() ? storage + "/account.key" : account.key_path;
}

bool account_key_present(const std::string &storage, const AccountSetup &account) {
    const std::string key = account_key_in_use(storage, account);
    const size_t cut = key.rfind('/');
    return cut != std::string::npos && holds(platform::list_directory(key.substr(0, cut)), key.substr(cut + 1));
}

bool prepare_run_account(const Options &o, AccountSetup *account, std::string *note, std::string *why) {
    if (prepare_account(o.storage_root, o.directory, o.email, o.storage, account, why)) {
        *note = account->note;
        return true;
    }
    // Only a --storage given without --storage-root may fall back to the folder's own key; in
    // other cases the failure stands.
    if (!o.storage_given || o.storage_root_given) return false;
    // Newest first, so a folder inside another goes before the one holding it. The emptied
    // AccountSetup then makes account_key_in_use name the key in the storage folder.
    for (auto it = account->created.rbegin(); it != account->created.rend(); ++it) platform::remove_directory(*it);
    *account = AccountSetup{};
    *note = *why + "; the account key stays in " + o.storage + " (give --storage-root to share one)";
    return true;
}

void settle_lineage(const Options &o, const Resolution &lineage, const RunOutcome &outcome) {
    if (outcome.result == "issued" || outcome.result == "still-valid") {
        std::string why;
        if (!save_lineage(o.storage, lineage_of(o, platform::now_seconds()), &why))
            fprintf(stderr, "lumivane-acme: warning: %s; the next run without names cannot repeat this one\n",
                    visible(why).c_str());
        return;
    }
    // Results such as "checked" and "failed" come this far. The folder and the account are judged
    // apart: a kept folder does not keep an account the CA was not asked with.
    if (!lineage.existed) discard_new_folder(o.storage);
    if (!outcome.account_used) discard_unused_account(outcome.account);
}

}  // namespace cli
