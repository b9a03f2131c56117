// SPDX-License-Identifier: Apache-2.0
#include "support/cert_set.h"

#include <mbedtls/ctr_drbg.h>
#include <mbedtls/entropy.h>
#include <mbedtls/pk.h>
#include <mbedtls/x509_crt.h>

#include <fstream>

#include "support/process.h"
#include "support/tls_identity.h"

namespace testsupport {

// which_set pairs two sets by position, so the order must be the same for every set. Six names
// share four texts: certificate.pem repeats the chain and private.key repeats the key.
std::vector<std::pair<std::string, std::string>> CertSet::files() const {
    return {{"fullchain.pem", chain}, {"cert.pem", leaf},        {"chain.pem", issuer},
            {"privkey.pem", key},     {"certificate.pem", chain}, {"private.key", key}};
}

CertSet make_cert_set() {
    std::string problem;
    auto leaf = make_localhost_identity(&problem);
    // Made independently of the leaf and not its signer. That is enough here, as pair_problem
    // compares keys and verifies no signature.
    auto issuer = make_localhost_identity(&problem);
    if (!leaf || !issuer) return {};
    CertSet s;
    s.leaf = leaf->cert_pem;
    s.issuer = issuer->cert_pem;
    // The leaf must come first, because match tests the key against the first certificate in the
    // file.
    s.chain = s.leaf + s.issuer;
    s.key = leaf->key_pem;
    return s;
}

const std::vector<std::string> &stored_names() {
    static const std::vector<std::string> names{"fullchain.pem",   "cert.pem",    "chain.pem",
                                                "privkey.pem",     "certificate.pem", "private.key"};
    return names;
}

std::string which_set(const std::string &dir, const CertSet &old_set, const CertSet &new_set) {
    bool all_old = true, all_new = true;
    std::string mix;
    const auto olds = old_set.files(), news = new_set.files();
    // Every file is read even after a difference, so the mix names all six, as in
    // "fullchain.pem=old cert.pem=new " and so on. A text equal in both sets counts as old.
    for (size_t i = 0; i < olds.size(); ++i) {
        std::string content = read_file(dir + "/" + olds[i].first);
        bool is_old = content == olds[i].second, is_new = content == news[i].second;
        all_old &= is_old;
        all_new &= is_new;
        mix += olds[i].first + (is_old ? "=old " : is_new ? "=new " : "=other ");
    }
    if (all_old) return "old";
    if (all_new) return "new";
    return mix;
}

namespace {

struct Rng {
    mbedtls_entropy_context entropy;
    mbedtls_ctr_drbg_context drbg;
    Rng() {
        mbedtls_entropy_init(&entropy);
        mbedtls_ctr_drbg_init(&drbg);
        mbedtls_ctr_drbg_seed(&drbg, mbedtls_entropy_func, &entropy, nullptr, 0);
    }
    ~Rng() {
        // The generator holds a pointer to the entropy context, so it is freed first.
        mbedtls_ctr_drbg_free(&drbg);
        mbedtls_entropy_free(&entropy);
    }
};

// "" when the first certificate of cert_file belongs to the key in key_file.
std::string match(const std::string &dir, const std::string &cert_file, const std::string &key_file) {
    const std::string cert = read_file(dir + "/" + cert_file), key = read_file(dir + "/" + key_file);
    Rng rng;
    mbedtls_x509_crt crt;
    mbedtls_x509_crt_init(&crt);
    mbedtls_pk_context pk;
    mbedtls_pk_init(&pk);
    std::string problem;
    // For PEM the parser wants the closing NUL counted in the length, hence size plus 1. A
    // positive result means that some certificates were skipped, so only a negative one is a
    // failure.
    if (mbedtls_x509_crt_parse(&crt, (const unsigned char *)cert.c_str(), cert.size() + 1) < 0)
        problem = cert_file + " holds no certificate";
    else if (mbedtls_pk_parse_key(&pk, (const unsigned char *)key.c_str(), key.size() + 1, nullptr, 0,
                                  mbedtls_ctr_drbg_random, &rng.drbg) != 0)
        problem = key_file + " holds no key";
    else if (mbedtls_pk_check_pair(&crt.pk, &pk, mbedtls_ctr_drbg_random, &rng.drbg) != 0)
        problem = cert_file + " does not match " + key_file;
    mbedtls_pk_free(&pk);
    mbedtls_x509_crt_free(&crt);
    return problem;
}

}  // namespace

std::string pair_problem(const std::string &dir) {
    // Three certificate files against two key files make six pairs; the first one that fails is
    // reported.
    for (const char *cert : {"fullchain.pem", "cert.pem", "certificate.pem"})
        for (const char *key : {"privkey.pem", "private.key"}) {
            std::string p = match(dir, cert, key);
            if (!p.empty()) return p;
        }
    return "";
}

void write_set(const std::string &dir, const CertSet &set) {
    // Each stream is a temporary that closes at the end of its statement, so the files are
    // complete on return. Binary mode keeps the bytes equal to what which_set compares.
    for (const auto &[name, content] : set.files())
        std::ofstream(dir + "/" + name, std::ios::binary | std::ios::trunc) << content;
}

}  // namespace testsupport
