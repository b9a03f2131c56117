// SPDX-License-Identifier: Apache-2.0
// An order of an earlier run taken up again: its certificate key given back
// and its state asked of the CA, so that acme_finalize fetches (or finalizes)
// it instead of a new order costing one more certificate.
#include "core/resume.h"

#include <cstring>
#include <string_view>

#include "core/core.h"
#include "core/crypto.h"
#include "core/keys.h"

namespace {

constexpr int kOrderPolls = 30;
constexpr poll_ms kOrderPollInterval{2000};

std::atomic<int> g_storing{0};
// The order the prepared key belongs to; a key kept for another order is
// never used for this one.
char g_prepared_for[sizeof g.order_url];

int fail(const char *msg) {
    acme_set_error("%s", msg);
    return -1;
}

int prepare_key(const char *key_pem) {
    if (!g.inited) return fail("call acme_init first");
    if (!g.order_url[0]) return fail("no order: call acme_order or acme_resume_order first");
    // The CA issued a certificate for the key held now: a new key would be
    // stored beside it, so the held one is kept.
    const bool keep_held = !key_pem && g.certificate_issued && g_keys_inited;
    if (!keep_held && (key_pem ? install_certificate_key(key_pem) : make_certificate_key()) != 0) return -1;
    set_field(g_prepared_for, g.order_url);
    return 0;
}

// The order's status, finalize and certificate URLs and names into the record.
int read_order_reply(const ca_response &r) {
    json_parser p{0, 0, -1};
    json_token tokens[512];
    int n = jsmn_parse(&p, r.body(), r.body_len(), tokens, 512);
    if (n < 2 || tokens[0].type != JSON_OBJECT) return fail("order resume: the CA's order is not a JSON object");
    json_doc doc{r.body(), tokens, n};
    doc.copy(doc.top("status"), g.order_status);
    doc.copy(doc.top("finalize"), g.finalize_url);
    doc.copy(doc.top("certificate"), g.certificate_url);
    int ids = doc.top("identifiers");
    if (ids >= 0 && tokens[ids].type == JSON_ARRAY) {
        g.domain_count = 0;
        for (int e = doc.next_child(ids, ids); e >= 0 && g.domain_count < ACME_MAX_NAMES;
             e = doc.next_child(ids, e)) {
            const int v = doc.type(e) == JSON_OBJECT ? doc.member(e, "value") : -1;
            if (v < 0 || doc.raw(v).empty() || doc.raw(v).size() >= sizeof g.domains[0]) continue;
            doc.copy(v, g.domains[g.domain_count++]);
        }
    }
    return 0;
}

int fetch_order(poll_ms *next_due) {
    ca_response r;
    if (jws_post(g.order_url, "", r) != 0) return -1;
    *next_due = next_poll_due(kOrderPollInterval, r.retry_after());
    if (!expect_reply(r, "order resume", g.order_url, {200})) return -1;
    return read_order_reply(r);
}

int resume(const char *order_url) {
    if (!g.inited) return fail("call acme_init first");
    if (!order_url) return fail("order_url is NULL");
    const std::string_view url(order_url);
    if (url.size() >= sizeof g.order_url || url.rfind("https://", 0) != 0)
        return fail("order resume: the order URL must be an https:// URL of at most 511 characters");
    if (!g.account_kid[0] && register_account() != 0) return -1;
    set_field(g.order_url, url);
    g.certificate_url[0] = '\0';
    g.certificate_issued = 0;
    g.authz_count = 0;
    g.domain_count = 0;
    acme_log(2, "resume: asking the CA for order %s", g.order_url);
    poll_ms due{};
    if (fetch_order(&due) != 0) return -1;
    for (int attempt = 0; attempt < kOrderPolls && strcmp(g.order_status, "processing") == 0; ++attempt) {
        sleep_until_due(due);
        if (fetch_order(&due) != 0) return -1;
    }
    if (g.domain_count == 0) return fail("order resume: the CA's order names no identifiers");
    const bool issued = strcmp(g.order_status, "valid") == 0 && g.certificate_url[0];
    if (!issued && strcmp(g.order_status, "ready") != 0) {
        acme_set_error("order resume: order %s is %s; it cannot be finished, a new order is needed", g.order_url,
                       g.order_status[0] ? g.order_status : "without a status");
        acme_log(1, "%s", g_err);
        return -1;
    }
    g.certificate_issued = issued ? 1 : 0;
    set_field(g.state, "ordered");
    acme_log(2, "resume: order %s is %s%s%s", g.order_url, g.order_status, issued ? "; certificate at " : "",
             issued ? g.certificate_url : "");
    return 0;
}

}  // namespace

bool certificate_key_prepared() { return g_keys_inited && g.order_url[0] && strcmp(g_prepared_for, g.order_url) == 0; }

StoringMark::StoringMark() { g_storing.store(1); }
StoringMark::~StoringMark() { g_storing.store(0); }

extern "C" {

const char *acme_get_order_url(void) { return g.order_url; }

int acme_prepare_certificate_key(const char *key_pem) {
    g_err[0] = '\0';
    return guard_entry(-1, [&] { return prepare_key(key_pem); });
}

int acme_resume_order(const char *order_url) {
    g_err[0] = '\0';
    return guard_entry(-1, [&] { return resume(order_url); });
}

int acme_storing(void) { return g_storing.load(); }

}  // extern "C"
