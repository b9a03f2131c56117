// SPDX-License-Identifier: Apache-2.0
// The last step of a run: certificate key, CSR, finalize, order polling,
// download, and the six stored files.
#include <mbedtls/platform_util.h>
#include <mbedtls/x509_csr.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/cert_store.h"
#include "core/chain_check.h"
#include "core/chain_choice.h"
#include "core/core.h"
#include "core/crypto.h"
#include "core/identifiers.h"
#include "core/keys.h"
#include "core/resume.h"
#include "base/ip_literal.h"

namespace {

// How long the order is polled after the CSR was answered.
constexpr poll_ms kOrderPollLimit{60000};

using CsrWriter = MbedOwner<mbedtls_x509write_csr, mbedtls_x509write_csr_init, mbedtls_x509write_csr_free>;

int fail(const char *msg) {
    acme_set_error("%s", msg);
    return -1;
}

}  // namespace

namespace {

// Builds the finalize payload {"csr":"<base64url DER>"} into payload.
int build_finalize_payload(char (&payload)[8300]) {
    CsrWriter csr;
    mbedtls_x509write_csr_set_md_alg(csr.get(), csr_digest(&g_cert_key));
    mbedtls_x509write_csr_set_key(csr.get(), &g_cert_key);

    // An address has no place in the common name (CAs take it from the
    // first host name, and IP-only certificates carry none).
    const int count = g.domain_count < ACME_MAX_NAMES ? g.domain_count : ACME_MAX_NAMES;
    for (int i = 0; i < count; ++i) {
        if (strcmp(identifier_type(g.domains[i]), "dns") != 0) continue;
        char subject[300];
        snprintf(subject, sizeof subject, "CN=%s", g.domains[i]);
        if (mbedtls_x509write_csr_set_subject_name(csr.get(), subject) != 0) return fail("CSR subject failed");
        break;
    }

    // The writer emits DER back to front, so the list runs from the last name
    // to the first to come out in request order.
    mbedtls_x509_san_list names[ACME_MAX_NAMES] = {};
    ip::Address addresses[ACME_MAX_NAMES];
    for (int i = 0; i < count; ++i) {
        mbedtls_x509_buf &value = names[i].node.san.unstructured_name;
        if (ip::read_address(g.domains[i], &addresses[i]).empty()) {
            names[i].node.type = MBEDTLS_X509_SAN_IP_ADDRESS;  // RFC 5280: the 4 or 16 address bytes
            value.p = addresses[i].bytes;
            value.len = addresses[i].size();
        } else {
            names[i].node.type = MBEDTLS_X509_SAN_DNS_NAME;
            value.p = reinterpret_cast<unsigned char *>(g.domains[i]);
            value.len = strlen(g.domains[i]);
        }
        names[i].next = i > 0 ? &names[i - 1] : nullptr;
    }
    if (mbedtls_x509write_csr_set_subject_alternative_name(csr.get(), count > 0 ? &names[count - 1] : nullptr) != 0)
        return fail("CSR SAN failed");

    unsigned char der[4096];
    int n = mbedtls_x509write_csr_der(csr.get(), der, sizeof der, mbedtls_ctr_drbg_random, &g_drbg);
    if (n < 0) {
        acme_set_error("CSR DER write failed (-0x%04x)", (unsigned)-n);
        return -1;
    }
    size_t len = (size_t)n;
    char csr_b64[8192];
    if (4 * (len / 3) + 8 > sizeof csr_b64) return fail("CSR too large");
    // The DER writer fills the buffer from its end.
    acme_b64url(der + sizeof der - len, len, csr_b64);
    snprintf(payload, sizeof payload, "{\"csr\":\"%s\"}", csr_b64);
    return 0;
}

// Reads status and certificate URL of an order object into the record; a
// member that is absent leaves its field as it was.
void read_order(const ca_response &r) {
    json_parser p{0, 0, -1};
    json_token tokens[512];
    int n = jsmn_parse(&p, r.body(), r.body_len(), tokens, 512);
    if (n >= 2) {
        json_doc doc{r.body(), tokens, n};
        doc.copy(doc.top("status"), g.order_status);
        doc.copy(doc.top("certificate"), g.certificate_url);
    }
}

// Sends the CSR. The answer is the order as it now stands: a CA that issues
// at once already names the certificate. *next_due: when to poll the order.
int submit_csr(const char *payload, std::optional<poll_schedule> *next_due) {
    acme_log(2, "finalize: submitting CSR (%d SAN entries)", g.domain_count);
    // From here on the CA may act on the CSR even if no answer comes back.
    g.csr_submitted = 1;
    ca_response r;
    if (jws_post(g.finalize_url, payload, r) != 0) return -1;
    if (!expect_reply(r, "finalize", g.finalize_url, {200})) {
        // A refusal says the CA took nothing; after any other answer it may have.
        if (r.status() >= 400 && r.status() < 500) g.csr_submitted = 0;
        return -1;
    }
    acme_log_blob(4, "finalize json", r.body(), r.body_len(), 4000);
    next_due->emplace(kOrderPollLimit, r.retry_after());
    g.certificate_url[0] = '\0';  // a URL left from an earlier call is not this order's answer
    read_order(r);
    return 0;
}

// One POST-as-GET of the order; updates order_status and certificate_url.
int poll_order_once(poll_schedule *next_due) {
    ca_response r;
    if (jws_post(g.order_url, "", r) != 0) return -1;
    next_due->answered(r.retry_after());
    if (!expect_reply(r, "order poll", g.order_url, {200})) return -1;
    read_order(r);
    return 0;
}

// 1 when the order is done (valid with a certificate URL), -1 with g_err
// set when it failed, 0 while it is still on its way.
int order_outcome() {
    if (strcmp(g.order_status, "valid") == 0 && g.certificate_url[0])
        return usable_ca_url(g.certificate_url, "order \"certificate\"") ? 1 : -1;
    if (strcmp(g.order_status, "invalid") == 0) {
        g.csr_submitted = 0;  // nothing more will come of this order
        return fail("order became invalid during finalize");
    }
    return 0;
}

// Polls the order on the curve until it is valid with a certificate URL; for
// at most a minute of polls.
int wait_for_order(poll_schedule &due) {
    int outcome = order_outcome();
    while (outcome == 0 && due.wait_next()) {
        if (poll_order_once(&due) != 0) return -1;
        outcome = order_outcome();
    }
    if (outcome != 0) return outcome > 0 ? 0 : -1;
    if (g.certificate_url[0]) return 0;
    acme_set_error("order never reached valid (status=%s)", g.order_status);
    return -1;
}

// Submits the CSR and waits for the certificate.
int finalize_order(const char *payload) {
    std::optional<poll_schedule> due;
    if (submit_csr(payload, &due) != 0) return -1;
    return wait_for_order(*due);
}

// The chain must be whole and the certificate this order's before anything
// is stored: a web server loads the stored chain and key as a pair.
std::string order_chain_problem(std::string_view chain) {
    std::vector<std::string_view> names;
    for (int i = 0; i < g.domain_count && i < ACME_MAX_NAMES; ++i) names.emplace_back(g.domains[i]);
    return chain_problem(chain, &g_cert_key, names);
}

int check_chain(std::string_view chain) {
    const std::string problem = order_chain_problem(chain);
    if (problem.empty()) return 0;
    acme_set_error("cert download from %s: %s", g.certificate_url, problem.c_str());
    acme_log(0, "%s", g_err);
    return -1;
}

int download_certificate() {
    ca_response r;
    if (jws_post(g.certificate_url, "", r) != 0) return -1;
    if (!expect_reply(r, "cert download", g.certificate_url, {200})) return -1;
    if (r.text().find("BEGIN CERTIFICATE") == std::string_view::npos) {
        acme_set_error("cert download HTTP %d from %s: not a PEM certificate chain", r.status(), g.certificate_url);
        acme_log(0, "%s", g_err);
        return -1;
    }
    // A cut chain would be stored as a broken fullchain.pem; refuse it whole.
    if (r.body_len() >= sizeof g_cert_pem) {
        acme_set_error("cert download too large (%zu bytes)", r.body_len());
        acme_log(0, "%s url=%s", g_err, g.certificate_url);
        return -1;
    }
    if (check_chain(r.text()) != 0) return -1;
    std::string chain(r.text());
    choose_chain(&chain, r.extra()->alternate_links, order_chain_problem);
    set_field(g_cert_pem, chain);
    return 0;
}

// A failure after the CA has issued: the certificate is not lost, the next
// call fetches it with the same key.
int failed_after_issuance() {
    char reason[sizeof g_err];
    set_field(reason, g_err);
    acme_set_error("%s (the certificate is issued: repeating acme_finalize will fetch it)", reason);
    acme_log(1, "finalize: the certificate is issued at %s; repeating acme_finalize will fetch it", g.certificate_url);
    return -1;
}

// A failure after the CSR may have reached the CA: the order is not lost, the
// next call asks the CA what became of it.
int failed_while_finalizing() {
    char reason[sizeof g_err];
    set_field(reason, g_err);
    acme_set_error("%s (the order may be finalized: repeating acme_finalize will ask the CA for it)", reason);
    acme_log(1, "finalize: the CA may be issuing the certificate of %s; repeating acme_finalize will ask for it",
             g.order_url);
    return -1;
}

// Key, CSR, submission and the wait until the CA names the certificate. A
// repeat after a finalize whose outcome is unknown asks for the order first:
// the CSR sent again to an order the CA is processing or has made valid
// would only be refused, and the certificate lost.
int request_certificate() {
    if (g.csr_submitted && g_keys_inited) {
        acme_log(2, "finalize: asking the CA for the order %s before sending the CSR again", g.order_url);
        g.certificate_url[0] = '\0';  // only this answer names the certificate
        poll_schedule due(kOrderPollLimit, nullptr);
        if (poll_order_once(&due) != 0) return -1;
        if (strcmp(g.order_status, "processing") == 0 || strcmp(g.order_status, "valid") == 0 ||
            strcmp(g.order_status, "invalid") == 0)
            return wait_for_order(due);
        // The CSR never arrived (the order is still ready): send it again,
        // for the key it was made for.
    } else if (!certificate_key_prepared() && make_certificate_key() != 0) {  // a key the host prepared signs it
        return -1;
    }
    char payload[8300];
    if (build_finalize_payload(payload) != 0) return -1;
    return finalize_order(payload);
}

int finalize() {
    if (strcmp(g.state, "validated") != 0 && strcmp(g.state, "ordered") != 0) return fail("order not validated");

    // Nothing is asked of the CA while the certificate could not be stored.
    if (storage_check(g.storage_dir) != 0) return -1;
    if (g.certificate_issued) {
        acme_log(2, "finalize: the certificate is already issued; fetching %s", g.certificate_url);
    } else {
        if (request_certificate() != 0) return g.csr_submitted ? failed_while_finalizing() : -1;
        g.certificate_issued = 1;
        g.csr_submitted = 0;
    }
    if (download_certificate() != 0) return failed_after_issuance();
    {
        StoringMark storing;
        if (store_certificate_set(g_cert_pem, g_key_pem) != 0) return failed_after_issuance();
    }
    g.certificate_issued = 0;

    set_field(g.state, "issued");
    acme_log(2, "finalize: CERTIFICATE ISSUED \xE2\x80\x94 %d domain(s), stored in %s", g.domain_count, g.storage_dir);
    return 0;
}

}  // namespace

extern "C" int acme_finalize(void) {
    g_err[0] = '\0';
    int rc = guard_entry(-1, finalize);
    https_close_kept();  // the run's last request to the CA
    return rc;
}
