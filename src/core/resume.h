// SPDX-License-Identifier: Apache-2.0
// Taking up an order across runs: the certificate key a host keeps before the
// CA is asked, and the mark a signal watcher reads while the set is stored.
#pragma once
#include <atomic>

// The order's certificate key into g_cert_key and its PEM into g_key_pem: a
// fresh key of the type asked for, or with reuse_key the stored one; 0, or
// -1 with g_err set.
int make_certificate_key();

// Whether the key in g_cert_key was prepared for the current order, so that
// acme_finalize signs its CSR with it instead of a new one.
bool certificate_key_prepared();

// Marks the stored files as being written while it lives.
class StoringMark {
public:
    StoringMark();
    ~StoringMark();
    StoringMark(const StoringMark &) = delete;
    StoringMark &operator=(const StoringMark &) = delete;
};
