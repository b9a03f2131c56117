// SPDX-License-Identifier: Apache-2.0
// acme_validate: publish the answers, check them from outside before the CA
// is asked, trigger every challenge, poll every authorization, withdraw.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/core.h"
#include "core/identifiers.h"
#include "core/self_check.h"
#include "iis/server_advice.h"

namespace {

// How long an authorization is polled after its challenge was answered.
constexpr poll_ms kAuthzPollLimit{90000};

bool is_valid(const acme_authz &a) { return strcmp(a.status, "valid") == 0; }

// Withdraws the published answers when the call ends, on every exit; the
// success path withdraws earlier so the log reads in order.
class PublishedAnswers {
public:
    PublishedAnswers() = default;
    PublishedAnswers(const PublishedAnswers &) = delete;
    PublishedAnswers &operator=(const PublishedAnswers &) = delete;
    ~PublishedAnswers() { withdraw(); }
    void withdraw() {
        if (active_) withdraw_challenges();
        active_ = false;
    }

private:
    bool active_ = true;
};

// The answer the local web server gives about itself.
struct local_answer {
    int rc = -1;
    int status = 0;
    HeapText body;
};

// Asks the local web server for the token through 127.0.0.1 with the domain
// as Host, to tell a broken route in front of it from a broken local setup.
// Only logs; the entry has failed whatever the answer.
local_answer loopback_check(const acme_authz &a, int public_status) {
    char url[600];
    snprintf(url, sizeof url, "http://127.0.0.1/.well-known/acme-challenge/%s", a.token);
    acme_log(2, "preflight: asking the server about itself, as %s", a.domain);
    local_answer local;
    char *raw_body = nullptr;
    probe_options opt;
    const std::string host = challenge_host(a.domain);  // an IPv6 address in brackets, as the CA sends it
    opt.host_header = host.c_str();
    opt.max_redirects = kPreflightRedirects;
    probe_connection conn;
    local.rc = probe_url(url, opt, &local.status, &raw_body, &conn);
    local.body.reset(raw_body);
    if (local.rc != 0) return local;
    if (answers_key_authorization(local.status, local.body.get(), a)) {
        // The server that answered here is the one the intercepting thing stands in front of.
        const webserver::kind here = webserver::identify(conn.server, local.body.get());
        const char *front = here == webserver::kind::unknown ? "the web server" : webserver::kind_name(here);
        acme_log(1,
                 "preflight: locally this site serves the correct response, but from the internet it returns %d "
                 "\xE2\x80\x94 something in front of %s (load balancer, WAF, CDN, reverse proxy) is intercepting "
                 "the request before it arrives",
                 public_status, front);
    } else if (local.status == 200) {
        const char *text = local.body ? local.body.get() : "";
        acme_log(0, "preflight: locally we got HTTP 200 but the WRONG body:");
        acme_log_blob(0, "  local body", text, strlen(text), 300);
        acme_log(0, "preflight: expected exactly: %s", a.key_authorization);
        acme_log(0,
                 "preflight: another site or a catch-all route is answering this path \xE2\x80\x94 the request is "
                 "not reaching this tool");
    } else {
        if (local.status == public_status)
            acme_log(0, "preflight: locally this site returns HTTP %d \xE2\x80\x94 detailed cause:", local.status);
        else
            acme_log(0, "preflight: locally this site returns HTTP %d, from outside %d", local.status, public_status);
    }
    return local;
}

// Says over which family and from which address the answer came, and
// plainly when IPv6 addresses did not take the connection: the CA then
// falls back to IPv4 as we did.
void log_connection(const acme_authz &a, const challenge_fetch &f) {
    if (f.conn.family == 0) return;
    acme_log(2, "preflight %s: checked over %s from %s", a.domain, family_name(f.conn.family),
             f.conn.address.c_str());
    if (f.conn.ipv6_unreachable.empty()) return;
    if (f.over_ipv6())
        acme_log(1, "preflight: %s: IPv6 did not accept the connection (%s) \xE2\x80\x94 this check went on to %s",
                 a.domain, unreachable_ipv6(f).c_str(), f.conn.address.c_str());
    else
        acme_log(1,
                 "preflight: %s: IPv6 did not accept the connection (%s) \xE2\x80\x94 the CA falls back to IPv4 as "
                 "this check did, but fix the AAAA record or what blocks IPv6",
                 a.domain, unreachable_ipv6(f).c_str());
}

// Judges one fetch of a challenge URL made the way the CA will, and says
// what was done, in the log's order; true when it passes.
bool preflight_entry(const acme_authz &a, const challenge_fetch &f) {
    acme_log(2, "preflight: fetching %s", a.fetch_url);
    f.record.replay();
    log_connection(a, f);
    if (f.conn.slowest_reply_ms > 0)
        acme_log(1,
                 "self-check: %s answered only after %.1f s \xE2\x80\x94 the CA waits up to %d s, so a slower answer "
                 "fails its validation",
                 a.domain, f.conn.slowest_reply_ms / 1000.0, kCaReplyWaitMs / 1000);
    if (f.rc != 0) {
        acme_log(0, "preflight FAILED for %s: %s", a.domain, g_err);
        log_failure_paragraph(a, f);
        // Connected over IPv6 and then failed: the CA does not fall back either.
        if (f.over_ipv6())
            acme_log(0, "preflight: %s: this fetch went over IPv6 to %s \xE2\x80\x94 the CA tries IPv6 first and will "
                        "fail the same way; %s",
                     a.domain, f.conn.address.c_str(), ipv4_second_opinion(a).c_str());
        return false;
    }
    if (f.status == 299) {
        acme_log(2, "preflight OK for %s (redirect to https \xE2\x80\x94 CA accepts this)", a.domain);
        return true;
    }
    if (accepted_by_ca(f, a)) {
        acme_log(2, "preflight OK for %s (200, body matches)", a.domain);
        return true;
    }
    acme_log(0, "preflight FAILED for %s: HTTP %d", a.domain, f.status);
    log_failure_paragraph(a, f);
    std::string ipv6_note;
    if (f.over_ipv6()) {
        const std::string opinion = ipv4_second_opinion(a);
        acme_log(0,
                 "preflight: %s: this answer came over IPv6 from %s \xE2\x80\x94 the CA tries IPv6 first and will get "
                 "it too; %s",
                 a.domain, f.conn.address.c_str(), opinion.c_str());
        ipv6_note = " over IPv6 from " + f.conn.address + " (" + opinion + ")";
    }
    webserver::situation s = failure_situation(a, f);
    // One block per name: the local answer's, when it is the same error
    // (IIS shows its detailed page only to local clients), else the public one.
    std::optional<local_answer> local;
    if (f.status >= 400) local = loopback_check(a, f.status);
    if (local && local->rc == 0 && local->status == f.status) {
        s.status = local->status;
        s.body = local->body.get();
        if (s.server == webserver::kind::unknown) s.server = webserver::identify("", s.body);
    }
    webserver::explain(s);
    acme_set_error("preflight failed for %s: the CA will fetch %s and must get exactly the key authorization; got "
                   "HTTP %d%s",
                   a.domain, a.fetch_url, f.status, ipv6_note.c_str());
    return false;
}

// 0 when every domain serves its answer; -1 (g_err set) otherwise.
int preflight() {
    if (g.skip_preflight) {
        acme_log(1, "preflight: SKIPPED by request \xE2\x80\x94 a failure now costs a real CA attempt");
        return 0;
    }
    std::vector<const acme_authz *> checked;
    std::vector<std::string> urls;
    for (int i = 0; i < authz_entries(); ++i) {
        const acme_authz &a = g.authz[i];
        if (is_valid(a) || !a.fetch_url[0]) continue;
        checked.push_back(&a);
        urls.emplace_back(a.fetch_url);
    }
    std::vector<challenge_fetch> fetched = fetch_challenges(urls);
    int failures = 0;
    for (size_t i = 0; i < checked.size(); ++i)
        if (!preflight_entry(*checked[i], fetched[i])) ++failures;
    if (failures == 0) {
        acme_log(2, "preflight: all %d domain(s) reachable", g.authz_count);
        return 0;
    }
    acme_log(0,
             "preflight: %d domain(s) unreachable \xE2\x80\x94 aborting BEFORE asking the CA (this protects your "
             "rate limit). Fix routing then retry, or pass --skip-preflight to force.",
             failures);
    if (!g_err[0]) acme_set_error("preflight failed for %d domain(s) \xE2\x80\x94 see log", failures);
    return -1;
}

// An authorization being waited on: its status so far and its polls.
struct pending_authz {
    acme_authz *a;
    char status[32];
    poll_schedule polls;
};

// The authorizations still to settle, in entry order.
struct pending_list {
    std::optional<pending_authz> item[ACME_MAX_NAMES];
    int count = 0;
};

// Tells the CA that every pending challenge is ready to be fetched; each
// authorization's polls start from the answer to its own challenge (or from
// now, when it has no challenge to answer).
int trigger_challenges(pending_list *pending) {
    for (int i = 0; i < authz_entries(); ++i) {
        acme_authz &a = g.authz[i];
        if (is_valid(a)) continue;
        std::optional<pending_authz> &p = pending->item[pending->count];
        if (!a.challenge_url[0]) {
            p.emplace(pending_authz{&a, "pending", poll_schedule(kAuthzPollLimit, nullptr)});
            ++pending->count;
            continue;
        }
        acme_log(2, "validate: responding to challenge for %s", a.domain);
        ca_response resp;
        if (jws_post(a.challenge_url, "{}", resp) != 0) return -1;
        if (!expect_reply(resp, "challenge respond", a.challenge_url, {200}, false)) return -1;
        p.emplace(pending_authz{&a, "pending", poll_schedule(kAuthzPollLimit, resp.retry_after())});
        ++pending->count;
        acme_log_blob(4, "challenge respond", resp.body_or_empty(), resp.body_len(), 2000);
    }
    return 0;
}

}  // namespace

ca_problem invalid_reason(const json_doc &doc) {
    int arr = doc.top("challenges");
    if (arr >= 0 && doc.type(arr) == JSON_ARRAY)
        for (int e = doc.next_child(arr, arr); e >= 0; e = doc.next_child(arr, e)) {
            int err = doc.type(e) == JSON_OBJECT ? doc.member(e, "error") : -1;
            if (err < 0 || doc.type(err) != JSON_OBJECT) continue;
            ca_problem p = read_problem(doc.raw(err));
            if (!p.type.empty() || !p.detail.empty()) return p;
        }
    int err = doc.top("error");
    if (err >= 0 && doc.type(err) == JSON_OBJECT) return read_problem(doc.raw(err));
    return read_problem(doc.raw(0));
}

namespace {

// One POST-as-GET of the authorization; updates status (kept when the
// answer has none) and when the CA wants to be asked again. -1 with g_err
// set when no usable answer came.
int poll_authorization_once(const acme_authz &a, char (&status)[32], poll_schedule *polls) {
    ca_response resp;
    if (jws_post(a.authz_url, "", resp) != 0) return -1;
    polls->answered(resp.retry_after());
    // The HTTPS client hands back an empty text, never null, for an empty body.
    if (!expect_reply(resp, "authz poll", a.authz_url, {200})) return -1;
    json_parser parser{0, 0, -1};  // -1: no enclosing token yet
    json_token tokens[512];
    int n = jsmn_parse(&parser, resp.body(), resp.body_len(), tokens, 512);
    if (n <= 0) return 0;
    json_doc doc{resp.body(), tokens, n};
    doc.copy(doc.top("status"), status);
    if (strcmp(status, "invalid") != 0) return 0;
    ca_problem why = invalid_reason(doc);
    if (!why.detail.empty()) acme_set_error("authorization invalid: %s", describe_problem(why).c_str());
    return 0;
}

// Records how the polling of an entry ended; 0 when valid.
int settle(acme_authz &a, const char *status) {
    set_field(a.status, status);
    if (strcmp(status, "valid") == 0) {
        acme_log(2, "validate: %s VALID", a.domain);
        return 0;
    }
    int hits = 0, served = 0, misses = 0;
    acme_http01_counters(&hits, &served, &misses);
    acme_log(0, "validate: %s ended '%s'. Listener saw hits=%d served=%d misses=%d", a.domain, status, hits, served,
             misses);
    if (g.mode != 1 && hits == 0)
        acme_log(0,
                 "validate: the CA never reached our listener \xE2\x80\x94 the request died before us (DNS A record, "
                 "firewall/NAT on :80, or the IIS rewrite rule is not forwarding to 127.0.0.1:%d)",
                 g.listen_port);
    if (!g_err[0]) acme_set_error("authorization for %s ended: %s", a.domain, status);
    return -1;
}

// Polls the pending authorizations in rounds: the CA validates them side by
// side, so each is asked again as soon as its own curve allows, earliest
// first (entry order among equals). 0 when all are valid; at the first that
// ends otherwise (or runs out of time), -1 and the rest are left.
int await_authorizations(pending_list &list) {
    std::optional<pending_authz> *pending = list.item;
    int count = list.count;
    while (count > 0) {
        int next = 0;
        for (int i = 1; i < count; ++i)
            if (pending[i]->polls.due() < pending[next]->polls.due()) next = i;
        pending_authz &p = *pending[next];
        if (p.polls.wait_next()) {
            if (poll_authorization_once(*p.a, p.status, &p.polls) != 0) return -1;
            acme_log(3, "validate: %s authz status=%s (try %d/%d)", p.a->domain, p.status, p.polls.polls(),
                     p.polls.most_polls());
            bool ended = strcmp(p.status, "valid") == 0 || strcmp(p.status, "invalid") == 0;
            if (!ended) continue;
        }
        if (settle(*p.a, p.status) != 0) return -1;
        std::move(pending + next + 1, pending + count, pending + next);  // keeps entry order among equals
        pending[--count].reset();
    }
    return 0;
}

int validate() {
    if (strcmp(g.state, "ordered") != 0) {
        acme_set_error("no active order");
        return -1;
    }
    // Taken first: a publication that fails part-way withdraws what it put up.
    PublishedAnswers published;
    if (publish_challenges() != 0) return -1;
    if (preflight() != 0) return -1;
    pending_list pending;
    if (trigger_challenges(&pending) != 0) return -1;
    if (await_authorizations(pending) != 0) return -1;
    published.withdraw();
    set_field(g.state, "validated");
    acme_log(2, "validate: all authorizations valid");
    return 0;
}

}  // namespace

extern "C" int acme_validate(void) {
    g_err[0] = '\0';
    return guard_entry(-1, validate);
}
