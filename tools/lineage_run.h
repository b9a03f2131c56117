// SPDX-License-Identifier: Apache-2.0
// A run of the command as its lineage sees it: the account it used, what it
// ended with, and what that leaves on disk (lineage.json, or nothing at all
// after a failed first run).
#pragma once
#include <string>

#include "accounts.h"
#include "lineage.h"
#include "options.h"

namespace cli {

struct RunOutcome {
    std::string result;         // as in --json: issued, still-valid, checked, failed...
    bool account_used = false;  // the CA was asked with the account (an order, a resumed one)
    AccountSetup account;
};

// The account key the library is given: the shared one, else (before the
// run prepared it) the storage folder's own.
std::string account_key_in_use(const std::string &storage, const AccountSetup &account);
bool account_key_present(const std::string &storage, const AccountSetup &account);

// The run's account (prepare_account). A --storage folder whose parent
// takes no account folder (a service confined to that folder) keeps its own
// account.key as before; *note then says why. False with *why when no
// account can be had.
bool prepare_run_account(const Options &o, AccountSetup *account, std::string *note, std::string *why);

// After the run: lineage.json written (or updated) when the run ended with a
// stored certificate; a folder this run made and filled with nothing worth
// keeping is removed, and so is an account no CA ever saw.
void settle_lineage(const Options &o, const Resolution &lineage, const RunOutcome &outcome);

}  // namespace cli
