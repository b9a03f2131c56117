// SPDX-License-Identifier: Apache-2.0
// The certificate key of an order: a fresh key of the type asked for, or the
// stored one kept across renewals, so that what pins it (a TLSA record, a
// pinned public key) stays true.
#include <mbedtls/x509_csr.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "base/safe_file.h"
#include "core/core.h"
#include "core/crypto.h"
#include "core/keys.h"
#include "core/resume.h"

namespace {

// A stored key file is a few kilobytes; anything longer is no key of ours.
constexpr size_t kMaxStoredKey = 64 * 1024;
// What install_certificate_key's messages begin with; the path says it here.
constexpr const char *kInstallPrefix = "certificate key: ";

// Makes a key of the type asked for into g_cert_key and g_key_pem.
int make_fresh_key() {
    if (g_keys_inited) {
        mbedtls_pk_free(&g_cert_key);
        g_keys_inited = 0;
    }
    if (gen_key(&g_cert_key, static_cast<KeyType>(g.cert_key_type)) != 0) {
        mbedtls_pk_free(&g_cert_key);  // a half-built context holds nothing worth keeping
        return -1;
    }
    g_keys_inited = 1;
    SecretBuffer<4096> pem;
    if (mbedtls_pk_write_key_pem(&g_cert_key, pem.data, sizeof pem.data) != 0) {
        acme_set_error("cert key PEM write failed");
        return -1;
    }
    set_field(g_key_pem, reinterpret_cast<const char *>(pem.data));
    return 0;
}

// The stored certificate key into g_cert_key, read as the storage reads its
// files (trusted links only, a regular file of bounded size). No stored key
// yet makes a fresh one; a key that cannot be taken fails: a silently new key
// would break whatever pins the old one.
int reuse_stored_key() {
    char path[600];
    snprintf(path, sizeof path, "%s/%s", g.storage_dir, "privkey.pem");
    std::string text, why;
    if (files::read_stored(path, kMaxStoredKey, &text, &why) != 0) {
        if (errno == ENOENT) {
            acme_log(2, "finalize: no stored certificate key at %s yet \xE2\x80\x94 making a new %s key", path,
                     key_type_name(static_cast<KeyType>(g.cert_key_type)));
            return make_fresh_key();
        }
        acme_set_error("cannot reuse the certificate key %s: %s", path, why.c_str());
        return -1;
    }
    const int rc = install_certificate_key(text);
    mbedtls_platform_zeroize(text.data(), text.size());
    if (rc != 0) {
        std::string_view reason = g_err;
        if (reason.rfind(kInstallPrefix, 0) == 0) reason.remove_prefix(strlen(kInstallPrefix));
        const std::string why_not(reason);
        acme_set_error("cannot reuse the certificate key %s: %s", path, why_not.c_str());
        return -1;
    }
    KeyType held;
    key_type_of(&g_cert_key, &held);  // install_certificate_key took only known types
    const KeyType asked = static_cast<KeyType>(g.cert_key_type);
    if (g.cert_key_type_given && held != asked) {
        acme_set_error("cannot reuse the certificate key %s: it is an %s key, and %s was asked for", path,
                       key_type_name(held), key_type_name(asked));
        mbedtls_pk_free(&g_cert_key);
        g_keys_inited = 0;
        g_key_pem[0] = '\0';
        return -1;
    }
    acme_log(2, "finalize: reusing the stored %s certificate key %s", key_type_name(held), path);
    return 0;
}

}  // namespace

int make_certificate_key() { return g.reuse_key ? reuse_stored_key() : make_fresh_key(); }

mbedtls_md_type_t csr_digest(const mbedtls_pk_context *key) {
    KeyType type;
    // ECDSA signs with the hash of its curve's size (P-384 with SHA-384); RSA with SHA-256.
    return key_type_of(key, &type) && type == KeyType::ec384 ? MBEDTLS_MD_SHA384 : MBEDTLS_MD_SHA256;
}
