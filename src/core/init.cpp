// acme_init: configuration, storage directory, directory fetch, account key.

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string_view>

#include "core/cert_store.h"
#include "core/core.h"
#include "core/crypto.h"
#include "base/platform/files.h"
#include "core/keys.h"

namespace {

constexpr unsigned kConfigTokens = 64;

// Copies member `name` into its field. A value the field cannot hold is
// refused: a cut storage path or e-mail would silently point somewhere else.
template <size_t N>
bool read_text(const json_doc &doc, const char *name, char (&field)[N]) {
    int v = doc.top(name);
    if (v < 0) return true;
    std::string_view text = doc.raw(v);
    if (text.size() > N - 1) {
        acme_set_error("%s too long: %zu characters, at most %zu", name, text.size(), N - 1);
        return false;
    }
    set_field(field, text);
    return true;
}

}  // namespace

int read_config(const char *config_json) {
    json_token tok[kConfigTokens];
    json_parser p{0, 0, -1};
    int n = jsmn_parse(&p, config_json, strlen(config_json), tok, kConfigTokens);
    if (n == JSON_ERROR_NOMEM) {
        acme_set_error("config too large: more than %u JSON tokens", kConfigTokens);
        return -1;
    }
    if (n <= 0 || tok[0].type != JSON_OBJECT) {
        acme_set_error("config not a JSON object");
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
        !read_text(doc, "storage_dir", g.storage_dir))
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
    return 0;
}

namespace {

// Fetches the CA's directory into the three URLs; 0, or -1 with g_err set.
int fetch_directory() {
    ca_response r;
    pace_ca_request(g.directory_url);
    if (https_request_kept("GET", g.directory_url, nullptr, nullptr, g.insecure, r.get(), nullptr) != 0) return -1;
    if (!expect_reply(r, "directory fetch", g.directory_url, {200}, false,
                      " \xE2\x80\x94 check internet access / proxy / TLS interception on this machine"))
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
    doc.copy(nonce, g.url_new_nonce);
    doc.copy(account, g.url_new_account);
    doc.copy(order, g.url_new_order);
    return 0;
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

    // An existing directory is fine; whether it takes files is checked next,
    // before anything is asked of the CA.
    platform::make_directory(g.storage_dir, true);
    if (storage_check(g.storage_dir) != 0) return -1;
    storage_recover(g.storage_dir);
    if (seed_global_drbg() != 0) return -1;
    if (fetch_directory() != 0) return -1;

    char key_path[600];
    snprintf(key_path, sizeof key_path, "%s/%s", g.storage_dir, "account.key");
    if (load_or_create_account_key(key_path) != 0) return -1;
    if (ec_jwk(&g_acct_key, g.jwk_json, g.thumbprint) != 0) return -1;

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
    memset(&g, 0, sizeof g);
    set_field(g.state, "idle");
    try {
        return init(config_json);
    } catch (const std::bad_alloc &) {
        acme_set_error("oom");
        return -1;
    }
}
