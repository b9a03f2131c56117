// SPDX-License-Identifier: Apache-2.0
// acme_init: configuration, storage directory, directory fetch, account key.

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "core/cert_store.h"
#include "core/chain_choice.h"
#include "core/core.h"
#include "core/crypto.h"
#include "core/eab.h"
#include "base/platform/files.h"
#include "base/platform/folder_trust.h"
#include "base/safe_file.h"
#include "core/keys.h"
#include "log/log.h"
#include "core/account.h"
#include "http/transport.h"

namespace {

constexpr unsigned kConfigTokens = 64;

// Whether the value v of member `name` is a string; g_err says otherwise.
// Taken as its raw text, an array would be sent to the CA as an e-mail
// address and a number would become a folder's name.
bool is_string(const json_doc &doc, const char *name, int v) {
    if (doc.type(v) == JSON_STRING) return true;
    if (doc.type(v) == JSON_ARRAY || doc.type(v) == JSON_OBJECT) {
        acme_set_error("%s is not a string (got an %s)", name, doc.type(v) == JSON_ARRAY ? "array" : "object");
    } else {
        std::string_view text = doc.raw(v);  // a bare word: printable ASCII only
        acme_set_error("%s is not a string (got %.*s)", name, (int)std::min<size_t>(text.size(), 64), text.data());
    }
    return false;
}

// Copies member `name`, a string, into its field. A value the field cannot
// hold is refused: a cut storage path or e-mail would silently point
// somewhere else.
template <size_t N>
bool read_text(const json_doc &doc, const char *name, char (&field)[N]) {
    int v = doc.top(name);
    if (v < 0) return true;
    if (!is_string(doc, name, v)) return false;
    std::string_view text = doc.raw(v);
    if (text.size() > N - 1) {
        acme_set_error("%s too long: %zu characters, at most %zu", name, text.size(), N - 1);
        return false;
    }
    set_field(field, text);
    return true;
}

// After the tokenizer refused the text: when that was for a control
// character inside a string, says so, naming the member the string belongs to.
bool control_in_string(const char *text, size_t length, const json_parser &p, const json_token *tok) {
    if (p.pos >= length || text[p.pos] != '"') return false;
    size_t at = p.pos + 1;
    while (at < length && text[at] != '"' && static_cast<unsigned char>(text[at]) >= 0x20)
        at += text[at] == '\\' ? 2 : 1;
    if (at >= length || text[at] == '"') return false;
    const unsigned code = static_cast<unsigned char>(text[at]);
    const json_token *name = p.toksuper >= 0 && (unsigned)p.toksuper < p.toknext && tok[p.toksuper].type == JSON_STRING
                                 ? &tok[p.toksuper]
                                 : nullptr;
    if (name)
        acme_set_error("%.*s holds a raw control character (0x%02x) \xE2\x80\x94 write it escaped, as JSON requires",
                       std::min(name->end - name->start, 64), text + name->start, code);
    else
        acme_set_error("config holds a raw control character (0x%02x) in a string at character %zu \xE2\x80\x94 write "
                       "it escaped, as JSON requires",
                       code, at);
    return true;
}

// Member `name`, when present, names one of the key types into *type;
// `allowed` lists the names it may take. false with g_err set otherwise.
bool read_key_type(const json_doc &doc, const char *name, const char *allowed, int *type, int *given) {
    int v = doc.top(name);
    if (v < 0) return true;
    if (!is_string(doc, name, v)) return false;
    char text[32];
    set_field(text, doc.raw(v));
    KeyType t;
    const std::string list = std::string("|") + allowed + "|";
    if (!key_type_named(text, &t) || list.find(std::string("|") + text + "|") == std::string::npos) {
        acme_set_error("%s must be %s (got %s)", name, allowed, text);
        return false;
    }
    *type = static_cast<int>(t);
    *given = 1;
    return true;
}

// The certificate and account key types and whether the stored certificate
// key is kept; absent members leave the defaults (ec256, a new key each time).
bool read_key_choices(const json_doc &doc) {
    if (!read_key_type(doc, "key_type", "ec256|ec384|rsa2048|rsa3072|rsa4096", &g.cert_key_type,
                       &g.cert_key_type_given) ||
        !read_key_type(doc, "account_key_type", "ec256|rsa2048|rsa3072|rsa4096", &g.account_key_type,
                       &g.account_key_type_given))
        return false;
    if (int v = doc.top("reuse_key"); v >= 0) g.reuse_key = doc.boolean(v);
    return true;
}

}  // namespace

int read_config(const char *config_json) {
    json_token tok[kConfigTokens];
    json_parser p{0, 0, -1, true};
    const size_t length = strlen(config_json);
    int n = jsmn_parse(&p, config_json, length, tok, kConfigTokens);
    if (n == JSON_ERROR_NOMEM) {
        acme_set_error("config too large: more than %u JSON tokens", kConfigTokens);
        return -1;
    }
    if (n == JSON_ERROR_INVAL && control_in_string(config_json, length, p, tok)) return -1;
    if (n <= 0 || tok[0].type != JSON_OBJECT) {
        acme_set_error("config not a JSON object");
        return -1;
    }
    if (size_t after = json_text_after(config_json, length, tok[0]); after < length) {
        acme_set_error("config has text after its JSON object (at character %zu)", after);
        return -1;
    }
    json_doc doc{config_json, tok, n};

    int v = doc.top("directory_url");
    if (v < 0) {
        acme_set_error("directory_url required");
        return -1;
    }
    set_field(g.storage_dir, ".");
    if (!read_text(doc, "directory_url", g.directory_url) || !read_text(doc, "email", g.email) ||
        !read_text(doc, "storage_dir", g.storage_dir) || !read_text(doc, "account_key_path", g.account_key_path))
        return -1;
    if ((v = doc.top("insecure")) >= 0) g.insecure = doc.boolean(v);

    set_field(g.listen_addr, "0.0.0.0");
    g.listen_port = 8080;
    g.mode = 0;
    if ((v = doc.top("listen_port")) >= 0) {
        bool whole = false;
        long long port = doc.integer(v, &whole);
        if (port < 1 || port > 65535) {
            char text[16];
            set_field(text, doc.raw(v));
            acme_set_error("listen_port out of range: %s", text);
            return -1;
        }
        // "80x" is a typing error, not port 80.
        if (!whole) {
            std::string_view text = doc.raw(v);
            acme_set_error("listen_port must be a whole number from 1 to 65535 (got %.*s)",
                           (int)std::min<size_t>(text.size(), 64), text.data());
            return -1;
        }
        g.listen_port = (int)port;
    }
    if (!read_text(doc, "listen_addr", g.listen_addr) || !read_text(doc, "webroot", g.webroot)) return -1;
    if (g.webroot[0]) g.mode = 1;
    if ((v = doc.top("mode")) >= 0) {
        if (!is_string(doc, "mode", v)) return -1;
        char mode[32];
        set_field(mode, doc.raw(v));
        if (strcmp(mode, "webroot") == 0) {
            g.mode = 1;
            if (!g.webroot[0]) {
                acme_set_error("webroot mode requires \"webroot\":\"C:\\\\inetpub\\\\site\"");
                return -1;
            }
        } else if (strcmp(mode, "standalone") == 0) {
            g.mode = 0;
        } else {
            acme_set_error("mode must be standalone|webroot (got %s)", mode);
            return -1;
        }
    }
    if ((v = doc.top("skip_preflight")) >= 0) g.skip_preflight = doc.boolean(v);
    if (read_eab_config(doc) != 0 || read_chain_preference(doc) != 0 || !read_key_choices(doc)) return -1;
    return 0;
}

namespace {

// The names of the directory's meta.profiles object into g.profiles. A name
// the payload could not carry as written is left out: it cannot be asked for.
void read_profiles(const json_doc &doc) {
    int meta = doc.top("meta");
    int profiles = meta >= 0 && doc.type(meta) == JSON_OBJECT ? doc.member(meta, "profiles") : -1;
    if (profiles < 0 || doc.type(profiles) != JSON_OBJECT) return;
    for (int k = doc.next_child(profiles, profiles); k >= 0; k = doc.next_child(profiles, k)) {
        std::string_view name = doc.raw(k);
        if (!is_profile_name(name)) {
            acme_log(1, "init: the CA's profile name %s is left out: it is not a plain name",
                     runlog::visible(name.substr(0, 64)).c_str());
            continue;
        }
        if (g.profile_count == (int)(sizeof g.profiles / sizeof g.profiles[0])) {
            acme_log(1, "init: the CA offers more than %d profiles; the rest are left out", g.profile_count);
            break;
        }
        set_field(g.profiles[g.profile_count++], name);
    }
    std::string list;
    for (int i = 0; i < g.profile_count; i++) list += (i ? ", " : "") + std::string(g.profiles[i]);
    if (g.profile_count) acme_log(2, "init: the CA offers the profiles %s", list.c_str());
}

// The members that say how the CA is reached: extra trust anchors, the
// system's store and a proxy. Read after read_config accepted the text.
int read_transport_members(const char *config_json, http::TransportConfig *out) {
    json_token tok[kConfigTokens];
    json_parser p{0, 0, -1, true};
    int n = jsmn_parse(&p, config_json, strlen(config_json), tok, kConfigTokens);
    json_doc doc{config_json, tok, n};
    char bundle[1024] = "", proxy[1024] = "";
    if (!read_text(doc, "ca_bundle", bundle) || !read_text(doc, "proxy", proxy)) return -1;
    out->ca_bundle = bundle;
    out->proxy = proxy;
    int v;
    if ((v = doc.top("ca_bundle_only")) >= 0) out->ca_bundle_only = doc.boolean(v);
    if ((v = doc.top("system_trust")) >= 0) out->system_trust = doc.boolean(v);
    return 0;
}

// Puts the trust and proxy settings in force and says so in the run log;
// the proxy's credentials never appear there.
int set_up_transport(const char *config_json) {
    http::TransportConfig transport;
    std::vector<std::string> notes;
    if (read_transport_members(config_json, &transport) != 0 || http::configure_transport(transport, &notes) != 0) {
        http::reset_transport();
        return -1;
    }
    for (const std::string &note : notes) acme_log(2, "init: %s", note.c_str());
    if (g.insecure)
        acme_log(1, "init: insecure: the CA's TLS certificate is not verified \xE2\x80\x94 for test CAs only");
    return 0;
}

// Fetches the CA's directory into the three URLs; 0, or -1 with g_err set.
int fetch_directory() {
    ca_response r;
    pace_ca_request(g.directory_url);
    if (https_request_kept("GET", g.directory_url, nullptr, nullptr, g.insecure, r.get(), nullptr) != 0) return -1;
    // A server that says the page does not exist was reached: the URL is wrong, not the network.
    const bool no_such_page = r.status() == 404 || r.status() == 410;
    if (!expect_reply(r, "directory fetch", g.directory_url, {200}, false,
                      no_such_page ? " \xE2\x80\x94 the server answered but has no ACME directory at this URL: "
                                     "check the directory URL"
                                   : " \xE2\x80\x94 check internet access / proxy / TLS interception on this machine"))
        return -1;
    acme_log_blob(4, "directory json", r.body(), r.body_len(), 4000);
    json_token tok[128];
    json_parser p{0, 0, -1};
    int n = jsmn_parse(&p, r.body_or_empty(), r.body_len(), tok, 128);
    json_doc doc{r.body_or_empty(), tok, n};
    int nonce = n >= 2 ? doc.top("newNonce") : -1, account = n >= 2 ? doc.top("newAccount") : -1,
        order = n >= 2 ? doc.top("newOrder") : -1;
    if (nonce < 0 || account < 0 || order < 0) {
        acme_set_error("directory missing newNonce/newAccount/newOrder");
        return -1;
    }
    if (!read_ca_url(doc, nonce, "directory \"newNonce\"", g.url_new_nonce) ||
        !read_ca_url(doc, account, "directory \"newAccount\"", g.url_new_account) ||
        !read_ca_url(doc, order, "directory \"newOrder\"", g.url_new_order))
        return -1;
    read_profiles(doc);
    const int meta = doc.top("meta");
    const int required = meta >= 0 && doc.type(meta) == JSON_OBJECT ? doc.member(meta, "externalAccountRequired") : -1;
    g.external_account_required = required >= 0 && doc.raw(required) == "true";
    // Optional (RFC 8555 section 7.1.1): revocation and key change refuse to run without them.
    if (!read_ca_url(doc, doc.top("revokeCert"), "directory \"revokeCert\"", g.url_revoke_cert) ||
        !read_ca_url(doc, doc.top("keyChange"), "directory \"keyChange\"", g.url_key_change))
        return -1;
    return 0;
}

// A fresh storage folder takes an empty file even on a full disk: before the
// CA is asked, a key's worth of bytes is written and synced beside the
// account key that is to be made, then removed. 0, or -1 with g_err set.
int check_room_for_new_key(const char *key_path) {
    if (platform::exists_no_follow(key_path)) return 0;
    static const char kProbe[4096] = {};
    files::Staged probe;
    std::string why;
    if (files::stage(key_path, kProbe, sizeof kProbe, 0600, &probe, &why) != 0) {
        acme_set_error("cannot use storage directory %s: %s", g.storage_dir, why.c_str());
        acme_log(0, "%s", g_err);
        return -1;
    }
    files::discard(probe);
    return 0;
}

// A key kept apart from the storage folder is held to the same rule: only
// root and this user may change its folder. 0, or -1 with g_err set.
int account_folder_check(const char *key_path) {
    std::string folder = key_path, why;
#ifdef _WIN32
    const size_t cut = folder.find_last_of("/\\");
#else
    const size_t cut = folder.find_last_of('/');
#endif
    folder = cut == std::string::npos ? "." : cut == 0 ? folder.substr(0, 1) : folder.substr(0, cut);
    if (platform::folder_is_private(folder.c_str(), &why)) return 0;
    acme_set_error("cannot use the account key %s: %s \xE2\x80\x94 keys are kept only where no other user can change "
                   "them",
                   key_path, why.c_str());
    acme_log(0, "%s", g_err);
    return -1;
}

int init(const char *config_json) {
    if (!config_json) {
        acme_set_error("config_json is NULL");
        return -1;
    }
    if (read_config(config_json) != 0) return -1;
    acme_log(2, "init: directory=%s", g.directory_url);
    acme_log(2, "init: email=%s storage=%s insecure=%d", g.email, g.storage_dir, g.insecure);
    acme_log(2, "init: mode=%s listen=%s:%d webroot=%s skip_preflight=%d", g.mode == 1 ? "webroot" : "standalone",
             g.listen_addr, g.listen_port, g.webroot[0] ? g.webroot : "(n/a)", g.skip_preflight);
    log_eab_config();
    log_chain_preference();
    acme_log(2, "init: key_type=%s account_key_type=%s reuse_key=%d",
             key_type_name(static_cast<KeyType>(g.cert_key_type)),
             key_type_name(static_cast<KeyType>(g.account_key_type)), g.reuse_key);
    if (set_up_transport(config_json) != 0) return -1;

    // An existing directory is fine; whether it takes files is checked next,
    // before anything is asked of the CA.
    platform::make_directory(g.storage_dir, true);
    if (storage_check(g.storage_dir) != 0) return -1;
    storage_recover(g.storage_dir);
    if (g.account_key_path[0]) {
        if (account_folder_check(g.account_key_path) != 0) return -1;
    } else {
        snprintf(g.account_key_path, sizeof g.account_key_path, "%s/%s", g.storage_dir, "account.key");
    }
    const char *key_path = g.account_key_path;
    if (check_room_for_new_key(key_path) != 0) return -1;
    if (seed_global_drbg() != 0) return -1;
    if (fetch_directory() != 0) return -1;

    if (settle_key_change() != 0) return -1;
    if (load_or_create_account_key(key_path, static_cast<KeyType>(g.account_key_type), g.account_key_type_given) != 0)
        return -1;
    if (account_jwk(&g_acct_key, g.jwk_json, sizeof g.jwk_json, g.thumbprint) != 0) return -1;
    if (check_eab_required() != 0) return -1;

    set_field(g.state, "inited");
    g.inited = 1;
    acme_log(2, "init: OK (newNonce=%s)", g.url_new_nonce);
    acme_log(3, "init: account thumbprint=%s", g.thumbprint);
    return 0;
}

}  // namespace

extern "C" int acme_init(const char *config_json) {
    g_err[0] = '\0';
    https_close_kept();  // a new run may go to another CA
    http::reset_transport();
    memset(&g, 0, sizeof g);
    set_field(g.state, "idle");
    try {
        return init(config_json);
    } catch (const std::bad_alloc &) {
        acme_set_error("oom");
        return -1;
    }
}
