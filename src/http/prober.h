// SPDX-License-Identifier: Apache-2.0
// The plain-HTTP prober as the engine uses it: the exported
// acme_http_plain_get and acme_http_plain_get_host are thin wrappers. Besides
// status and body it tells over which connection the answer came, so the
// self-check can say what the CA will see over IPv6 and over IPv4.
#pragma once
#include "base/platform/socket.h"

#include <string>
#include <vector>

// What a probe says while it runs. With a record, nothing goes to the run
// log or the last-error text, so probes can run on several threads at once;
// whoever holds the record replays it where it belongs in the log.
struct probe_record {
    struct line {
        int level;
        std::string text;
    };
    std::vector<line> lines;  // only those the run log's level lets through
    std::string error;        // the last error text set, "" when none
    // Logs the lines in order and, when there is one, sets the error text.
    void replay() const;
};

// The redirects a CA's validation server follows, and how long it waits
// for the reply of one request once connected.
constexpr int kCaMaxRedirects = 10;
constexpr int kCaReplyWaitMs = 30000;
// An answer slower than this passes, but is worth a warning.
constexpr int kSlowReplyMs = 5000;

struct probe_options {
    const char *host_header = nullptr;  // sent as Host on every hop when not empty
    int max_redirects = 5;
    // Follow a redirect only where a CA would: http or https, port 80 or
    // 443, a name rather than an IP address. The first URL is not checked.
    bool ca_redirect_rules = false;
    int reply_wait_ms = kCaReplyWaitMs;  // per hop, once connected
    int slow_reply_ms = kSlowReplyMs;
    const char *ca_name = nullptr;  // who follows an HTTPS redirect; null: "the CA"
    // AF_UNSPEC: IPv6 addresses first, IPv4 only when no IPv6 connection
    // could be made, as a CA's validation server does. AF_INET or AF_INET6:
    // that family alone.
    int family = AF_UNSPEC;
    probe_record *record = nullptr;  // null: log and set the error text directly
};

// Why a probe got no answer, for advice that fits.
enum class probe_failure { none, dns, connect, no_reply, malformed, too_many_redirects, redirect_rule, other };

// The connection of the last hop the probe made.
struct probe_connection {
    int family = 0;       // AF_INET6 or AF_INET; 0 when no connection was made
    std::string address;  // its numeric address
    // IPv6 addresses that refused or timed out the connection before the
    // answer came over another address, each as "address (reason)".
    std::vector<std::string> ipv6_unreachable;
    std::string server;  // the Server header of the last reply, "" when none
    probe_failure failure = probe_failure::none;
    bool redirect_loop = false;  // a redirect led back to a URL already fetched
    int slowest_reply_ms = 0;    // the slowest reply of the probe, when above slow_reply_ms; else 0
};

// Fetches url as the CA will. Outputs and result as acme_http_plain_get_host;
// conn (may be null) describes the last hop's connection, also on failure.
int probe_url(const char *url, const probe_options &opt, int *status_out, char **body_out, probe_connection *conn);

// "IPv6" or "IPv4" for a family, "" for none.
const char *family_name(int family);
