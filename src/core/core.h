// SPDX-License-Identifier: Apache-2.0
// The engine's own record and steps: the client record, the process-wide
// buffers, signed requests, the order table and the publication steps.
#pragma once
#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <exception>
#include <memory>
#include <initializer_list>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "base/c_boundary.h"
#include "base/json.h"
#include "base/text.h"
#include "http/http.h"
#include "http/prober.h"
#include "lumivane_acme.h"

struct acme_authz {
    char domain[256];
    int wildcard;
    char authz_url[512];
    char challenge_url[512];
    char token[128];
    char key_authorization[512];
    char fetch_url[512];
    char file[1024];
    char status[32];
};

constexpr int ACME_MAX_NAMES = 16;

struct acme_client {
    int inited;
    char directory_url[512];
    char email[256];
    char storage_dir[512];
    // "account_key_path": the account key apart from the certificates (a key
    // shared by several storage folders); empty: storage_dir/account.key.
    // acme_init fills it in either way: every unit that reads, writes or
    // renames the key takes the path from here.
    char account_key_path[600];
    int insecure;
    char url_new_nonce[512];
    char url_new_account[512];
    char url_new_order[512];
    // Optional directory members; empty when the CA offers none.
    char url_revoke_cert[512];
    char url_key_change[512];
    char nonce[256];
    char account_kid[512];
    char jwk_json[1536];  // room for the JWK of an RSA key of 8192 bits
    char thumbprint[64];
    // Why the account key in use is not the one in the storage directory (it
    // serves this run only); empty when it is.
    char account_key_problem[700];
    // External Account Binding: the key id and the decoded HMAC key the CA
    // issued (a secret: never logged, stored or shown), and the SHA-2 size of
    // the MAC (256, 384, 512; 0 when none is configured).
    char eab_kid[256];
    unsigned char eab_mac_key[256];
    size_t eab_mac_key_len;
    int eab_hash_bits;
    // The directory's meta.externalAccountRequired.
    int external_account_required;
    // The issuer common name of the top certificate of the chain to prefer; empty: the CA's default chain.
    char preferred_chain[256];
    // The key types asked for (KeyType values, keys.h) and whether the
    // configuration named them; reuse_key keeps the stored certificate key.
    int cert_key_type;
    int cert_key_type_given;
    int account_key_type;
    int account_key_type_given;
    int reuse_key;
    char order_url[512];
    char finalize_url[512];
    char certificate_url[512];
    char order_status[32];
    // The CA has issued the certificate at certificate_url for g_cert_key, and
    // it is not stored yet: a repeated finalize only downloads it.
    int certificate_issued;
    // The CA may hold a CSR of this order for g_cert_key: a finalize was sent
    // and no answer has said what became of it. A repeated finalize then asks
    // the CA for the order before it sends anything else.
    int csr_submitted;
    int domain_count;
    char domains[ACME_MAX_NAMES][256];
    int authz_count;
    acme_authz authz[ACME_MAX_NAMES];
    char state[16];
    int mode;  // 0 standalone, 1 webroot
    int listen_port;
    char listen_addr[64];
    char webroot[1024];
    int skip_preflight;
    // The profiles the CA's directory offers (meta.profiles), and the one the
    // current order asks for (empty: the CA's default).
    int profile_count;
    char profiles[16][64];
    char profile[64];
};

extern acme_client g;
extern char g_err[1024];
extern char g_json_out[65536];
extern char g_key_pem[8192];
extern char g_cert_pem[65536];
extern char g_path_key[600];
extern char g_path_fullchain[600];
extern int g_drbg_inited;
extern int g_keys_inited;


// ---- Responses of the CA ----

// One response of the CA; its body is released on every path.
class ca_response {
public:
    ca_response() : r_{}, extra_{} {}
    ca_response(const ca_response &) = delete;
    ca_response &operator=(const ca_response &) = delete;
    ~ca_response() { free(r_.body); }
    acme_http_resp *get() { return &r_; }
    https_reply_extra *extra() { return &extra_; }
    const char *retry_after() const { return extra_.retry_after; }
    int status() const { return r_.status; }
    const char *location() const { return r_.location; }
    bool has_body() const { return r_.body != nullptr && r_.body_len > 0; }
    const char *body() const { return r_.body; }
    const char *body_or_empty() const { return r_.body ? r_.body : ""; }
    size_t body_len() const { return r_.body ? r_.body_len : 0; }
    std::string_view text() const { return {body_or_empty(), body_len()}; }

private:
    acme_http_resp r_;
    https_reply_extra extra_;
};

// ---- Host input (init.cpp, order.cpp); no I/O, so the fuzz targets reach them too ----

// The configuration JSON of acme_init into g: 0, or -1 with g_err set.
int read_config(const char *config_json);
// The "domains" array of acme_order's argument into g.domains (its "replaces" checked
// too, its "profile" into g.profile): 0, or -1 with g_err set.
int read_domains(const char *domains_json);
// Whether text can be a profile's name: what the payload and the status
// report take as written (letters, digits, '.', '_', '-'; at most 63).
bool is_profile_name(std::string_view text);

// Registers the account key with the CA (or finds its account) into
// g.account_kid (order.cpp): 0, or -1 with g_err set.
int register_account();

// ---- Reading a CA reply (ca_reply.cpp) ----

// The problem document of an error reply (RFC 8555 section 6.7), decoded.
struct ca_problem {
    std::string type;    // "urn:ietf:params:acme:error:badNonce"; empty when absent
    std::string detail;  // for people; empty when absent
};
// The "type" and "detail" of a body that is a JSON object; empty otherwise.
ca_problem read_problem(std::string_view body);
// Whether the problem is the ACME error `name` (e.g. "badNonce").
bool problem_is(const ca_problem &p, std::string_view name);
// "detail (type)", or whichever of the two is there.
std::string describe_problem(const ca_problem &p);
// The text of a raw JSON string value, escapes decoded.
std::string json_string_text(std::string_view raw);

// Checks the reply to `operation` (a name like "newOrder") sent to url: true
// when its status is one of `ok` and, if need_body, it has a body. Otherwise
// sets g_err to "<operation> HTTP <status> from <url>: <why><advice>", where
// why is the problem's detail and type (or the start of a body that is no
// problem document) and the Retry-After the CA sent; logs it at ERROR, the
// body at DEBUG, and returns false.
bool expect_reply(const ca_response &r, const char *operation, const char *url, std::initializer_list<int> ok,
                  bool need_body = true, const char *advice = nullptr);

// ---- Values from the CA, checked where they enter (ca_reply.cpp) ----

// Whether text is non-empty base64url (RFC 4648 section 5, no padding): the
// alphabet of tokens and nonces.
bool base64url_only(std::string_view text);
// Whether the CA's URL `what` (e.g. "order \"finalize\"") may be sent to: an
// https URL with a host, no blank, control character or backslash, at most
// max_len characters. Otherwise sets g_err to "refusing the CA's <what> URL:
// <why> (<the URL, shown escaped>)", logs it at ERROR and returns false.
bool usable_ca_url(std::string_view url, const char *what, size_t max_len = 511);
// The URL held by token `index` of doc (a JSON string, escapes decoded) into
// a field of `size` bytes after usable_ca_url. An absent member (-1) leaves
// the field as it was; false with g_err set when the URL is refused.
bool read_ca_url(const json_doc &doc, int index, const char *what, char *field, size_t size);
template <size_t N>
bool read_ca_url(const json_doc &doc, int index, const char *what, char (&field)[N]) {
    return read_ca_url(doc, index, what, field, N);
}

// ---- Signed requests ----

// Sends payload as a JWS POST to url, signed with the account key (ES256 or
// RS256; use_jwk: JWK header for newAccount, else key id). 0 = a response
// arrived (caller owns resp->body), -1 = failure with g_err set and nothing
// to release. `extra`, when given, receives the headers of the reply that
// the record has no room for.
int jws_post(const char *url, const char *payload, int use_jwk, acme_http_resp *resp,
             https_reply_extra *extra = nullptr);
// jws_post into a ca_response, with its extra headers.
inline int jws_post(const char *url, const char *payload, ca_response &resp) {
    return jws_post(url, payload, 0, resp.get(), resp.extra());
}

// ---- Waiting on the CA (polling.cpp) ----

using poll_ms = std::chrono::milliseconds;

// The clock the polls are scheduled on. Tests replace it with a scripted one;
// it is not reachable through the exported interface, the configuration or
// the environment.
struct poll_clock {
    poll_ms (*now)();              // monotonic
    void (*sleep_for)(poll_ms);    // never called with a negative or zero wait
    std::time_t (*wall_now)();     // to read a Retry-After given as a date
};
extern poll_clock g_poll_clock;

// The longest wait a Retry-After can ask for: a CA asking for more is still
// polled, just not later than this after the previous poll.
constexpr poll_ms kMaxRetryAfter{60000};

// The delay a Retry-After value asks for (seconds, or an HTTP date), at most
// kMaxRetryAfter; zero when the value is empty, unreadable or in the past.
poll_ms retry_after_delay(std::string_view value, std::time_t now);
// When to poll next after a reply read now: `least` later, or later still
// when the reply's Retry-After asks for more.
poll_ms next_poll_due(poll_ms least, const char *retry_after);
// Sleeps on g_poll_clock until `due` (returns at once when it has passed).
void sleep_until_due(poll_ms due);

// The wait before the next poll of a resource after `polls_made` polls: the
// CA usually settles within a second or two, so the first look comes early
// and the later ones back off (0.5 s, 1 s, 2 s, then every 3 s).
poll_ms poll_curve_step(int polls_made);

// The polls of one resource on that curve, up to a time limit counted from
// the reply that set it going. A Retry-After asking for longer than the
// curve wins.
class poll_schedule {
public:
    // Starts now; retry_after is that reply's header (may be null).
    poll_schedule(poll_ms limit, const char *retry_after);
    // Records the reply to a poll just read.
    void answered(const char *retry_after);
    // Whether the next poll still falls within the limit.
    bool in_time() const { return due_ <= end_; }
    // Sleeps until the next poll is due; false, without sleeping, when it
    // falls past the limit.
    bool wait_next();
    poll_ms due() const { return due_; }
    int polls() const { return polls_; }
    // The polls the curve fits into the limit: the most there can be.
    int most_polls() const;

private:
    poll_ms limit_, end_, due_;
    int polls_ = 0;
};

// Keeps the engine polite towards its CA: called before every request to it,
// it waits until the same URL was last asked at least 0.5 s ago and fewer
// than 10 requests went out in the last second.
void pace_ca_request(const char *url);
// Forgets the requests made so far, for a poll clock that starts anew.
void forget_ca_requests();
// The CA's reason for an invalid authorization (validate.cpp): the problem
// of the first challenge that carries one, else the authorization's own
// "error" object, else a problem at its top level.
ca_problem invalid_reason(const json_doc &doc);

// ---- Challenge publication (challenges.cpp) ----

// Makes every entry's key authorization reachable: standalone mode registers
// the tokens with the listener (starting it when needed), webroot mode writes
// one token file per entry below the web root and records its path in `file`.
// 0 when every entry with a token is published; -1 with g_err set otherwise.
int publish_challenges();
// Takes the published answers down again: stops the listener, or removes the
// token files recorded in `file`. Never fails; problems are only logged.
void withdraw_challenges();
// The challenge report (a JSON array) in g_json_out; with_preflight adds the
// live self-check of every challenge URL.
const char *challenges_to_json(int with_preflight);

// Redirects a self-check follows, as the CA does.
constexpr int kPreflightRedirects = 5;

// ---- Self-check fetches (self_check.cpp) ----

// One fetch of a challenge URL the way the CA will make it (IPv6 first,
// IPv4 when no IPv6 connection can be made), with the connection it used.
struct challenge_fetch {
    int rc = -1;  // 0: an answer (status, body); -1: none, reason in g_err
    int status = 0;
    HeapText body;
    probe_connection conn;
    probe_record record;  // fetch_challenges only: its log lines and error, to replay
    bool over_ipv6() const { return conn.family == AF_INET6; }
};
challenge_fetch fetch_challenge(const char *url, int family = AF_UNSPEC);
// The self-checks that run side by side at most.
constexpr int kChecksAtOnce = 16;
// Fetches every URL at once (kChecksAtOnce at a time), so names that do not
// answer cost one connect limit, not one each. The results come in the order
// of urls; each one's log lines and error text wait in its record until the
// caller replays them, so the log keeps that order too.
std::vector<challenge_fetch> fetch_challenges(const std::vector<std::string> &urls);
// Whether the CA accepts the answer: the HTTPS outcome, or 200 with exactly
// the key authorization.
bool accepted_by_ca(const challenge_fetch &f, const acme_authz &a);
// After a failure over IPv6: fetches the URL over IPv4 alone and says what
// the CA would have got there, e.g. "over IPv4 (192.0.2.1) the answer is
// correct". g_err is left as it was.
std::string ipv4_second_opinion(const acme_authz &a);
// "fd00::1 (Connection refused), ..." for the IPv6 addresses that did not
// take the connection before the answer came over IPv4.
std::string unreachable_ipv6(const challenge_fetch &f);
// Entries of the current order, within the table's bounds.
inline int authz_entries() { return std::clamp(g.authz_count, 0, ACME_MAX_NAMES); }
// What the CA accepts as the answer: status 200 and exactly the key authorization.
inline bool answers_key_authorization(int status, const char *body, const acme_authz &a) {
    return status == 200 && body && std::strcmp(body, a.key_authorization) == 0;
}
