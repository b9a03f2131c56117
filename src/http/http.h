// SPDX-License-Identifier: Apache-2.0
// What the HTTPS client for the CA offers inside the library besides the
// exported acme_https_request: its trust anchors, its URL split and the
// limits it works under. Replies are read by http/message_reader.h.
#pragma once
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "lumivane_acme.h"

// The two embedded root certificates in PEM; the length counts the
// terminator, which the certificate parser requires.
constexpr size_t ACME_CA_PEM_LEN = 2730;
extern const char ACME_CA_PEM[];

// Where one request goes: host, port text and path of an https URL.
struct https_target {
    std::string host;
    std::string port = "443";
    std::string path = "/";
    bool explicit_port = false;
    // The authority as the URL wrote it, for the Host header: a CA rebuilds
    // the request URL from it and compares it with the URL it signed for.
    std::string authority() const;
};

// Splits what follows "https://": the host runs to the first ':' when that
// comes before the first '/', else to the '/'; the port text is cut to 7
// characters, the path (query included) to 511. False when the host is
// longer than 255 characters.
bool split_https_url(std::string_view rest, https_target *t);

// Time limit for the connect, the handshake and each read or write (the
// whole reply gets ten of them), and the largest reply accepted.
struct https_limits {
    int timeout_ms;
    size_t max_response;
};
constexpr https_limits HTTPS_DEFAULT_LIMITS{30000, size_t{16} << 20};

// How long a kept connection may stay idle after a reply whose Keep-Alive
// header says `keep_alive` ("" when absent): idle_ms, or less when the
// server's timeout (trusted up to a margin before it) ends sooner; 0 when
// the connection must not be kept. A timeout that is no plain number of
// seconds is not followed.
int keep_alive_idle_ms(std::string_view keep_alive, int idle_ms);

// Replaces the limits and returns the ones in force before. Tests use it to
// shorten waits; it is not reachable through the exported interface.
https_limits https_set_limits(https_limits limits);

// Reply headers that only the engine reads; the exported record keeps its
// fixed layout, so they travel beside it.
struct https_reply_extra {
    char retry_after[64];  // the Retry-After value as sent; empty when absent
    // The targets of the reply's Link headers with rel="alternate"
    // (http/link_header.h), bounded in count and length; not yet checked as
    // CA URLs.
    std::vector<std::string> alternate_links;
};

// The Retry-After text of the last reply to acme_https_request on the
// calling thread ("" when it had none or the request failed).
const char *https_last_retry_after();

// acme_https_request that also fills `extra` (which may be null).
int https_request_full(const char *method, const char *url, const char *content_type, const char *body,
                       int insecure, acme_http_resp *resp, https_reply_extra *extra);

// As https_request_full, for the engine's requests to its CA: they share one
// connection, kept open after a reply while the CA keeps it (HTTP/1.1, a
// reply that ends by its own length, no "Connection: close") and for a
// short idle time. A kept connection is checked before use; when the CA has
// closed it, a new one is made. A GET or HEAD that meets such a close is
// sent once more on a new connection; a POST only when none of it was
// written, since the CA may have acted on it.
int https_request_kept(const char *method, const char *url, const char *content_type, const char *body,
                       int insecure, acme_http_resp *resp, https_reply_extra *extra);
// Closes the kept connection, if there is one.
void https_close_kept();
