/* SPDX-License-Identifier: Apache-2.0 */
/*
 * lumivane-acme-http01: obtain TLS certificates from an ACME CA with HTTP-01.
 *
 * One client per process. Call order for one certificate:
 *   acme_log_init (optional), acme_init, acme_order,
 *   acme_get_http_challenges / acme_check_http (optional),
 *   acme_validate, acme_finalize, then the getters.
 * Integer results: 0 = success, -1 = failure with the reason in
 * acme_last_error(). Returned texts belong to the library; do not free them.
 *
 * Threads. Call the library from one thread at a time: no function takes a
 * lock, and all of them share one client record and its buffers. Calls from
 * different threads are fine when the host orders them itself (one finishes
 * before the next starts). The only thread of the library's own is the
 * challenge listener: acme_check_http and acme_validate (standalone mode),
 * acme_listener_start, acme_listener_start_at and acme_http01_start start
 * it; acme_validate (when it ends), acme_listener_stop, acme_http01_stop and
 * acme_reset stop and join it. It only answers challenge requests from the token table, counts them
 * and writes the run log; it never calls the host. Its counters, as the host
 * reads them, may lag by one request. The self-check of acme_check_http and
 * acme_validate fetches every name at once on up to 16 short-lived threads,
 * all joined before the call returns; they too never call the host.
 *
 * Waiting on the CA. acme_validate polls each authorization 0.5 s after its
 * challenge is answered, then 1 s, 2 s and 3 s after each answer, then every
 * 3 s, for at most about 90 s; acme_finalize polls the order on the same
 * curve from its finalize answer, for at most about 60 s. A Retry-After
 * asking for longer is followed, up to 60 s a wait. However the polls fall,
 * no URL of the CA is asked twice within 0.5 s and no more than 10 requests
 * go to the CA in any second. A self-check connect gives up after 5 s.
 *
 * Lifetime of returned texts. Each stays valid until the next call that
 * fills the same buffer; copy what must be kept longer:
 *   acme_status, acme_get_http_challenges, acme_check_http - one report
 *     buffer shared by the three (a status report overwrites the challenge
 *     report a host has not read yet);
 *   acme_last_error - the error buffer, emptied or rewritten by every call
 *     that can fail and by acme_set_error;
 *   acme_get_certificate, acme_get_private_key - filled by acme_finalize,
 *     emptied by acme_reset;
 *   acme_get_certificate_path, acme_get_private_key_path - filled by
 *     acme_finalize;
 *   acme_log_path - filled by acme_log_open and acme_log_init;
 *   acme_get_order_url - filled by acme_order and acme_resume_order;
 *   acme_version, and the "[]" of acme_check_http when it fails - constant.
 * Response bodies of acme_https_request (resp->body) and of
 * acme_http_plain_get / acme_http_plain_get_host (*body_out) are the
 * caller's: release them with free().
 */
#ifndef LUMIVANE_ACME_H
#define LUMIVANE_ACME_H

#include <stddef.h>

/* printf-style texts; the Windows DLL formats them with mingw-w64's C99 printf. */
#if defined(__MINGW32__)
#define ACME_PRINTF(f, a) __attribute__((format(gnu_printf, f, a)))
#elif defined(__GNUC__)
#define ACME_PRINTF(f, a) __attribute__((format(printf, f, a)))
#else
#define ACME_PRINTF(f, a)
#endif

#if defined(_WIN32)
#define ACME_API /* exported by the DLL's .def file */
#elif defined(__GNUC__)
#define ACME_API __attribute__((visibility("default")))
#else
#define ACME_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* The response of one HTTPS request (acme_https_request). */
typedef struct acme_http_resp {
    int status;
    char *body;          /* heap, NUL-terminated; caller frees with free() */
    size_t body_len;
    char nonce[256];
    char location[512];
    char content_type[128];
} acme_http_resp;

/* Frame */
ACME_API const char *acme_version(void);
ACME_API const char *acme_last_error(void);
ACME_API void acme_set_error(const char *fmt, ...) ACME_PRINTF(1, 2);

/* Client run */
ACME_API int acme_init(const char *config_json);
ACME_API int acme_order(const char *domains_json);
ACME_API const char *acme_get_http_challenges(void);
ACME_API const char *acme_check_http(void);
ACME_API int acme_validate(void);
ACME_API int acme_finalize(void);
ACME_API const char *acme_get_certificate(void);
ACME_API const char *acme_get_private_key(void);
ACME_API const char *acme_get_certificate_path(void);
ACME_API const char *acme_get_private_key_path(void);

/* Reports and control */
ACME_API const char *acme_status(void);
ACME_API int acme_reset(void);
ACME_API int acme_emit_iis_config(const char *path);
ACME_API int acme_listener_start(void);
ACME_API int acme_listener_start_at(const char *addr, int port);
ACME_API int acme_listener_stop(void);
ACME_API int acme_listener_running(void);
ACME_API void acme_listener_counters(int *hits, int *served, int *misses);
ACME_API void acme_log_init(const char *path, int level, int echo);

/* Building blocks */
ACME_API size_t acme_b64url(const void *data, size_t len, char *out);
ACME_API int acme_https_request(const char *method, const char *url, const char *content_type,
                                const char *body, int insecure, acme_http_resp *resp);
ACME_API int acme_http_plain_get_host(const char *url, const char *host_header, int *status_out,
                                      char **body_out, int max_redirects);
ACME_API int acme_http_plain_get(const char *url, int *status_out, char **body_out,
                                 int max_redirects);

/* Challenge listener */
ACME_API int acme_http01_start(const char *addr, int port);
ACME_API int acme_http01_stop(void);
ACME_API int acme_http01_running(void);
ACME_API int acme_http01_port(void);
ACME_API void acme_http01_counters(int *hits, int *served, int *misses);
ACME_API int acme_http01_add_token(const char *token, const char *keyauth);
ACME_API void acme_http01_clear_tokens(void);

/* IIS */
ACME_API int acme_write_iis_config_mode(const char *path, int port, int proxy);
ACME_API int acme_write_iis_config(const char *path, int port);
ACME_API void acme_iis_explain(int status, const char *body);

/* Run log; levels 0 ERROR, 1 WARN, 2 INFO, 3 DEBUG, 4 TRACE */
ACME_API void acme_log_open(const char *path, int level, int echo);
ACME_API void acme_log_close(void);
ACME_API const char *acme_log_path(void);
ACME_API int acme_log_level(void);
ACME_API void acme_log(int level, const char *fmt, ...) ACME_PRINTF(2, 3);
ACME_API void acme_log_blob(int level, const char *label, const char *data, size_t len, size_t max);

/* Resuming an order in a later run (a certificate the CA issued is never
 * lost with the process that ordered it). */
/* The URL of the current order (filled by acme_order and acme_resume_order,
 * emptied by acme_init), for a host that keeps it to resume the order. */
ACME_API const char *acme_get_order_url(void);
/* Gives the next acme_finalize of the current order its certificate key:
 * key_pem (a PEM private key: EC P-256 or P-384, or RSA of 2048, 3072 or
 * 4096 bits), or when NULL a new key of the configured "key_type" (or with
 * "reuse_key" the stored privkey.pem) taken now; from then on
 * acme_get_private_key returns it, so the host can keep it before the CA is
 * asked. Needs an order (acme_order or acme_resume_order). */
ACME_API int acme_prepare_certificate_key(const char *key_pem);
/* After acme_init: takes up the order at order_url (an earlier run's, its
 * Location) and asks the CA for it, waiting while it is processing. When the
 * order is valid the next acme_finalize downloads and stores its certificate;
 * when it is ready, acme_finalize finalizes it. -1 when the order cannot be
 * finished (pending, invalid, gone) or the CA was not reached. */
ACME_API int acme_resume_order(const char *order_url);
/* 1 while acme_finalize writes the stored files, else 0. The one call that
 * may run beside another thread's call, for a signal watcher that must not
 * stop a store half-way. */
ACME_API int acme_storing(void);

/* The account and revocation, after acme_init. Each returns 0 on success and
 * -1 with the reason in acme_last_error; the account is looked up at the CA
 * when no order has named it yet (never created). */
/* Revokes the first certificate of cert_pem (RFC 8555 section 7.6) with the
 * RFC 5280 reason code (0 unspecified, 1 keyCompromise, 3 affiliationChanged,
 * 4 superseded, 5 cessationOfOperation, ...), signed with the account key, or
 * with the certificate's own key when cert_key_pem (its PEM private key) is
 * given. A certificate the CA has revoked already fails, saying so. */
ACME_API int acme_revoke_certificate(const char *cert_pem, int reason, const char *cert_key_pem);
/* Changes the account key to a new P-256 key (RFC 8555 section 7.3.5). The new
 * key waits in account.key.new until the CA has confirmed, then replaces
 * account.key; when the answer is lost, the next acme_init asks the CA which
 * key the account has and keeps that one. */
ACME_API int acme_change_account_key(void);
/* Deactivates the account (RFC 8555 section 7.3.6); its key is moved aside to
 * account.key.deactivated, so the next acme_init makes a new key. */
ACME_API int acme_deactivate_account(void);
/* Deactivates the authorizations of the current order that are still pending
 * (RFC 8555 section 7.5.2), so that a dry run leaves nothing pending. */
ACME_API int acme_deactivate_authorizations(void);
/* The account as JSON: {"url","status","contact":[...],"key_type",
 * "thumbprint","key_path"}; NULL on failure. */
ACME_API const char *acme_get_account(void);

/* The seconds the reply to the last acme_https_request on this thread asked
 * to wait before asking again (its Retry-After, in seconds or as an HTTP
 * date; at most 30 days), 0 for a date gone by, -1 when the reply had none,
 * its value was unreadable or the request failed. */
ACME_API long acme_last_retry_after(void);

#ifdef __cplusplus
}
#endif

#endif
