// SPDX-License-Identifier: Apache-2.0
// Conveniences around the client record: the status report, reset, and the
// thin wrappers over the listener, the web.config writer and the run log.
#include <mbedtls/platform_util.h>

#include <cstdio>
#include <cstring>
#include <string_view>

#include "core/core.h"
#include "base/json_writer.h"
#include "core/crypto.h"
#include "base/c_boundary.h"
#include "http/transport.h"
#include "core/keys.h"

namespace {

void clear_error() { g_err[0] = '\0'; }

// The configuration members beside the first ones that a reset must keep:
// where the account key is, the chain to prefer, and a binding not yet used.
std::string kept_members() {
    char out[2048];
    JsonWriter w(out, sizeof out);
    if (g.account_key_path[0]) w.putf(",\"account_key_path\":\"%s\"", g.account_key_path);  // raw JSON text, as read
    if (g.preferred_chain[0]) {
        w.put(",\"preferred_chain\":\"");
        w.escaped(g.preferred_chain);
        w.put('"');
    }
    if (g.eab_hash_bits && g.eab_mac_key_len) {
        char key[400];
        acme_b64url(g.eab_mac_key, g.eab_mac_key_len, key);
        w.put(",\"eab_kid\":\"");
        w.escaped(g.eab_kid);
        w.putf("\",\"eab_hmac_key\":\"%s\",\"eab_alg\":\"HS%d\"", key, g.eab_hash_bits);
        mbedtls_platform_zeroize(key, sizeof key);
    }
    return out;
}

}  // namespace

extern "C" {

const char *acme_status(void) {
    int hits = 0, served = 0, misses = 0;
    acme_http01_counters(&hits, &served, &misses);
    const char *log_path = acme_log_path();

    JsonWriter out(g_json_out, sizeof g_json_out);
    out.put("{\"state\":\"");
    out.raw_string(g.state);
    out.put("\",\"order_status\":\"");
    out.raw_string(g.order_status);
    out.putf("\",\"challenge\":\"http-01\",\"mode\":\"%s\",\"listen_port\":%d,\"listener_running\":%d,"
             "\"listener_hits\":%d,\"listener_served\":%d,\"listener_misses\":%d,\"log\":\"",
             g.mode == 1 ? "webroot" : "standalone", g.listen_port, acme_http01_running(), hits, served, misses);
    out.escaped(log_path ? log_path : "");
    out.put("\",\"domains\":[");
    int count = g.domain_count < ACME_MAX_NAMES ? g.domain_count : ACME_MAX_NAMES;
    for (int i = 0; i < count; ++i) {
        out.put(i == 0 ? "\"" : ",\"");
        out.raw_string(g.domains[i]);
        out.put('"');
    }
    out.put("],\"cert_path\":\"");
    out.escaped(g_path_fullchain);
    out.put("\",\"key_path\":\"");
    out.escaped(g_path_key);
    // Only from a CA that offers profiles: the offered ones and the one asked for.
    if (g.profile_count > 0 || g.profile[0]) {
        out.put("\",\"profiles\":[");
        for (int i = 0; i < g.profile_count; ++i) {
            out.put(i == 0 ? "\"" : ",\"");
            out.raw_string(g.profiles[i]);
            out.put('"');
        }
        out.put("],\"profile\":\"");
        out.raw_string(g.profile);
    }
    // Only when there is one, so that the report of a sound run keeps its shape.
    if (g.account_key_problem[0]) {
        out.put("\",\"account_key_problem\":\"");
        out.escaped(g.account_key_problem);
    }
    out.put("\",\"error\":\"");
    out.escaped(g_err);
    out.put("\"}");
    return g_json_out;
}

int acme_reset(void) {
    int insecure = g.insecure;
    int listen_port = g.listen_port;
    int mode = g.mode;
    int skip_preflight = g.skip_preflight;
    char listen_addr[sizeof g.listen_addr];
    set_field(listen_addr, g.listen_addr[0] ? g.listen_addr : "0.0.0.0");
    char webroot[sizeof g.webroot];
    set_field(webroot, g.webroot);

    if (acme_http01_running()) acme_http01_stop();
    https_close_kept();

    char directory_url[sizeof g.directory_url];
    char email[sizeof g.email];
    char storage_dir[sizeof g.storage_dir];
    set_field(directory_url, g.directory_url);
    set_field(email, g.email);
    set_field(storage_dir, g.storage_dir);

    if (g_keys_inited) {
        mbedtls_pk_free(&g_cert_key);
        g_keys_inited = 0;
    }
    g_cert_pem[0] = '\0';
    g_key_pem[0] = '\0';

    if (g.inited == 1) {
        // The key choices, the account's place and the binding outlive a reset too.
        const std::string key_members = key_config_members() + kept_members();
        mbedtls_pk_free(&g_acct_key);
        char config[8192];
        bool has_webroot = webroot[0] != '\0';
        snprintf(config, sizeof config,
                 "{\"directory_url\":\"%s\",\"email\":\"%s\",\"storage_dir\":\"%s\",\"insecure\":%d,"
                 "\"listen_port\":%d,\"listen_addr\":\"%s\",\"mode\":\"%s\"%s%s%s,\"skip_preflight\":%d%s}",
                 directory_url, email, storage_dir, insecure, listen_port, listen_addr,
                 mode == 1 ? "webroot" : "standalone", has_webroot ? ",\"webroot\":\"" : "",
                 has_webroot ? webroot : "", has_webroot ? "\"" : "", skip_preflight, key_members.c_str());
        // The CA is reached as before: the same trust and proxy.
        return guard_entry(-1, [&] {
            const std::string again = std::string(config, strlen(config) - 1) + http::transport_members() + "}";
            return acme_init(again.c_str());
        });
    }

    memset(&g, 0, sizeof g);
    set_field(g.state, "idle");
    g.listen_port = listen_port;
    set_field(g.listen_addr, listen_addr);
    return 0;
}

int acme_emit_iis_config(const char *path) {
    clear_error();
    if (!path || !*path) path = "web.config";
    // Standalone: IIS forwards the challenge path to the listener; webroot: IIS serves the files.
    return acme_write_iis_config_mode(path, g.listen_port, g.mode != 1 ? 1 : 0);
}

int acme_listener_start(void) {
    clear_error();
    return acme_http01_start(g.listen_addr, g.listen_port);
}

int acme_listener_start_at(const char *addr, int port) {
    clear_error();
    return acme_http01_start(addr, port);
}

int acme_listener_stop(void) {
    clear_error();
    return acme_http01_stop();
}

int acme_listener_running(void) { return acme_http01_running(); }

void acme_listener_counters(int *hits, int *served, int *misses) { acme_http01_counters(hits, served, misses); }

void acme_log_init(const char *path, int level, int echo) { acme_log_open(path, level, echo); }

}  // extern "C"
