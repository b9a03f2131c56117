// SPDX-License-Identifier: Apache-2.0
#include "support/tls_identity.h"

#include <mbedtls/ctr_drbg.h>
#include <mbedtls/entropy.h>
#include <mbedtls/pk.h>
#include <mbedtls/rsa.h>
#include <mbedtls/x509_crt.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <mutex>
#include <ctime>
#include <vector>

#include "base/platform/clock.h"

#include "support/mbedtls_owners.h"
#include "support/process.h"

namespace testsupport {

namespace {

// Builds self-signed TLS server certificates in memory and hands them out as PEM text with their
// private key. One function seeds a random generator, makes the key, fills in the certificate
// fields and writes both texts, stopping at the first step that fails. On top of it sit two caches
// that last for the process: one keeps a single P-256 identity, the other writes that identity's
// certificate to a file in a temporary directory. Each cache has its own mutex; the file cache
// calls the identity cache while holding its lock, and never the other way round.
std::string utc_stamp(time_t t) {
    struct tm tm;
    platform::utc_time(t, &tm);
    char buf[32];
    // Gives the 14 digits YYYYMMDDhhmmss that the validity setter takes; with the terminator they
    // need 15 of the 32 bytes.
    strftime(buf, sizeof buf, "%Y%m%d%H%M%S", &tm);
    return buf;
}

}  // namespace

// A self-signed server certificate for localhost and 127.0.0.1.
std::optional<TlsIdentity> make_localhost_identity(std::string *problem, KeyKind kind) {
    RngOwner rng;
    const char pers[] = "tls-identity";
    if (mbedtls_ctr_drbg_seed(&rng.drbg, mbedtls_entropy_func, &rng.entropy,
                              reinterpret_cast<const unsigned char *>(pers), sizeof pers - 1) != 0) {
        *problem = "drbg seed failed";
        return std::nullopt;
    }
    PkOwner key;
    const bool rsa = kind == KeyKind::rsa2048;
    if (mbedtls_pk_setup(&key.v, mbedtls_pk_info_from_type(rsa ? MBEDTLS_PK_RSA : MBEDTLS_PK_ECKEY)) != 0 ||
        (rsa ? mbedtls_rsa_gen_key(mbedtls_pk_rsa(key.v), mbedtls_ctr_drbg_random, &rng.drbg, 2048, 65537)
             : mbedtls_ecp_gen_key(kind == KeyKind::p384 ? MBEDTLS_ECP_DP_SECP384R1 : MBEDTLS_ECP_DP_SECP256R1,
                                   mbedtls_pk_ec(key.v), mbedtls_ctr_drbg_random, &rng.drbg)) != 0) {
        *problem = "key generation failed";
        return std::nullopt;
    }

    CrtWriterOwner w;
    mbedtls_x509write_crt_set_version(&w.v, MBEDTLS_X509_CRT_VERSION_3);
    mbedtls_x509write_crt_set_md_alg(&w.v, MBEDTLS_MD_SHA256);
    // Subject and issuer share one key, which makes the certificate self-signed. The writer keeps
    // pointers to it, so key is declared before w and outlives it.
    mbedtls_x509write_crt_set_subject_key(&w.v, &key.v);
    mbedtls_x509write_crt_set_issuer_key(&w.v, &key.v);
    unsigned char serial[8];
    mbedtls_ctr_drbg_random(&rng.drbg, serial, sizeof serial);
    // Clearing the top bit keeps the DER integer positive, and setting the lowest bit keeps the
    // first byte from being zero: 0x80 becomes 0x01, 0xff becomes 0x7f.
    serial[0] &= 0x7f;
    serial[0] |= 0x01;
    time_t now = time(nullptr);
    // Starting a day back lets a client whose clock runs up to a day behind accept the
    // certificate.
    std::string not_before = utc_stamp(now - 86400), not_after = utc_stamp(now + 365L * 86400);

    unsigned char loopback[4] = {127, 0, 0, 1};
    const char localhost[] = "localhost";
    mbedtls_x509_san_list ip{}, dns{};
    dns.node.type = MBEDTLS_X509_SAN_DNS_NAME;
    dns.node.san.unstructured_name.p = reinterpret_cast<unsigned char *>(const_cast<char *>(localhost));
    dns.node.san.unstructured_name.len = sizeof localhost - 1;
    // The list runs from the DNS name to the address and points into locals, which live until the
    // certificate is written.
    dns.next = &ip;
    ip.node.type = MBEDTLS_X509_SAN_IP_ADDRESS;
    ip.node.san.unstructured_name.p = loopback;
    ip.node.san.unstructured_name.len = sizeof loopback;
    ip.next = nullptr;

    if (mbedtls_x509write_crt_set_serial_raw(&w.v, serial, sizeof serial) != 0 ||
        mbedtls_x509write_crt_set_subject_name(&w.v, "CN=localhost") != 0 ||
        mbedtls_x509write_crt_set_issuer_name(&w.v, "CN=localhost") != 0 ||
        mbedtls_x509write_crt_set_validity(&w.v, not_before.c_str(), not_after.c_str()) != 0 ||
        mbedtls_x509write_crt_set_basic_constraints(&w.v, 0, -1) != 0 ||
        mbedtls_x509write_crt_set_subject_alternative_name(&w.v, &dns) != 0) {
        *problem = "certificate fields rejected";
        return std::nullopt;
    }
    std::vector<unsigned char> pem(8192);
    if (mbedtls_x509write_crt_pem(&w.v, pem.data(), pem.size(), mbedtls_ctr_drbg_random, &rng.drbg) != 0) {
        *problem = "certificate PEM write failed";
        return std::nullopt;
    }
    std::string cert_text(reinterpret_cast<const char *>(pem.data()));
    // The buffer is used again for the key, so the certificate text is cleared first.
    std::fill(pem.begin(), pem.end(), 0);
    if (mbedtls_pk_write_key_pem(&key.v, pem.data(), pem.size()) != 0) {
        *problem = "key PEM write failed";
        return std::nullopt;
    }
    std::string key_text(reinterpret_cast<const char *>(pem.data()));
    std::fill(pem.begin(), pem.end(), 0);
    return TlsIdentity{cert_text, key_text};
}

std::optional<TlsIdentity> shared_localhost_identity(std::string *problem) {
    static std::mutex mu;
    static std::optional<TlsIdentity> shared;
    std::lock_guard<std::mutex> lock(mu);
    // After a failure shared stays empty, so the next call tries again. Callers that arrive
    // meanwhile wait on the lock and then get the same identity.
    if (!shared) shared = make_localhost_identity(problem);
    return shared;
}

std::string shared_identity_bundle() {
    static std::mutex mu;
    static std::unique_ptr<TempDir> dir;  // removed with the process's end
    std::lock_guard<std::mutex> lock(mu);
    if (!dir) {
        std::string problem;
        std::optional<TlsIdentity> identity = shared_localhost_identity(&problem);
        dir = std::make_unique<TempDir>();
        // The temporary stream closes at the end of this statement, so the file is complete before
        // the lock is released and the path returned.
        std::ofstream(dir->file("test-ca.pem"), std::ios::binary | std::ios::trunc)
            << (identity ? identity->cert_pem : "");
    }
    return dir->file("test-ca.pem");
}

}  // namespace testsupport
