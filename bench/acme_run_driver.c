/* SPDX-License-Identifier: Apache-2.0 */
/* One whole certificate run through the shared library, as a host makes it:
 * init, order, validate, finalize. Prints the seconds the run spent asleep
 * (the CA polls' waits), so the benchmark can tell them from the work. A
 * failed step prints "failed STEP SECONDS" and the run exits 1.
 * Usage: acme_run_driver DIRECTORY_URL STORAGE_DIR LOG_FILE NAME... */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

#include "lumivane_acme.h"

/* Every sleep of the process passes through these two: the executable's
 * definitions come before the C library's for the shared library too. The
 * time is measured around the real call, so it is what was slept. */
static double slept_seconds;

static double monotonic(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (double)ts.tv_sec + (double)ts.tv_nsec / 1e9;
}

#define VISIBLE __attribute__((visibility("default")))

VISIBLE int clock_nanosleep(clockid_t clock, int flags, const struct timespec *req, struct timespec *rem) {
    static int (*real)(clockid_t, int, const struct timespec *, struct timespec *);
    if (!real) *(void **)&real = dlsym(RTLD_NEXT, "clock_nanosleep");
    double start = monotonic();
    int rc = real(clock, flags, req, rem);
    slept_seconds += monotonic() - start;
    return rc;
}

VISIBLE int nanosleep(const struct timespec *req, struct timespec *rem) {
    return clock_nanosleep(CLOCK_REALTIME, 0, req, rem) == 0 ? 0 : -1;
}

int main(int argc, char **argv) {
    char config[2048], domains[4096];
    size_t used;
    int i;
    if (argc < 5) {
        fprintf(stderr, "usage: %s DIRECTORY_URL STORAGE_DIR LOG_FILE NAME...\n", argv[0]);
        return 2;
    }
    snprintf(config, sizeof config,
             "{\"directory_url\":\"%s\",\"email\":\"bench@lumivane.test\",\"storage_dir\":\"%s\","
             "\"system_trust\":true,\"listen_addr\":\"0.0.0.0\",\"listen_port\":80}",
             argv[1], argv[2]);
    used = (size_t)snprintf(domains, sizeof domains, "{\"domains\":[");
    for (i = 4; i < argc && used < sizeof domains; i++)
        used += (size_t)snprintf(domains + used, sizeof domains - used, "%s\"%s\"", i > 4 ? "," : "", argv[i]);
    if (used < sizeof domains) snprintf(domains + used, sizeof domains - used, "]}");

    acme_log_init(argv[3], 2, 0);
    {
        const char *steps[4] = {"init", "order", "validate", "finalize"};
        double busy[4];
        for (i = 0; i < 4; i++) {
            double start = monotonic(), slept_before = slept_seconds;
            int rc = i == 0 ? acme_init(config) : i == 1 ? acme_order(domains) : i == 2 ? acme_validate() : acme_finalize();
            if (rc != 0) {
                /* How long the failed step took, for the runs that are meant to fail. */
                printf("failed %s %.6f\n", steps[i], monotonic() - start);
                fprintf(stderr, "%s failed: %s\n", steps[i], acme_last_error());
                return 1;
            }
            busy[i] = monotonic() - start - (slept_seconds - slept_before);
        }
        /* Time beyond the waits in each step, then the waits; the last number is the total slept. */
        for (i = 0; i < 4; i++) printf("%s %.6f\n", steps[i], busy[i]);
    }
    printf("slept %.6f\n", slept_seconds);
    return 0;
}
