// SPDX-License-Identifier: Apache-2.0
#include "support/test_issuer.h"

#include <mbedtls/asn1.h>
#include <mbedtls/x509_crt.h>
#include <mbedtls/x509_csr.h>

#include <stdexcept>

#include "support/mbedtls_owners.h"

namespace testsupport {

namespace {

using CsrOwner = MbedOwner<mbedtls_x509_csr, mbedtls_x509_csr_init, mbedtls_x509_csr_free>;

// Expects an initialised, empty key and a seeded generator. It makes the issuer's own key and the
// stand-alone key that issue_for_csr() can certify.
bool fresh_p256(mbedtls_pk_context *key, mbedtls_ctr_drbg_context *drbg) {
    return mbedtls_pk_setup(key, mbedtls_pk_info_from_type(MBEDTLS_PK_ECKEY)) == 0 &&
           mbedtls_ecp_gen_key(MBEDTLS_ECP_DP_SECP256R1, mbedtls_pk_ec(*key), mbedtls_ctr_drbg_random, drbg) == 0;
}

}  // namespace

// Holds what all certificates of one issuer share: the random generator, the signing key, its own
// certificate and the serial counter. write() signs both the issuer's certificate and the leaves.
struct TestIssuer::Impl {
    RngOwner rng;
    PkOwner key;
    std::string cert;
    int serial = 0;

    // A certificate for `subject` signed by the issuer's key; "" on refusal.
    std::string write(mbedtls_pk_context *subject, const char *subject_name, const std::vector<std::string> &names,
                      bool is_ca) {
        CrtWriterOwner w;
        mbedtls_x509write_crt_set_version(w.get(), MBEDTLS_X509_CRT_VERSION_3);
        mbedtls_x509write_crt_set_md_alg(w.get(), MBEDTLS_MD_SHA256);
        mbedtls_x509write_crt_set_subject_key(w.get(), subject);
        mbedtls_x509write_crt_set_issuer_key(w.get(), key.get());
        // The first byte runs from 0x10 to 0x1f, so the number is positive and has no leading zero
        // byte. Serial 0 gives 10 00, 255 gives 10 ff, 256 gives 11 00; after 4096 certificates
        // the numbers repeat.
        unsigned char number[2] = {(unsigned char)(0x10 + (serial >> 8 & 0x0f)), (unsigned char)serial};
        ++serial;
        // Sized once up front, because the nodes link to each other by address and growth would
        // move them. They point at the bytes of names without copying.
        std::vector<mbedtls_x509_san_list> sans(names.size());
        for (size_t i = 0; i < names.size(); ++i) {
            sans[i].node.type = MBEDTLS_X509_SAN_DNS_NAME;
            sans[i].node.san.unstructured_name.p =
                reinterpret_cast<unsigned char *>(const_cast<char *>(names[i].data()));
            sans[i].node.san.unstructured_name.len = names[i].size();
            sans[i].next = i + 1 < names.size() ? &sans[i + 1] : nullptr;
        }
        // The chain stops at the first refusal. The path length of -1 sets no limit, and without
        // names the alternative name extension is left out.
        if (mbedtls_x509write_crt_set_serial_raw(w.get(), number, sizeof number) != 0 ||
            mbedtls_x509write_crt_set_subject_name(w.get(), subject_name) != 0 ||
            mbedtls_x509write_crt_set_issuer_name(w.get(), "CN=lumivane test issuer") != 0 ||
            // Nothing here reads the dates: a span that covers any test run.
            mbedtls_x509write_crt_set_validity(w.get(), "20000101000000", "20991231235959") != 0 ||
            mbedtls_x509write_crt_set_basic_constraints(w.get(), is_ca ? 1 : 0, -1) != 0 ||
            (!sans.empty() && mbedtls_x509write_crt_set_subject_alternative_name(w.get(), sans.data()) != 0))
            return "";
        std::vector<unsigned char> pem(8192);
        // Signing draws on the generator, so it must be seeded by now. A result too large for the
        // buffer fails here and gives "".
        if (mbedtls_x509write_crt_pem(w.get(), pem.data(), pem.size(), mbedtls_ctr_drbg_random, &rng.drbg) != 0)
            return "";
        return reinterpret_cast<const char *>(pem.data());
    }
};

TestIssuer::TestIssuer() : impl_(std::make_unique<Impl>()) {
    const char pers[] = "test-issuer";
    // Seeding comes first, since key generation draws from this generator. The length leaves out
    // the terminating zero.
    if (mbedtls_ctr_drbg_seed(&impl_->rng.drbg, mbedtls_entropy_func, &impl_->rng.entropy,
                              reinterpret_cast<const unsigned char *>(pers), sizeof pers - 1) != 0 ||
        !fresh_p256(impl_->key.get(), &impl_->rng.drbg))
        throw std::runtime_error("test issuer: key generation failed");
    // Self-signed: subject and issuer have the same key and name. This takes serial 0, so leaves
    // start at 1.
    impl_->cert = impl_->write(impl_->key.get(), "CN=lumivane test issuer", {}, true);
    if (impl_->cert.empty()) throw std::runtime_error("test issuer: certificate refused");
}

// Defined here, where Impl is complete, as unique_ptr needs that to delete it.
TestIssuer::~TestIssuer() = default;

const std::string &TestIssuer::cert_pem() const { return impl_->cert; }

// The first name serves as common name too; with no names the subject is "CN=leaf".
std::string TestIssuer::issue(mbedtls_pk_context *key, const std::vector<std::string> &names) {
    const std::string cn = "CN=" + (names.empty() ? std::string("leaf") : names[0]);
    return impl_->write(key, cn.c_str(), names, false);
}

std::string TestIssuer::issue_for_csr(const std::string &csr_der, const std::vector<std::string> *names,
                                      bool other_key) {
    CsrOwner csr;
    if (mbedtls_x509_csr_parse_der(csr.get(), reinterpret_cast<const unsigned char *>(csr_der.data()),
                                   csr_der.size()) != 0)
        return "";
    std::vector<std::string> requested;
    // The list head is part of the CSR struct, so a null buf.p means it asks for no names. Tag 2
    // in the context-specific class marks a DNS name; other kinds are passed over.
    for (const mbedtls_x509_sequence *s = &csr.get()->subject_alt_names; s && s->buf.p; s = s->next)
        if (s->buf.tag == (MBEDTLS_ASN1_CONTEXT_SPECIFIC | 2))
            requested.emplace_back(reinterpret_cast<const char *>(s->buf.p), s->buf.len);
    PkOwner fresh;
    if (other_key && !fresh_p256(fresh.get(), &impl_->rng.drbg)) return "";
    // Given names replace the requested ones, even when that list is empty. With other_key the
    // certificate carries a key that does not match the CSR.
    return issue(other_key ? fresh.get() : &csr.get()->pk, names ? *names : requested);
}

}  // namespace testsupport
