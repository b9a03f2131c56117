/* SPDX-License-Identifier: Apache-2.0 */
/* A plain C host: the public header compiles as C and the shared library
 * answers through it. */
#include <stdio.h>
#include <string.h>

#include "lumivane_acme.h"

/* Calls the library from C in a fixed order, counts failed checks and turns the count into the
   exit status. The order matters, because the calls share the library's last error. */
static int failures;

/* Reports and goes on, so one run shows each failed check. */
static void check(int ok, const char *what) {
    if (!ok) {
        fprintf(stderr, "FAILED: %s\n", what);
        failures++;
    }
}

int main(void) {
    char out[16];
    const char *status;
    check(strncmp(acme_version(), "1.2.0 (", 7) == 0, "version text");
    /* Has to come before the calls below that set an error. */
    check(acme_last_error() != NULL && acme_last_error()[0] == '\0', "no error before any call");
    check(acme_b64url("abc", 3, out) == 4 && strcmp(out, "YWJj") == 0, "base64url through the library");
    check(acme_init(NULL) == -1 && strcmp(acme_last_error(), "config_json is NULL") == 0, "init refuses NULL");
    check(acme_order("{\"domains\":[\"example.com\"]}") == -1 &&
              strcmp(acme_last_error(), "call acme_init first") == 0,
          "order needs init");
    status = acme_status();
    check(strncmp(status, "{\"state\":\"idle\",", 16) == 0, "status report");
    /* The error is the one left by the refused acme_order above. */
    check(strstr(status, "\"error\":\"call acme_init first\"}") != NULL, "status shows the error");
    check(acme_listener_running() == 0, "listener not running");
    if (failures == 0) puts("c host: all checks passed");
    return failures == 0 ? 0 : 1;
}
