// SPDX-License-Identifier: Apache-2.0
// The account: looking it up, reading it, changing its key (RFC 8555
// section 7.3.5), deactivating it (section 7.3.6) and deactivating the
// authorizations of the current order (section 7.5.2).
#include "core/account.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>

#include "base/json_writer.h"
#include "base/platform/files.h"
#include "base/safe_file.h"
#include "base/text_buf.h"
#include "core/core.h"
#include "core/crypto.h"
#include "core/keys.h"
#include "log/log.h"

namespace {

using Pk = MbedOwner<mbedtls_pk_context, mbedtls_pk_init, mbedtls_pk_free>;

// Gives the callers one line for failing with a fixed text. The message is passed as an argument
// to "%s" and not as the format, so a percent sign in it stays plain text.
int fail(const char *message) {
    acme_set_error("%s", message);
    return -1;
}

// The account lookup with the key of signer (nullptr: the account key in
// use); the account URL into *kid.
int lookup_account(const jws_signer *signer, std::string *kid, bool *missing) {
    // Cleared before the request, so that a lost connection or a server error leaves it false.
    // settle_key_change deletes or keeps key files by this difference between "the CA said no" and
    // "the CA did not say".
    if (missing) *missing = false;
    static const char kPayload[] = "{\"onlyReturnExisting\":true}";
    ca_response r;
    const int rc = signer ? jws_post_signed_by(*signer, g.url_new_account, kPayload, r.get(), r.extra())
                          : jws_post(g.url_new_account, kPayload, 1, r.get(), r.extra());
    if (rc != 0) return -1;
    // Tested before expect_reply, which would log this answer as an error of level 0 and could not
    // tell it from other refusals. For settle_key_change it is an ordinary outcome.
    if (r.status() == 400 && problem_is(read_problem(r.text()), "accountDoesNotExist")) {
        if (missing) *missing = true;
        acme_set_error("account lookup at %s: the CA has no account for this key", g.url_new_account);
        return -1;
    }
    // A body is not required: the account's URL comes from the Location header, checked next.
    if (!expect_reply(r, "account lookup", g.url_new_account, {200}, false)) return -1;
    if (!r.location()[0]) {
        acme_set_error("account lookup HTTP %d from %s: no Location header naming the account", r.status(),
                       g.url_new_account);
        return -1;
    }
    // The limit comes from g.account_kid, where find_account puts the URL. *kid is written only
    // after this check, so a refused URL leaves the caller's string as it was.
    if (!usable_ca_url(r.location(), "account (newAccount Location)", sizeof g.account_kid - 2)) return -1;
    *kid = r.location();
    return 0;
}

// A P-256 key from a PEM file into key; false with *why set.
bool load_key(const std::string &path, Pk &key, std::string *why) {
    // Holds the private key in clear, so it is wiped right after parsing, before the result is
    // looked at; both the good and the bad outcome pass through the wipe.
    std::string text;
    if (files::read_stored(path.c_str(), 64 * 1024, &text, why) != 0) return false;
    // Mbed TLS takes PEM only when the length counts the terminating zero byte, hence size() + 1
    // on the text of c_str().
    const int rc = mbedtls_pk_parse_key(key.get(), reinterpret_cast<const unsigned char *>(text.c_str()),
                                        text.size() + 1, nullptr, 0, mbedtls_ctr_drbg_random, &g_drbg);
    mbedtls_platform_zeroize(text.data(), text.size());
    char jwk[1536], thumbprint[64];
    // account_jwk serves as a second test here: a key that parses but gives no account JWK is
    // refused as well. The JWK itself is dropped, and callers that need it build it again from
    // key.
    if (rc != 0 || account_jwk(key.get(), jwk, sizeof jwk, thumbprint) != 0) {
        *why = "not a P-256 EC or RSA private key";
        return false;
    }
    return true;
}

// Writes key as PEM to path, owner-only, replacing atomically; false with *why.
bool store_key(const mbedtls_pk_context *key, const std::string &path, std::string *why) {
    SecretBuffer<4096> pem;
    if (mbedtls_pk_write_key_pem(const_cast<mbedtls_pk_context *>(key), pem.data, sizeof pem.data) != 0) {
        *why = "the key cannot be written as PEM";
        return false;
    }
    // The PEM writer leaves a zero-terminated text in the buffer, so strlen gives the file's
    // length and the unused rest of the 4096 bytes is not stored.
    return files::store(path.c_str(), pem.data, strlen(reinterpret_cast<const char *>(pem.data)), 0600, why) == 0;
}

// Puts the file at from in place of to in one step, durably.
bool put_in_place(const std::string &from, const std::string &to, std::string *why) {
    // errno is read straight after the failed call, before another library call can change it.
    if (platform::replace_file(from.c_str(), to.c_str()) != 0) {
        *why = strerror(errno);
        return false;
    }
    // The rename is an entry in the directory, so the directory is synced too; otherwise a power
    // cut could bring the old name back. Its result does not change the return value, as the file
    // is already in place.
    files::sync_directory(files::directory_of(to));
    return true;
}

// A file that is already gone counts as removed. Any other failure is only logged, because the
// callers have settled their result by then and leftovers must not turn it around.
void remove_if_there(const std::string &path) {
    if (platform::remove_file(path.c_str()) != 0 && errno != ENOENT)
        acme_log(1, "account: cannot remove %s (%s)", path.c_str(), strerror(errno));
}

// Makes key the account key of this client (the file already holds it).
void adopt_in_memory(Pk &key, const char (&jwk)[1536], const char (&thumbprint)[64]) {
    // The swap leaves the previous key in the caller's Pk, which then owns it, instead of
    // overwriting it. The JWK and the thumbprint must change with the key: both describe it, and a
    // mixed set would name one key and sign with another.
    std::swap(g_acct_key, *key.get());
    set_field(g.jwk_json, jwk);
    set_field(g.thumbprint, thumbprint);
}

// The inner JWS of a key change: signed by the new key, its JWK in the
// header, no nonce (RFC 8555 section 7.3.5).
int key_change_body(const mbedtls_pk_context *new_key, const char *new_jwk, TextBuf &body) {
    char header[2048], payload[1536];
    // The JWK goes in through put because it is already JSON; the URLs are plain text and go
    // through escaped. Swapping the two would give a quoted object or an open string.
    JsonWriter h(header, sizeof header);
    h.put("{\"alg\":\"ES256\",\"jwk\":");
    h.put(new_jwk);
    h.put(",\"url\":\"");
    h.escaped(g.url_key_change);
    h.put("\"}");
    JsonWriter p(payload, sizeof payload);
    p.put("{\"account\":\"");
    p.escaped(g.account_kid);
    p.put("\",\"oldKey\":");
    // The old key's JWK is taken from g, so this must run before adopt_in_memory puts the new one
    // there.
    p.put(g.jwk_json);
    p.put("}");
    return jws_flatten(new_key, header, payload, body);
}

// Works in a fixed order: both keys on disk, the request, the new file over the key file, then the
// switch in memory. Each exit leaves on disk the key that the account has or may have, and
// settle_key_change picks up from the files left behind.
int change_key() {
    if (!g.inited) return fail("call acme_init first");
    if (!g.url_key_change[0]) return fail("account key change: the CA's directory offers no keyChange URL");
    // The change is carried through files beside the key file, so a key without a stored file is
    // refused before anything is written or sent.
    if (g.account_key_problem[0] || !g.account_key_path[0]) {
        acme_set_error("account key change: the account key in use is not stored (%s); nothing was changed",
                       g.account_key_problem);
        return -1;
    }
    // The inner request names the account by its URL. With none known yet, it is looked up with
    // the key still in use.
    if (!g.account_kid[0] && find_account() != 0) return -1;
    Pk fresh;
    if (gen_ec_key(fresh.get()) != 0) return -1;
    char jwk[1536], thumbprint[64];
    // Done before the first file is written, so a failure here has nothing to clean up.
    if (account_jwk(fresh.get(), jwk, sizeof jwk, thumbprint) != 0) return -1;

    const std::string key_path = g.account_key_path, old_copy = account_key_beside(".old"),
                      next = account_key_beside(".new");
    std::string why;
    // The old key is copied aside, and the new one is on disk before the CA
    // hears of it: a confirmation whose answer is lost must not lose the key
    // the account then has. account.key itself stays until the CA confirms.
    if (!store_key(&g_acct_key, old_copy, &why)) {
        acme_set_error("account key change: cannot write %s (%s); nothing was changed", old_copy.c_str(), why.c_str());
        return -1;
    }
    if (!store_key(fresh.get(), next, &why)) {
        remove_if_there(old_copy);
        acme_set_error("account key change: cannot write %s (%s); nothing was changed", next.c_str(), why.c_str());
        return -1;
    }
    TextBuf inner;
    // Nothing has been sent yet, so the old key is certainly still valid at the CA and both side
    // files can go.
    if (key_change_body(fresh.get(), jwk, inner) != 0) {
        remove_if_there(next);
        remove_if_there(old_copy);
        return -1;
    }
    acme_log(2, "account: asking %s to change the key of %s", g.url_key_change, g.account_kid);
    ca_response r;
    // The inner JWS, signed by the new key, travels as the payload of a request made while g still
    // holds the old key. The old key must therefore stay in g until the answer is in.
    const bool answered = jws_post(g.url_key_change, inner.c_str(), r) == 0;
    if (answered && r.status() == 200) {
        if (!put_in_place(next, key_path, &why)) {
            // The CA already has the new key, so memory switches even though the rename failed and
            // the call returns -1. The .new file stays, as it is the stored copy of the key now
            // valid.
            adopt_in_memory(fresh, jwk, thumbprint);
            acme_set_error("account key change: the CA has the new key, but it cannot replace %s (%s); it is kept "
                           "in %s and the next acme_init puts it in place",
                           key_path.c_str(), why.c_str(), next.c_str());
            acme_log(0, "%s", g_err);
            return -1;
        }
        remove_if_there(old_copy);
        // Logged before adopt_in_memory, while g.thumbprint still holds the old value for the
        // "was" part.
        acme_log(2, "account: key changed (thumbprint %s \xE2\x80\x94 was %s); %s holds the new key", thumbprint,
                 g.thumbprint, key_path.c_str());
        adopt_in_memory(fresh, jwk, thumbprint);
        return 0;
    }
    // A 4xx is the CA's refusal: nothing changed there. No answer, or a
    // server error, leaves the outcome open: both keys stay for init to settle.
    const bool refused = answered && r.status() >= 400 && r.status() < 500;
    // Called for its message, not its result: a 200 has returned above, so it fails here and puts
    // the CA's reason into g_err. A 403 then counts as refused, while a 503 or an unexpected 202
    // goes on to the unknown outcome.
    if (answered) expect_reply(r, "keyChange", g.url_key_change, {200}, false);
    if (refused) {
        remove_if_there(next);
        remove_if_there(old_copy);
        return -1;
    }
    // Copied because acme_set_error writes to g_err, which must not be source and target of the
    // same formatting.
    const std::string reason = g_err;
    acme_set_error("%s; the outcome is unknown: the new key is kept in %s and the next acme_init asks the CA which "
                   "key the account has",
                   reason.c_str(), next.c_str());
    acme_log(1, "%s", g_err);
    return -1;
}

// From the CA's 200 on, the result is 0 whatever happens to the key file: the deactivation cannot
// be taken back.
int deactivate_account() {
    if (!g.inited) return fail("call acme_init first");
    if (!g.account_kid[0] && find_account() != 0) return -1;
    ca_response r;
    if (jws_post(g.account_kid, "{\"status\":\"deactivated\"}", r) != 0) return -1;
    if (!expect_reply(r, "account deactivation", g.account_kid, {200}, false)) return -1;
    acme_log(2, "account: %s deactivated; the CA refuses its key from now on", g.account_kid);
    // With the URL emptied, later calls in this process look the account up again instead of using
    // a dead one.
    g.account_kid[0] = '\0';
    // The key can do nothing more; kept aside, so that the next run makes a
    // new account instead of failing on this one.
    if (g.account_key_path[0] && !g.account_key_problem[0]) {
        const std::string aside = account_key_beside(".deactivated");
        std::string why;
        if (put_in_place(g.account_key_path, aside, &why))
            acme_log(2, "account: its key is kept as %s; the next acme_init makes a new one", aside.c_str());
        else
            acme_log(1, "account: cannot move %s aside to %s (%s)", g.account_key_path, aside.c_str(), why.c_str());
    }
    return 0;
}

// Goes through all entries even after a failure, so one bad authorization does not keep the others
// pending. With three pending and the second failing, the first and third are deactivated and the
// call returns -1 with the second's message.
int deactivate_authorizations() {
    if (!g.inited) return fail("call acme_init first");
    if (!g.order_url[0]) return fail("no order: call acme_order first");
    int deactivated = 0;
    std::string first_error;
    for (int i = 0; i < authz_entries(); i++) {
        acme_authz &a = g.authz[i];
        if (strcmp(a.status, "pending") != 0) continue;
        ca_response r;
        if (jws_post(a.authz_url, "{\"status\":\"deactivated\"}", r) == 0 &&
            expect_reply(r, "authorization deactivation", a.authz_url, {200}, false)) {
            // The local status follows the CA's answer, so a repeated call skips this entry and
            // tries only those still pending.
            set_field(a.status, "deactivated");
            deactivated++;
            acme_log(3, "authz %s: deactivated (%s)", a.domain, a.authz_url);
        } else if (first_error.empty()) {
            // Saved at once, since the next request may overwrite g_err; the first failure is the
            // one reported.
            first_error = g_err;
        }
    }
    acme_log(2, "authz: %d pending authorization(s) deactivated", deactivated);
    if (first_error.empty()) return 0;
    acme_set_error("%s", first_error.c_str());
    return -1;
}

// The account object (RFC 8555 section 7.1.2) with what the host shows of it.
const char *read_account() {
    if (!g.inited) {
        acme_set_error("call acme_init first");
        return nullptr;
    }
    if (!g.account_kid[0] && find_account() != 0) return nullptr;
    ca_response r;
    // The empty payload makes this a POST-as-GET, ACME's signed way to read a resource.
    if (jws_post(g.account_kid, "", r) != 0) return nullptr;
    if (!expect_reply(r, "account fetch", g.account_kid, {200})) return nullptr;
    json_token tok[256];
    json_parser p{0, 0, -1};
    const int n = jsmn_parse(&p, r.body(), r.body_len(), tok, 256);
    // jsmn returns a negative number for broken JSON and for more tokens than the 256 offered;
    // zero means an empty text. All of them end here.
    if (n <= 0 || tok[0].type != JSON_OBJECT) {
        acme_set_error("account fetch from %s: the reply is not a JSON object", g.account_kid);
        return nullptr;
    }
    json_doc doc{r.body(), tok, n};
    JsonWriter w(g_json_out, sizeof g_json_out);
    w.put("{\"url\":\"");
    w.escaped(g.account_kid);
    w.put("\",\"status\":\"");
    // The raw text still has the CA's escapes, so it is decoded first and escaped again on
    // writing; otherwise a backslash would be doubled. A missing or non-string status gives an
    // empty string.
    if (int s = doc.top("status"); s >= 0 && doc.type(s) == JSON_STRING) w.escaped(json_string_text(doc.raw(s)));
    w.put("\",\"contact\":[");
    if (int c = doc.top("contact"); c >= 0 && doc.type(c) == JSON_ARRAY) {
        bool first = true;
        for (int e = doc.next_child(c, c); e >= 0; e = doc.next_child(c, e)) {
            // Entries that are not strings are skipped before first is touched, so the comma
            // depends on what was written, not on the position in the array.
            if (doc.type(e) != JSON_STRING) continue;
            w.put(first ? "\"" : ",\"");
            w.escaped(json_string_text(doc.raw(e)), 512);
            w.put('"');
            first = false;
        }
    }
    w.put("],\"key_type\":\"EC P-256\",\"thumbprint\":\"");
    w.put(g.thumbprint);
    w.put("\",\"key_path\":\"");
    w.escaped(g.account_key_path);
    w.put("\"}");
    // The text lives in a shared buffer: it is not the caller's to free, and the next write there
    // replaces it.
    return g_json_out;
}

}  // namespace

std::string account_key_beside(const char *suffix) { return std::string(g.account_key_path) + suffix; }

// Goes through a local string, so a failed lookup leaves g.account_kid untouched.
int find_account(bool *missing) {
    std::string kid;
    if (lookup_account(nullptr, &kid, missing) != 0) return -1;
    set_field(g.account_kid, kid);
    acme_log(3, "account: found %s", g.account_kid);
    return 0;
}

int settle_key_change() {
    const std::string key_path = g.account_key_path, next = account_key_beside(".new"),
                      old_copy = account_key_beside(".old");
    // The .new file is itself the mark of an unfinished change; without it no request is made.
    if (!platform::exists_no_follow(next.c_str())) return 0;
    std::string why;
    Pk candidate;
    char jwk[1536], thumbprint[64];
    if (!load_key(next, candidate, &why) || account_jwk(candidate.get(), jwk, sizeof jwk, thumbprint) != 0) {
        acme_log(1, "init: %s is no usable account key (%s) \xE2\x80\x94 it is left alone", next.c_str(), why.c_str());
        return 0;
    }
    acme_log(2, "init: an earlier account key change left %s; asking the CA which key the account has", next.c_str());
    std::string kid;
    bool missing = false;
    // The candidate signs through its own signer, so the question can be asked without touching
    // the key in g.
    const jws_signer signer{candidate.get(), jwk};
    if (lookup_account(&signer, &kid, &missing) == 0) {
        if (!put_in_place(next, key_path, &why)) {
            acme_set_error("init: the CA has the account under the key in %s, but it cannot replace %s (%s)",
                           next.c_str(), key_path.c_str(), why.c_str());
            acme_log(0, "%s", g_err);
            return -1;
        }
        remove_if_there(old_copy);
        acme_log(2, "init: the CA confirms the key change of an earlier run; %s now holds the new key",
                 key_path.c_str());
        return 0;
    }
    if (missing) {
        // The CA has no account for the new key. Only when it has one for the
        // old key did the change not happen; otherwise this may be another
        // CA's storage, and neither key is given up.
        Pk current;
        char old_jwk[1536], old_thumbprint[64];
        bool old_known = false;
        // The old key is read from its file, the one that would be kept. If it cannot be loaded or
        // its lookup fails for whatever reason, old_known stays false and nothing is deleted.
        if (load_key(key_path, current, &why) && account_jwk(current.get(), old_jwk, sizeof old_jwk, old_thumbprint) == 0) {
            const jws_signer old_signer{current.get(), old_jwk};
            old_known = lookup_account(&old_signer, &kid, nullptr) == 0;
        }
        // The lookups left "no account" messages behind, which would look like an error of a call
        // that returns 0.
        g_err[0] = '\0';
        if (old_known) {
            remove_if_there(next);
            remove_if_there(old_copy);
            acme_log(2, "init: the key change of an earlier run did not happen at the CA; %s is kept, %s removed",
                     key_path.c_str(), next.c_str());
        } else {
            acme_log(1, "init: the CA has no account for %s nor for %s \xE2\x80\x94 both are left alone",
                     next.c_str(), key_path.c_str());
        }
        return 0;
    }
    // Reached when the CA gave neither a yes nor a clear no, as with a lost connection. Both files
    // stay, so the next run can ask again.
    const std::string reason = g_err;
    acme_set_error("init: an account key change of an earlier run is not settled (%s); %s and %s are both kept",
                   reason.c_str(), key_path.c_str(), next.c_str());
    acme_log(0, "%s", g_err);
    return -1;
}

extern "C" {

// g_err is emptied first, so a message left by an earlier call is not taken for one of this call.
int acme_change_account_key(void) {
    g_err[0] = '\0';
    return guard_entry(-1, [] { return change_key(); });
}

int acme_deactivate_account(void) {
    g_err[0] = '\0';
    return guard_entry(-1, [] { return deactivate_account(); });
}

int acme_deactivate_authorizations(void) {
    g_err[0] = '\0';
    return guard_entry(-1, [] { return deactivate_authorizations(); });
}

// The result type is spelled out because nullptr alone would not give const char *. On success the
// text is the buffer filled by read_account.
const char *acme_get_account(void) {
    g_err[0] = '\0';
    return guard_entry<const char *>(nullptr, [] { return read_account(); });
}

}  // extern "C"
