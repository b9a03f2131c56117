// The client record, the process-wide buffers and the engine's shared pieces:
// the JSON tokenizer with its lookup rules, signed requests, the order table.
#pragma once
#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <new>
#include <string_view>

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
    int insecure;
    char url_new_nonce[512];
    char url_new_account[512];
    char url_new_order[512];
    char nonce[256];
    char account_kid[512];
    char jwk_json[512];
    char thumbprint[64];
    char order_url[512];
    char finalize_url[512];
    char certificate_url[512];
    char order_status[32];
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

// Copies src into a fixed field of n bytes, cut to n - 1 characters.
template <size_t N>
inline void set_field(char (&dst)[N], std::string_view src) {
    size_t k = src.size() < N - 1 ? src.size() : N - 1;
    for (size_t i = 0; i < k; ++i) dst[i] = src[i];
    dst[k] = '\0';
}

// ---- JSON tokenizer (jsmn design: parent links, non-strict) ----

enum json_type { JSON_UNDEFINED = 0, JSON_OBJECT = 1, JSON_ARRAY = 2, JSON_STRING = 4, JSON_PRIMITIVE = 8 };

struct json_token {
    int type;
    int start;
    int end;
    int size;
    int parent;
};

struct json_parser {
    unsigned pos;
    unsigned toknext;
    int toksuper;
};

enum { JSON_ERROR_NOMEM = -1, JSON_ERROR_INVAL = -2, JSON_ERROR_PART = -3 };

// Tokenizes text[0..length) (stopping at a NUL) into tokens; returns the
// number of tokens filled, or -1 (too many), -2 (invalid), -3 (incomplete).
int jsmn_parse(json_parser *parser, const char *text, size_t length, json_token *tokens, unsigned capacity);

// A tokenized text: the lookups never look past the `count` filled tokens.
struct json_doc {
    const char *text;
    const json_token *tok;
    int count;

    // Index of the value of the first member `name` whose parent is `parent`
    // (0 = the outermost object), or -1 when absent or when the name is the
    // last token (no value follows).
    int member(int parent, std::string_view name) const;
    int top(std::string_view name) const { return member(0, name); }
    // Index of the next element of array/object `parent` after index `after`
    // (pass `parent` itself for the first), or -1.
    int next_child(int parent, int after) const;
    std::string_view raw(int index) const;
    int type(int index) const { return tok[index].type; }
    // Raw text of token `index` into a field of n bytes; -1 index leaves it.
    template <size_t N>
    void copy(int index, char (&dst)[N]) const {
        if (index >= 0) set_field(dst, raw(index));
    }
    // First character 1 or t.
    bool boolean(int index) const;
    // Base-10 conversion of the first 15 characters (strtol rules).
    long integer(int index) const;
};

// ---- The C boundary ----

// Runs the body of an exported function so that no exception crosses the C
// interface: an allocation failure becomes "oom" and the failure value.
template <typename R, typename F>
R guard_entry(R failure, F &&body) noexcept {
    try {
        return body();
    } catch (const std::bad_alloc &) {
        acme_set_error("oom");
    } catch (const std::exception &e) {
        acme_set_error("internal error: %s", e.what());
    }
    return failure;
}

// ---- Heap texts handed over by the prober ----

struct FreeDeleter {
    void operator()(char *p) const { free(p); }
};
// A malloc'd text (the prober's body), released on every path.
using HeapText = std::unique_ptr<char, FreeDeleter>;

// ---- Responses of the CA ----

// One response of the CA; its body is released on every path.
class ca_response {
public:
    ca_response() : r_{} {}
    ca_response(const ca_response &) = delete;
    ca_response &operator=(const ca_response &) = delete;
    ~ca_response() { free(r_.body); }
    acme_http_resp *get() { return &r_; }
    int status() const { return r_.status; }
    const char *location() const { return r_.location; }
    bool has_body() const { return r_.body != nullptr && r_.body_len > 0; }
    const char *body() const { return r_.body; }
    const char *body_or_empty() const { return r_.body ? r_.body : ""; }
    size_t body_len() const { return r_.body ? r_.body_len : 0; }
    std::string_view text() const { return {body_or_empty(), body_len()}; }

private:
    acme_http_resp r_;
};

// ---- Signed requests ----

// Sends payload as an ES256-signed JWS POST to url (use_jwk: JWK header for
// newAccount, else key id). 0 = a response arrived (caller owns resp->body),
// -1 = failure with g_err set and nothing to release.
int jws_post(const char *url, const char *payload, int use_jwk, acme_http_resp *resp);

// ---- Waiting on the CA ----

// Sleeps between CA polls (3 s before each authorization poll, 2 s before
// each order poll). Tests may point it at a shorter wait; it is not reachable
// through the exported interface, the configuration or the environment.
extern void (*g_poll_sleep)(unsigned seconds);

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
// Entries of the current order, within the table's bounds.
inline int authz_entries() { return std::clamp(g.authz_count, 0, ACME_MAX_NAMES); }
// What the CA accepts as the answer: status 200 and exactly the key authorization.
inline bool answers_key_authorization(int status, const char *body, const acme_authz &a) {
    return status == 200 && body && std::strcmp(body, a.key_authorization) == 0;
}
