// SPDX-License-Identifier: Apache-2.0
// The account's URL, kept in account.url beside the account key: some CAs
// name it only when the account is made, and every later request needs it
// as its key id.
#pragma once
#include <string>

// The path of account.url: the folder of g.account_key_path.
std::string account_url_path();

// The URL kept for the account key in use at this CA (g.thumbprint and
// g.directory_url); empty when none is kept, the file is another key's or
// another CA's, or it is unreadable.
std::string stored_account_url();

// Keeps url for the account key in use (0600, replaced atomically, only
// when it changed). A file that cannot be written is only a WARN: the URL
// still serves this run.
void store_account_url(const char *url);
