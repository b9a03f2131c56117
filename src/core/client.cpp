// SPDX-License-Identifier: Apache-2.0
// The one client record, the process-wide buffers and the small reading functions.
#include <cstdarg>
#include <cstdio>

#include "core/core.h"

#ifndef LUMIVANE_GIT_REV
#define LUMIVANE_GIT_REV "0000000"
#endif

acme_client g;
char g_err[1024];
char g_json_out[65536];
char g_key_pem[8192];
char g_cert_pem[65536];
char g_path_key[600];
char g_path_fullchain[600];
int g_drbg_inited;
int g_keys_inited;


extern "C" {

const char *acme_version(void) { return "1.2.0 (" LUMIVANE_GIT_REV ")" LUMIVANE_PLATFORM_NOTE; }

const char *acme_last_error(void) { return g_err; }

void acme_set_error(const char *fmt, ...) {
    if (!fmt) {  // a host's mistake must not crash it
        g_err[0] = '\0';
        return;
    }
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(g_err, sizeof g_err, fmt, ap);
    va_end(ap);
}

const char *acme_get_certificate(void) { return g_cert_pem; }
const char *acme_get_private_key(void) { return g_key_pem; }
const char *acme_get_certificate_path(void) { return g_path_fullchain; }
const char *acme_get_private_key_path(void) { return g_path_key; }

}  // extern "C"
