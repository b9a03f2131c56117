// SPDX-License-Identifier: Apache-2.0
// The fetches of the self-check: what the CA will get for a challenge URL,
// and over IPv4 alone when the answer over IPv6 was not the right one.
#include <algorithm>
#include <atomic>
#include <cstring>
#include <exception>
#include <string>
#include <system_error>
#include <thread>
#include <vector>
#include <string_view>

#include "core/core.h"
#include "core/identifiers.h"
#include "core/self_check.h"
#include "iis/server_advice.h"
#include "log/log.h"

namespace {

// record: where the probe's lines and error go; null for the run log itself.
challenge_fetch fetch_one(const char *url, int family, probe_record *record) {
    // Probes the URL under the CA's redirect rules. The string ca must outlive the probe, as
    // opt.ca_name points into it. The body is handed to f whatever rc says, so it is released with
    // the result on failure too.
    challenge_fetch f;
    const std::string ca = ca_host();
    probe_options opt;
    opt.max_redirects = kCaMaxRedirects;
    opt.ca_redirect_rules = true;
    opt.ca_name = ca.c_str();
    opt.family = family;
    opt.record = record;
    char *raw_body = nullptr;
    f.rc = probe_url(url, opt, &f.status, &raw_body, &f.conn);
    f.body.reset(raw_body);
    return f;
}

}  // namespace

// The bare host of the directory URL, for messages: what follows the scheme, say
// "user@host:14000/dir", becomes "host". Without a scheme or a host the result is "the CA", a
// value log_failure_paragraph compares against.
std::string ca_host() {
    std::string_view url(g.directory_url);
    size_t scheme = url.find("://");
    if (scheme == std::string_view::npos) return "the CA";
    url.remove_prefix(scheme + 3);
    // The path is cut off before the search for '@', so that one in the path or query is not taken
    // for the end of user information.
    url = url.substr(0, url.find_first_of("/?#"));
    if (size_t at = url.rfind('@'); at != std::string_view::npos) url.remove_prefix(at + 1);
    // A bracketed IPv6 host is left alone, because its colons do not introduce a port.
    if (!url.empty() && url.front() != '[') url = url.substr(0, url.find(':'));
    if (url.empty()) return "the CA";
    return runlog::visible(url.substr(0, 255));
}

challenge_fetch fetch_challenge(const char *url, int family) { return fetch_one(url, family, nullptr); }

// Results come back in the order of urls, whichever thread fetched them. The calling thread works
// too, so the fetches are completed even if no helper can be started.
std::vector<challenge_fetch> fetch_challenges(const std::vector<std::string> &urls) {
    std::vector<challenge_fetch> out(urls.size());
    std::atomic<size_t> next{0};
    // Each fetch touches only its own slot and record: nothing global.
    auto work = [&urls, &out, &next] {
        // The atomic increment hands each index to one thread. A thread stops at the first index
        // past the end, so an empty list ends at once.
        for (size_t i; (i = next++) < urls.size();) {
            probe_record record;
            try {
                out[i] = fetch_one(urls[i].c_str(), AF_UNSPEC, &record);
            } catch (const std::exception &e) {  // no exception may end a thread
                // Drops whatever the failed fetch left in the slot. The record is declared outside
                // the try, so lines gathered before the exception are kept beside the error.
                out[i] = challenge_fetch{};
                record.error = std::string("preflight: ") + e.what();
            }
            out[i].record = std::move(record);
        }
    };
    std::vector<std::thread> helpers;
    // This thread counts as one of the wanted, so three URLs under a higher limit start two
    // helpers.
    const size_t wanted = std::min(urls.size(), (size_t)kChecksAtOnce);
    try {
        while (helpers.size() + 1 < wanted) helpers.emplace_back(work);
    } catch (const std::system_error &) {
        // Fewer threads only make the check slower; the ones there (and this
        // one) take the rest.
    }
    work();
    // The helpers use urls, out and next by reference, so they must end before this function
    // returns.
    for (std::thread &t : helpers) t.join();
    return out;
}

// Status 299 passes without a look at the body; any other status is judged together with the body.
// A fetch that failed is never accepted.
bool accepted_by_ca(const challenge_fetch &f, const acme_authz &a) {
    return f.rc == 0 && (f.status == 299 || answers_key_authorization(f.status, f.body.get(), a));
}

std::string ipv4_second_opinion(const acme_authz &a) {
    // The CA connects to an address identifier itself, in its one family.
    if (strcmp(identifier_type(a.domain), "ip") == 0) return "the CA connects to this address alone";
    // The comparison fetch has no record and so reports through g_err. The first fetch's error is
    // put back at the end, since the caller may still have to log it.
    std::string saved_err(g_err);
    acme_log(2, "preflight: asking %s over IPv4 alone, to compare", a.domain);
    challenge_fetch v4 = fetch_challenge(a.fetch_url, AF_INET);
    std::string opinion;
    // Told apart by the start of the message, so this text must stay in step with the one the
    // probe writes.
    if (v4.rc != 0 && std::string_view(g_err).starts_with("preflight: DNS lookup failed")) {
        opinion = "the name has no IPv4 address to fall back to";
    } else if (v4.rc != 0) {
        opinion = "IPv4 does not answer either (" + std::string(g_err) + ")";
    } else if (v4.conn.family == 0) {
        // With no address family noted there is no address to name, so the sentence goes without
        // one.
        opinion = accepted_by_ca(v4, a) ? "over IPv4 the answer is correct" : "over IPv4 it is wrong as well";
    } else if (accepted_by_ca(v4, a)) {
        opinion = "over IPv4 (" + v4.conn.address + ") the answer is correct";
    } else {
        opinion = "over IPv4 (" + v4.conn.address + ") it is wrong as well (HTTP " + std::to_string(v4.status) + ")";
    }
    set_field(g_err, saved_err);
    return opinion;
}

// Joins the addresses with commas; an empty string means that none was noted as unreachable.
std::string unreachable_ipv6(const challenge_fetch &f) {
    std::string out;
    for (const std::string &a : f.conn.ipv6_unreachable) out += (out.empty() ? "" : ", ") + a;
    return out;
}

namespace {

constexpr size_t kBodyShown = 80;

// The start of a body as one quoted, escaped line.
std::string body_excerpt(const char *body) {
    // A null body reads as an empty one.
    std::string_view b(body ? body : "");
    if (b.empty()) return "an empty body";
    // Cut first and escaped afterwards, so the limit counts bytes of the body, not characters
    // printed. A body of 80 bytes is shown whole; one of 81 gets the dots.
    std::string out = "\"" + runlog::visible(b.substr(0, kBodyShown)) + "\"";
    if (b.size() > kBodyShown) out += "...";
    return out;
}

// True for an empty string as well, so the caller checks first that something follows the key.
bool only_blanks(std::string_view s) { return s.find_first_not_of(" \t\r\n") == std::string_view::npos; }

// Advice for a fetch that got no answer; the server advice covers redirects
// that went round.
webserver::advice no_answer_advice(const acme_authz &a, const challenge_fetch &f, const webserver::situation &s,
                                   std::string_view error) {
    const std::string domain(a.domain);
    const std::string port = std::to_string(g.listen_port);
    // Chosen by how the connection failed, since there is no HTTP answer to judge. The cases none
    // and other fall through to the probe's own error text.
    switch (f.conn.failure) {
        case probe_failure::dns:
            return {"the name has no address that can be looked up",
                    "publish an A (or AAAA) record for " + domain + " that points at this server"};
        case probe_failure::connect:
            return {"nothing takes connections on port 80 of " + domain + " from outside (firewall, NAT, or no server)",
                    g.mode == 1 ? "open port 80 to the web server that serves " + std::string(g.webroot)
                                : "open port 80 and send it to this tool's listener on port " + port};
        case probe_failure::no_reply:
            // The cause is known from the failure, but the fix depends on the server, so only that
            // half comes from the server advice.
            return {"the server took the connection but did not answer in time (a proxy waiting on an upstream "
                    "that never answers?)",
                    webserver::advise(s).fix};
        case probe_failure::too_many_redirects:
            // A loop is a matter of server configuration; a chain that is merely too long gets the
            // advice below.
            if (f.conn.redirect_loop) return webserver::advise(s);
            return {"the challenge URL redirects more than " + std::to_string(kCaMaxRedirects) + " times",
                    "redirect it at most once, or answer it on port 80 itself"};
        case probe_failure::redirect_rule:
            return {"a redirect goes where a CA does not follow",
                    "redirect the challenge path only to a name, over http or https on port 80 or 443, or answer it "
                    "on port 80 itself"};
        case probe_failure::malformed:
            return {"what answers on port 80 does not speak HTTP", "put the web server (or this tool) on port 80"};
        case probe_failure::none:
        case probe_failure::other:
            break;
    }
    return {std::string(error), "see the lines above (run with -v for every step)"};
}

}  // namespace

// Gathers what webserver::advise judges by: the answer received, the server guessed from header
// and body, and how this run publishes its challenges. Mode 1 means through the webroot, any other
// the built-in listener.
webserver::situation failure_situation(const acme_authz &a, const challenge_fetch &f) {
    webserver::situation s;
    s.status = f.status;
    s.body = f.body.get();
    s.server_header = f.conn.server;
    s.server = webserver::identify(f.conn.server, f.body.get());
    s.redirect_loop = f.conn.redirect_loop;
    s.how = g.mode == 1 ? webserver::publish::webroot : webserver::publish::listener;
    s.listen_port = g.listen_port;
    s.webroot = g.webroot;
    s.domain = a.domain;
    return s;
}

// For a fetch that failed, g_err must still hold that fetch's error when this is called, because
// the reason is read from there and not from f.
void log_failure_paragraph(const acme_authz &a, const challenge_fetch &f) {
    const std::string ca = ca_host();
    const webserver::situation s = failure_situation(a, f);
    const std::string who = ca == "the CA" ? ca : "the CA (" + ca + ")";
    acme_log(0, "self-check: %s: %s will fetch %s", a.domain, who.c_str(), a.fetch_url);
    webserver::advice adv;
    if (f.rc != 0) {
        std::string_view error(g_err);
        // 11 is the length of the prefix "preflight: ".
        if (error.starts_with("preflight: ")) error.remove_prefix(11);
        acme_log(0, "self-check:   and gets no answer: %.*s", (int)error.size(), error.data());
        adv = no_answer_advice(a, f, s, error);
    } else {
        // The header comes from a remote server, so it is shortened and escaped before it reaches
        // the log.
        const std::string server = f.conn.server.empty() ? std::string("a server that sends no Server header")
                                                         : runlog::visible(f.conn.server.substr(0, 80));
        acme_log(0, "self-check:   and gets HTTP %d from %s%s: %s", f.status, server.c_str(),
                 f.status == 200 ? ", not the key authorization" : "", body_excerpt(f.body.get()).c_str());
        std::string_view body(f.body ? f.body.get() : "");
        std::string_view key(a.key_authorization);
        // Tested before the general advice, because the content is right and only its end is not:
        // key "abc" with body "abc\n" leaves "\n", which is all blanks. The length test keeps an
        // exact match out.
        if (f.status == 200 && body.size() > key.size() && body.starts_with(key) && only_blanks(body.substr(key.size())))
            adv = {"the answer is right but has blanks or a line end after it",
                   "serve the answer byte for byte; nothing may add a line end"};
        else
            adv = webserver::advise(s);
    }
    acme_log(0, "self-check:   likely cause: %s", adv.cause.c_str());
    acme_log(0, "self-check:   fix: %s", adv.fix.c_str());
}
