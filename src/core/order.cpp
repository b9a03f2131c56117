// SPDX-License-Identifier: Apache-2.0
// acme_order: account registration, the order, and its authorizations with
// the http-01 challenge of each.
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "core/account_url.h"
#include "core/core.h"
#include "core/identifiers.h"
#include "core/eab.h"
#include "base/text_buf.h"
#include "log/log.h"

namespace {

// Appends text to a fixed list field, cutting at its end.
template <size_t N>
void append_cut(char (&list)[N], std::string_view text) {
    size_t len = strlen(list);
    size_t k = text.size() < N - 1 - len ? text.size() : N - 1 - len;
    memcpy(list + len, text.data(), k);
    list[len + k] = '\0';
}

constexpr unsigned kDomainsTokens = 64;
// The longest host name DNS allows, in its text form.
constexpr size_t kMaxNameLength = 253;

// Element e (the index-th) of the domains array must be a name that can be
// ordered; 0, or -1 with g_err set. A list is refused whole rather than cut:
// a certificate missing a name is a lost one.
int check_name(const json_doc &doc, int e, int index) {
    std::string_view name = doc.raw(e);
    if (doc.type(e) != JSON_STRING)
        acme_set_error("domains[%d] is not a string", index);
    else if (name.empty())
        acme_set_error("domains[%d] is empty", index);
    else if (name.size() > kMaxNameLength)
        acme_set_error("domains[%d] too long: %zu characters, at most %zu", index, name.size(), kMaxNameLength);
    else if (std::string ordered, why = ordered_name(name, &ordered); !why.empty())
        acme_set_error("domains[%d] \"%s\" %s", index, runlog::visible(name).c_str(), why.c_str());
    else
        return 0;
    return -1;
}

// The certificate a renewal replaces (ACME Renewal Information): the CA's
// identifier "<key id>.<serial>", both base64url. Empty when not asked for.
struct Replaces {
    char id[256] = "";
};

bool is_base64url_dot_text(std::string_view text) {
    size_t dot = text.find('.');
    if (dot == 0 || dot == std::string_view::npos || dot + 1 == text.size() ||
        text.find('.', dot + 1) != std::string_view::npos)
        return false;
    for (char c : text)
        if (!(c == '.' || c == '-' || c == '_' || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
              (c >= '0' && c <= '9')))
            return false;
    return true;
}

// The optional top-level "replaces" string; a value that is not plain
// base64url-dot text would change the meaning of the payload it is put into.
int read_replaces(const json_doc &doc, Replaces &out) {
    int r = doc.top("replaces");
    if (r < 0) return 0;
    std::string_view text = doc.raw(r);
    if (doc.type(r) != JSON_STRING || text.size() >= sizeof out.id || !is_base64url_dot_text(text)) {
        acme_set_error("replaces must be a certificate identifier of base64url text: <key id>.<serial>");
        return -1;
    }
    set_field(out.id, text);
    return 0;
}

// The optional top-level "profile" string into g.profile ("" or absent: the
// CA's default); it is put into the payload as written, so only a plain name.
int read_profile(const json_doc &doc) {
    g.profile[0] = '\0';
    int r = doc.top("profile");
    if (r < 0 || (doc.type(r) == JSON_STRING && doc.raw(r).empty())) return 0;
    if (doc.type(r) != JSON_STRING || !is_profile_name(doc.raw(r))) {
        acme_set_error("profile must be a profile name of at most %zu letters, digits, '.', '_' or '-'",
                       sizeof g.profile - 1);
        return -1;
    }
    set_field(g.profile, doc.raw(r));
    return 0;
}

// The "domains" array of the argument into g.domains.
int read_domains(const char *domains_json, Replaces &replaces) {
    json_token tok[kDomainsTokens];
    json_parser p{0, 0, -1};
    int n = jsmn_parse(&p, domains_json, strlen(domains_json), tok, kDomainsTokens);
    if (n == JSON_ERROR_NOMEM) {
        acme_set_error("domains_json too large: more than %u JSON tokens (at most %d names fit one order)",
                       kDomainsTokens, ACME_MAX_NAMES);
        return -1;
    }
    if (n <= 0) {
        acme_set_error("domains_json parse failed");
        return -1;
    }
    json_doc doc{domains_json, tok, n};
    int arr = doc.top("domains");
    if (arr < 0 || doc.type(arr) != JSON_ARRAY) {
        acme_set_error("domains array required");
        return -1;
    }
    g.domain_count = 0;
    int count = 0;
    for (int e = doc.next_child(arr, arr); e >= 0; e = doc.next_child(arr, e), count++)
        if (check_name(doc, e, count) != 0) return -1;
    if (count > ACME_MAX_NAMES) {
        acme_set_error("domains: %d names given, at most %d fit one order", count, ACME_MAX_NAMES);
        return -1;
    }
    if (count == 0) {
        acme_set_error("no domains given");
        return -1;
    }
    for (int e = doc.next_child(arr, arr); e >= 0; e = doc.next_child(arr, e)) {
        std::string ordered;
        ordered_name(doc.raw(e), &ordered);  // an IP address is kept in its canonical form
        set_field(g.domains[g.domain_count++], ordered);
    }
    if (read_replaces(doc, replaces) != 0) return -1;
    return read_profile(doc);
}

}  // namespace

bool is_profile_name(std::string_view text) {
    if (text.empty() || text.size() >= sizeof g.profile) return false;
    for (char c : text)
        if (!(c == '.' || c == '_' || c == '-' || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
              (c >= '0' && c <= '9')))
            return false;
    return true;
}

int read_domains(const char *domains_json) {
    Replaces replaces;
    return read_domains(domains_json, replaces);
}

namespace {

// HTTP-01 cannot prove control of a wildcard; refuse before any request.
int refuse_wildcards() {
    for (int i = 0; i < g.domain_count; i++) {
        if (g.domains[i][0] != '*') continue;
        acme_set_error(
            "wildcard domain \"%s\" is not possible with HTTP-01. Let's Encrypt only issues wildcards via DNS-01. "
            "List the exact hostnames instead (e.g. example.com www.example.com).",
            g.domains[i]);
        acme_log(0, "%s", g_err);
        return -1;
    }
    return 0;
}

}  // namespace

int register_account() {
    TextBuf payload;
    payload.append("{\"termsOfServiceAgreed\":true");
    if (g.email[0]) payload.append(",\"contact\":[\"mailto:").append(g.email).append("\"]");
    if (g.eab_hash_bits) {
        const std::string binding = eab_binding();
        if (binding.empty()) {
            acme_set_error("newAccount: cannot compute the External Account Binding MAC");
            return -1;
        }
        payload.append(",\"externalAccountBinding\":").append(binding);
    } else if (g.external_account_required) {
        // init let this through for an account already known: ask for it
        // alone, which a CA that binds new accounts answers without a binding.
        payload.append(",\"onlyReturnExisting\":true");
    }
    payload.append("}");
    if (!payload.ok()) {
        acme_set_error("oom");
        return -1;
    }
    ca_response res;
    if (jws_post(g.url_new_account, payload.c_str(), 1, res.get()) != 0) return -1;
    if (!expect_reply(res, "newAccount", g.url_new_account, {200, 201}, false)) return -1;
    if (!res.location()[0]) {
        // Some CAs name an existing account only when it is made.
        const std::string kept = res.status() == 200 ? stored_account_url() : "";
        if (kept.empty()) {
            acme_set_error("newAccount HTTP %d from %s: no Location header naming the account", res.status(),
                           g.url_new_account);
            return -1;
        }
        acme_log(2, "order: the CA named no account URL; using the one kept in %s", account_url_path().c_str());
        set_field(g.account_kid, kept);
        eab_forget_key();
        return 0;
    }
    // The account URL is the key id of every later request; one that fills the record may have been cut.
    if (!usable_ca_url(res.location(), "account (newAccount Location)", sizeof g.account_kid - 2)) return -1;
    set_field(g.account_kid, res.location());
    store_account_url(g.account_kid);
    eab_forget_key();
    return 0;
}

namespace {

// The newOrder payload, sized to the names: a list is never cut short.
bool build_order_payload(TextBuf &payload, const Replaces &replaces) {
    payload.append("{\"identifiers\":[");
    for (int i = 0; i < g.domain_count; i++)
        payload.append(i ? "," : "")
            .append("{\"type\":\"")
            .append(identifier_type(g.domains[i]))
            .append("\",\"value\":\"")
            .append(g.domains[i])
            .append("\"}");
    payload.append("]");
    if (replaces.id[0]) payload.append(",\"replaces\":\"").append(replaces.id).append("\"");
    if (g.profile[0]) payload.append(",\"profile\":\"").append(g.profile).append("\"");
    payload.append("}");
    return payload.ok();
}

struct AuthzList {
    char url[ACME_MAX_NAMES][512];
    int count = 0;
};

// Creates the order; its authorization URLs into list.
int create_order(AuthzList &list, const Replaces &replaces) {
    TextBuf payload;
    if (!build_order_payload(payload, replaces)) {
        acme_set_error("oom");
        return -1;
    }
    ca_response res;
    if (jws_post(g.url_new_order, payload.c_str(), 0, res.get()) != 0) return -1;
    if (!expect_reply(res, "newOrder", g.url_new_order, {201})) {
        // The CA's own word names no profile: say which one it refused.
        if (g.profile[0] && problem_is(read_problem(res.text()), "invalidProfile")) {
            const std::string why = g_err;
            acme_set_error("the CA refused the profile \"%s\": %s", g.profile, why.c_str());
        }
        return -1;
    }
    acme_log_blob(4, "newOrder json", res.body(), res.body_len(), 4000);
    // The order is polled at its Location (RFC 8555 section 7.4), which must therefore be there.
    if (!usable_ca_url(res.location(), "order (newOrder Location)", sizeof g.order_url - 2)) return -1;
    set_field(g.order_url, res.location());

    json_token tok[512];
    json_parser p{0, 0, -1};
    int n = jsmn_parse(&p, res.body(), strlen(res.body()), tok, 512);
    if (n < 2) {
        acme_set_error("order missing finalize/authorizations");
        return -1;
    }
    json_doc doc{res.body(), tok, n};
    int fin = doc.top("finalize");
    // An empty one is a missing one (below).
    if (fin >= 0 && !doc.raw(fin).empty() && !read_ca_url(doc, fin, "order \"finalize\"", g.finalize_url)) return -1;
    doc.copy(doc.top("status"), g.order_status);
    int arr = doc.top("authorizations");
    int first = arr >= 0 && doc.type(arr) == JSON_ARRAY ? doc.next_child(arr, arr) : -1;
    for (int e = first; e >= 0 && list.count < ACME_MAX_NAMES; e = doc.next_child(arr, e))
        if (!read_ca_url(doc, e, "order \"authorizations\"", list.url[list.count++])) return -1;
    if (first < 0 || fin < 0 || doc.raw(fin).empty() || list.count == 0) {
        acme_set_error("order missing finalize/authorizations");
        return -1;
    }
    return 0;
}

// Picks the first http-01 challenge; lists every offered type. 0, or -1
// with g_err set when the chosen challenge's URL is refused.
int choose_challenge(const json_doc &doc, acme_authz &a, char (&offered)[256], bool &chosen) {
    int arr = doc.top("challenges");
    if (arr < 0 || doc.type(arr) != JSON_ARRAY) return 0;
    for (int e = doc.next_child(arr, arr); e >= 0; e = doc.next_child(arr, e)) {
        if (doc.type(e) != JSON_OBJECT) continue;
        int t = doc.member(e, "type");
        if (t < 0) continue;
        char type[32];
        set_field(type, doc.raw(t));
        if (offered[0]) append_cut(offered, ",");
        append_cut(offered, type);
        if (chosen || strcmp(type, "http-01") != 0) continue;
        chosen = true;
        if (!read_ca_url(doc, doc.member(e, "url"), "challenge \"url\"", a.challenge_url)) return -1;
        // The token names a file under the web root and the path the self-check fetches.
        int token = doc.member(e, "token");
        if (token >= 0 && (doc.type(token) != JSON_STRING || doc.raw(token).size() >= sizeof a.token ||
                           !base64url_only(doc.raw(token)))) {
            acme_set_error("refusing the challenge token for %s: it is not base64url text of at most %zu characters",
                           a.domain, sizeof a.token - 1);
            acme_log(0, "%s", g_err);
            return -1;
        }
        doc.copy(token, a.token);
        doc.copy(doc.member(e, "status"), a.status);
    }
    return 0;
}

// The authorization must be for one of the names ordered (RFC 8555 section
// 7.1.4; an address as an "ip" identifier, RFC 8738): its identifier becomes
// the URL the self-check fetches and the name the answer is published for. That name into a.domain; 0, or -1 with g_err set.
int take_identifier(const json_doc &doc, const char *url, acme_authz &a) {
    int id = doc.top("identifier");
    if (id >= 0 && doc.type(id) == JSON_OBJECT) {
        int type = doc.member(id, "type"), value = doc.member(id, "value");
        if (type >= 0 && value >= 0 && doc.type(type) == JSON_STRING && doc.type(value) == JSON_STRING) {
            const std::string kind = json_string_text(doc.raw(type)), name = json_string_text(doc.raw(value));
            for (int i = 0; i < g.domain_count; i++) {
                if (!identifier_matches(kind, name, g.domains[i])) continue;
                set_field(a.domain, g.domains[i]);
                return 0;
            }
        }
    }
    const std::string shown = id >= 0 ? runlog::visible(doc.raw(id).substr(0, 200)) : "(none)";
    acme_set_error("refusing the authorization at %s: its identifier %s is not one of the names ordered", url,
                   shown.c_str());
    acme_log(0, "%s", g_err);
    return -1;
}

// Fetches one authorization into the next entry of g.authz.
int read_authorization(const char *url) {
    ca_response res;
    if (jws_post(url, "", 0, res.get()) != 0) return -1;
    if (!expect_reply(res, "authz fetch", url, {200})) return -1;
    acme_log_blob(4, "authz json", res.body(), res.body_len(), 4000);
    json_token tok[512];
    json_parser p{0, 0, -1};
    int n = jsmn_parse(&p, res.body(), strlen(res.body()), tok, 512);
    if (n <= 0) {
        acme_set_error("authz parse failed");
        return -1;
    }
    if (g.authz_count >= ACME_MAX_NAMES) {
        acme_set_error("too many authorizations");
        return -1;
    }
    json_doc doc{res.body(), tok, n};
    acme_authz &a = g.authz[g.authz_count];
    memset(&a, 0, sizeof a);
    set_field(a.authz_url, url);
    if (take_identifier(doc, url, a) != 0) return -1;
    int w = doc.top("wildcard");
    if (w >= 0 && doc.raw(w).starts_with('t')) a.wildcard = 1;
    doc.copy(doc.top("status"), a.status);
    char offered[256] = "";
    bool chosen = false;
    if (choose_challenge(doc, a, offered, chosen) != 0) return -1;
    acme_log(2, "authz %s: status=%s wildcard=%d challenges offered=[%s]", a.domain, a.status, a.wildcard, offered);

    if (!chosen && strcmp(a.status, "valid") != 0) {
        if (a.wildcard)
            acme_set_error(
                "%s is a wildcard identifier \xE2\x80\x94 HTTP-01 cannot validate wildcards; use the DNS-01 client "
                "instead",
                a.domain);
        else
            acme_set_error("no http-01 challenge offered for %s (offered: %s)", a.domain, offered[0] ? offered : "none");
        acme_log(0, "%s", g_err);
        return -1;
    }
    if (a.token[0]) {
        char text[sizeof a.fetch_url];
        snprintf(text, sizeof text, "%s.%s", a.token, g.thumbprint);
        set_field(a.key_authorization, text);
        snprintf(text, sizeof text, "http://%s/.well-known/acme-challenge/%s", challenge_host(a.domain).c_str(),
                 a.token);
        set_field(a.fetch_url, text);
        acme_log(2, "authz %s: token=%s", a.domain, a.token);
        acme_log(3, "authz %s: keyauth=%s", a.domain, a.key_authorization);
        acme_log(2, "authz %s: LE will fetch %s", a.domain, a.fetch_url);
    }
    g.authz_count++;
    return 0;
}

// A profile the CA does not offer is refused before anything is ordered.
int check_profile_offered() {
    if (!g.profile[0]) return 0;
    std::string offered;
    for (int i = 0; i < g.profile_count; i++) {
        if (strcmp(g.profiles[i], g.profile) == 0) {
            acme_log(2, "order: profile %s", g.profile);
            return 0;
        }
        offered += (i ? ", " : "") + std::string(g.profiles[i]);
    }
    if (offered.empty())
        acme_set_error("profile \"%s\" asked for, but the CA offers no profiles; nothing was ordered", g.profile);
    else
        acme_set_error("profile \"%s\" is not offered by the CA (it offers: %s); nothing was ordered", g.profile,
                       offered.c_str());
    acme_log(0, "%s", g_err);
    return -1;
}

int order(const char *domains_json) {
    if (!g.inited) {
        acme_set_error("call acme_init first");
        return -1;
    }
    if (!domains_json) {
        acme_set_error("domains_json is NULL");
        return -1;
    }
    Replaces replaces;
    if (read_domains(domains_json, replaces) != 0 || refuse_wildcards() != 0) return -1;
    acme_log(2, "order: %d domain(s) requested", g.domain_count);
    for (int i = 0; i < g.domain_count; i++) acme_log(2, "order:   [%d] %s", i, g.domains[i]);
    if (replaces.id[0]) acme_log(2, "order: replaces certificate %s", replaces.id);
    if (check_profile_offered() != 0) return -1;

    if (!g.account_kid[0] && register_account() != 0) return -1;
    acme_log(2, "order: account kid=%s", g.account_kid);

    AuthzList list;
    if (create_order(list, replaces) != 0) return -1;
    g.certificate_issued = 0;  // a certificate of an earlier order is no longer fetched
    g.csr_submitted = 0;
    g.authz_count = 0;
    for (int i = 0; i < list.count; i++)
        if (read_authorization(list.url[i]) != 0) return -1;

    set_field(g.state, "ordered");
    acme_log(2, "order: OK \xE2\x80\x94 %d authorization(s), order=%s", g.authz_count, g.order_url);
    return 0;
}

}  // namespace

extern "C" int acme_order(const char *domains_json) {
    g_err[0] = '\0';
    return guard_entry(-1, [&] { return order(domains_json); });
}
