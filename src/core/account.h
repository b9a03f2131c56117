// SPDX-License-Identifier: Apache-2.0
// The account beyond registration: finding it without creating one, its key
// change and the settling of one an earlier process left half done.
#pragma once
#include <string>

// Asks the CA for the account of the key in g_acct_key without creating one
// (RFC 8555 section 7.3.1, onlyReturnExisting) into g.account_kid. 0, or -1
// with g_err set; *missing is true when the CA answered that it has no
// account for the key.
int find_account(bool *missing = nullptr);

// The account key file beside g.account_key_path that holds a new key while
// the CA has not confirmed it (".new"), or the old key while a change is under
// way (".old").
std::string account_key_beside(const char *suffix);

// acme_init, after the directory: when an earlier key change left a new key
// in account.key.new, asks the CA which key the account has and keeps that
// one as account.key. 0, or -1 with g_err set when the CA cannot tell (both
// files are then kept).
int settle_key_change();
