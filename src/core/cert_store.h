// SPDX-License-Identifier: Apache-2.0
// The storage directory of the certificate files: checked before the CA is
// asked, tidied after an interrupted run, and written as one set.
#pragma once
#include <string_view>

// 0 when the storage directory takes new files and none of the six stored
// names stands in the way (a directory, a loop of links, a link into a
// directory that takes no files); -1 with g_err naming the path and the
// system's reason otherwise.
int storage_check(const char *dir);

// Completes a certificate set an interrupted run had begun to rename and
// removes the temporaries of an interrupted write; logs what it did.
void storage_recover(const char *dir);

// Stores fullchain.pem, cert.pem, chain.pem, privkey.pem, certificate.pem
// and private.key in the storage directory as one set: all are replaced or
// none is. On success logs each "saved %s" and records the chain and key
// paths; -1 with g_err "cannot write <path>: <reason>" otherwise.
int store_certificate_set(std::string_view chain, std::string_view key);
