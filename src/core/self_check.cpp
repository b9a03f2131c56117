// The fetches of the self-check: what the CA will get for a challenge URL,
// and over IPv4 alone when the answer over IPv6 was not the right one.
#include <algorithm>
#include <atomic>
#include <exception>
#include <string>
#include <system_error>
#include <thread>
#include <vector>
#include <string_view>

#include "core/core.h"

namespace {

// record: where the probe's lines and error go; null for the run log itself.
challenge_fetch fetch_one(const char *url, int family, probe_record *record) {
    challenge_fetch f;
    probe_options opt;
    opt.max_redirects = kPreflightRedirects;
    opt.family = family;
    opt.record = record;
    char *raw_body = nullptr;
    f.rc = probe_url(url, opt, &f.status, &raw_body, &f.conn);
    f.body.reset(raw_body);
    return f;
}

}  // namespace

challenge_fetch fetch_challenge(const char *url, int family) { return fetch_one(url, family, nullptr); }

std::vector<challenge_fetch> fetch_challenges(const std::vector<std::string> &urls) {
    std::vector<challenge_fetch> out(urls.size());
    std::atomic<size_t> next{0};
    // Each fetch touches only its own slot and record: nothing global.
    auto work = [&urls, &out, &next] {
        for (size_t i; (i = next++) < urls.size();) {
            probe_record record;
            try {
                out[i] = fetch_one(urls[i].c_str(), AF_UNSPEC, &record);
            } catch (const std::exception &e) {  // no exception may end a thread
                out[i] = challenge_fetch{};
                record.error = std::string("preflight: ") + e.what();
            }
            out[i].record = std::move(record);
        }
    };
    std::vector<std::thread> helpers;
    const size_t wanted = std::min(urls.size(), (size_t)kChecksAtOnce);
    try {
        while (helpers.size() + 1 < wanted) helpers.emplace_back(work);
    } catch (const std::system_error &) {
        // Fewer threads only make the check slower; the ones there (and this
        // one) take the rest.
    }
    work();
    for (std::thread &t : helpers) t.join();
    return out;
}

bool accepted_by_ca(const challenge_fetch &f, const acme_authz &a) {
    return f.rc == 0 && (f.status == 299 || answers_key_authorization(f.status, f.body.get(), a));
}

std::string ipv4_second_opinion(const acme_authz &a) {
    std::string saved_err(g_err);
    acme_log(2, "preflight: asking %s over IPv4 alone, to compare", a.domain);
    challenge_fetch v4 = fetch_challenge(a.fetch_url, AF_INET);
    std::string opinion;
    if (v4.rc != 0 && std::string_view(g_err).starts_with("preflight: DNS lookup failed")) {
        opinion = "the name has no IPv4 address to fall back to";
    } else if (v4.rc != 0) {
        opinion = "IPv4 does not answer either (" + std::string(g_err) + ")";
    } else if (v4.conn.family == 0) {
        opinion = accepted_by_ca(v4, a) ? "over IPv4 the answer is correct" : "over IPv4 it is wrong as well";
    } else if (accepted_by_ca(v4, a)) {
        opinion = "over IPv4 (" + v4.conn.address + ") the answer is correct";
    } else {
        opinion = "over IPv4 (" + v4.conn.address + ") it is wrong as well (HTTP " + std::to_string(v4.status) + ")";
    }
    set_field(g_err, saved_err);
    return opinion;
}

std::string unreachable_ipv6(const challenge_fetch &f) {
    std::string out;
    for (const std::string &a : f.conn.ipv6_unreachable) out += (out.empty() ? "" : ", ") + a;
    return out;
}
