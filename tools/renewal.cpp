// SPDX-License-Identifier: Apache-2.0
#include "renewal.h"

#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <limits>

#include "json.h"
#include "lumivane_acme.h"
#include "platform.h"
#include "revoke_marker.h"

namespace cli {

namespace {

// One GET through the library's HTTPS client; "" with *why set on failure.
std::string https_get(const std::string &url, bool insecure, std::string *why) {
    acme_http_resp resp{};
    if (acme_https_request("GET", url.c_str(), nullptr, nullptr, insecure ? 1 : 0, &resp) != 0) {
        *why = acme_last_error();
        return "";
    }
    std::string body = resp.body ? std::string(resp.body, resp.body_len) : "";
    free(resp.body);
    if (resp.status != 200) {
        *why = "GET " + url + " answered HTTP " + std::to_string(resp.status);
        return "";
    }
    if (body.empty()) *why = "GET " + url + " answered without a body";
    return body;
}

std::string names_text(const std::vector<std::string> &names) {
    std::string out;
    for (const std::string &n : names) out += (out.empty() ? "" : ", ") + n;
    return out;
}

constexpr long long kDay = 86400;

// Why a URL from the CA cannot be asked, or "" when it can: an https URL
// with a host and no blank, control character (a decoded \r\n would add
// headers, a \u0000 would cut the path) or backslash.
std::string url_fault(const std::string &url) {
    const std::string scheme = "https://";
    if (url.compare(0, scheme.size(), scheme) != 0) return "it is not an https URL";
    if (url.size() == scheme.size() || url[scheme.size()] == '/' || url[scheme.size()] == ':')
        return "it names no host";
    for (char c : url)
        if ((unsigned char)c <= 0x20 || c == 0x7F || c == '\\')
            return "it holds a blank, a control character or a backslash";
    return "";
}

// The moment inside [start, end] at which this certificate is renewed: drawn
// from its identifier, so it is uniform over many certificates (their serials
// are random) and stays the same from one daily run to the next.
long long moment_for(const std::string &ari_id, long long start, long long end) {
    if (end <= start) return start;
    unsigned long long h = 1469598103934665603ull;  // FNV-1a
    for (unsigned char c : ari_id) h = (h ^ c) * 1099511628211ull;
    return start + (long long)(h % (unsigned long long)(end - start + 1));
}

}  // namespace

RenewalWindow query_renewal_window(const std::string &directory_url, bool insecure, const std::string &ari_id) {
    RenewalWindow w;
    std::string why;
    std::string text = https_get(directory_url, insecure, &why);
    if (text.empty()) {
        w.problem = "the CA's directory could not be read: " + why;
        return w;
    }
    std::optional<Json> dir = parse_json(text);
    std::string base = dir ? string_or(*dir, "renewalInfo") : "";
    if (base.empty()) {
        w.problem = "the CA offers no renewal information";
        return w;
    }
    if (std::string fault = url_fault(base); !fault.empty()) {
        w.problem = "the CA's renewalInfo URL is refused: " + fault;
        return w;
    }
    if (base.back() != '/') base += '/';
    text = https_get(base + ari_id, insecure, &why);
    w.retry_after = acme_last_retry_after();
    if (text.empty()) {
        w.problem = "the CA's renewal information could not be read: " + why;
        return w;
    }
    std::optional<Json> info = parse_json(text);
    const Json window = info && info->is_object() ? info->value("suggestedWindow", Json()) : Json();
    if (!parse_rfc3339(string_or(window, "start"), &w.start) || !parse_rfc3339(string_or(window, "end"), &w.end) ||
        w.end < w.start) {
        w.problem = "the CA's renewal information holds no valid suggestedWindow";
        return w;
    }
    // Only shown, but shown to people: a URL that is not one is left out.
    w.explanation = string_or(*info, "explanationURL");
    if (!url_fault(w.explanation).empty()) w.explanation.clear();
    w.known = true;
    return w;
}

namespace {
std::string directory_file(const std::string &storage) { return storage + "/.lumivane-acme.directory"; }
}  // namespace

std::string read_cert_directory(const std::string &storage) {
    std::string text, why;
    if (platform::read_file(directory_file(storage), &text, &why) != platform::ReadResult::ok) return "";
    return text.substr(0, text.find('\n'));
}

bool write_cert_directory(const std::string &storage, const std::string &directory_url) {
    // Replaced whole: a plain rename cannot replace a file on Windows.
    std::string why;
    return platform::replace_file(directory_file(storage), directory_url + "\n", &why);
}

namespace {
std::string renewal_info_file(const std::string &storage) { return storage + "/renewal-info.json"; }

constexpr long long kHour = 3600;

// "40 days", "5 days 12 hours", "7 hours": how long, for people.
std::string duration_text(long long s) {
    if (s < 0) s = 0;
    auto unit = [](long long n, const char *one) { return std::to_string(n) + " " + one + (n == 1 ? "" : "s"); };
    if (s >= 10 * kDay) return unit(s / kDay, "day");
    if (s >= kDay) return unit(s / kDay, "day") + (s % kDay >= kHour ? " " + unit(s % kDay / kHour, "hour") : "");
    if (s >= kHour) return unit(s / kHour, "hour");
    return unit(s / 60, "minute");
}

// A member that is a whole number of seconds in a sane range, or -1.
long long seconds_member(const Json &object, const char *name) {
    const Json v = object.value(name, Json());
    if (!v.is_number_integer()) return -1;
    const long long n = v.get<long long>();
    return n >= 0 && n < 32503680000LL ? n : -1;  // before the year 3000
}
}  // namespace

long long next_check_after(long long checked, long long retry_after) {
    constexpr long long kLeast = 60, kMost = 7 * kDay, kUnsaid = 6 * kHour;
    return checked + (retry_after < 0 ? kUnsaid : std::clamp(retry_after, kLeast, kMost));
}

std::optional<RenewalInfo> read_renewal_info(const std::string &storage) {
    std::string text, why;
    if (platform::read_file(renewal_info_file(storage), &text, &why, 64 * 1024) != platform::ReadResult::ok)
        return std::nullopt;
    std::optional<Json> j = parse_json(text);
    if (!j || !j->is_object()) return std::nullopt;
    RenewalInfo r;
    r.checked = seconds_member(*j, "checked");
    r.next_check = seconds_member(*j, "next_check");
    r.window_start = seconds_member(*j, "window_start");
    r.window_end = seconds_member(*j, "window_end");
    r.explanation_url = string_or(*j, "explanation_url");
    r.ari_id = string_or(*j, "ari_id");
    // A record that cannot be sound is no record: the CA is asked.
    if (r.checked < 0 || r.next_check < r.checked || r.window_start < 0 || r.window_end < r.window_start ||
        r.ari_id.empty() || r.next_check > next_check_after(r.checked, 7 * kDay))
        return std::nullopt;
    if (!url_fault(r.explanation_url).empty()) r.explanation_url.clear();
    return r;
}

bool write_renewal_info(const std::string &storage, const RenewalInfo &info, std::string *why) {
    Json j = Json::object();
    j["checked"] = info.checked;
    j["next_check"] = info.next_check;
    j["window_start"] = info.window_start;
    j["window_end"] = info.window_end;
    j["explanation_url"] = info.explanation_url;
    j["ari_id"] = info.ari_id;
    return platform::write_private_file(renewal_info_file(storage), to_text(j) + "\n", platform::Readers::owner, why);
}

long long renew_threshold(const Options &o, const StoredCert &cert) {
    if (o.days_given) return (long long)o.days * kDay;
    const long long lifetime = cert.not_after - cert.not_before;
    if (lifetime <= 0) return std::numeric_limits<long long>::max();  // no sound lifetime: renew
    return lifetime < 10 * kDay ? lifetime / 2 : lifetime / 3;
}

namespace {

// The CA's window for the certificate: the one kept from an earlier run while
// the CA's Retry-After lasts (not with --force), else the CA's answer, kept.
RenewalWindow window_for(const Options &o, const std::string &ari_id, long long now) {
    const bool keeps = !o.storage.empty();
    if (keeps && !o.force) {
        std::optional<RenewalInfo> kept = read_renewal_info(o.storage);
        if (kept && kept->ari_id == ari_id && now >= kept->checked && now < kept->next_check) {
            RenewalWindow w;
            w.known = w.cached = true;
            w.start = kept->window_start;
            w.end = kept->window_end;
            w.explanation = kept->explanation_url;
            w.next_check = kept->next_check;
            return w;
        }
    }
    RenewalWindow w = query_renewal_window(o.directory, o.insecure, ari_id);
    if (w.known && keeps) {
        RenewalInfo r{now, next_check_after(now, w.retry_after), w.start, w.end, w.explanation, ari_id};
        w.next_check = r.next_check;
        std::string why;
        // Not kept only costs a question to the CA at the next run.
        if (!write_renewal_info(o.storage, r, &why)) w.next_check = 0;
    }
    return w;
}

// The reason the lifetime rule gives, without the CA's part.
std::string lifetime_reason(const StoredCert &cert, long long left, long long threshold, bool due) {
    const long long lifetime = cert.not_after - cert.not_before;
    if (lifetime <= 0) return "the stored certificate's lifetime cannot be read from its dates";
    const std::string part = lifetime < 10 * kDay ? "half" : "a third";
    return duration_text(left) + " left of its " + duration_text(lifetime) + " lifetime" +
           (due ? ", " + part + " of it (" + duration_text(threshold) + ") or less"
                : "; renewing when " + part + " of it (" + duration_text(threshold) + ") is left");
}

}  // namespace

Decision decide_renewal(const Options &o, const StoredCert &cert, const std::string &cert_directory, long long now) {
    Decision d;
    std::vector<std::string> wanted = o.names;
    std::sort(wanted.begin(), wanted.end());
    // The CA knows the stored certificate when it answers for it; only then
    // can the new order say which certificate it replaces.
    if (cert.present && cert.problem.empty() && o.use_ari && !cert.ari_id.empty()) {
        d.window = window_for(o, cert.ari_id, now);
        if (d.window.known) d.replaces = cert.ari_id;
    }
    const long long left = cert.not_after - now;
    const long long days_left = left >= 0 ? left / kDay : -((-left + kDay - 1) / kDay);
    const long long threshold = renew_threshold(o, cert);
    // --days counts whole days as before; the lifetime rule counts seconds.
    const bool due = o.days_given ? days_left <= o.days : left <= threshold;
    if (o.force) {
        d.rule = "forced";
        d.reason = "--force: renewing although the stored certificate may still be good";
    } else if (!cert.present) {
        d.rule = "no-certificate";
        d.reason = "no stored certificate";
    } else if (!cert.problem.empty()) {
        d.rule = "unreadable";
        d.reason = cert.problem;
    } else if (!cert.key_matches) {
        d.rule = "key-mismatch";
        d.reason = "the stored key is missing or does not belong to the stored certificate";
    } else if (cert.names != wanted) {
        d.rule = "names-changed";
        d.reason = "the stored certificate covers " + names_text(cert.names) + ", not the names asked for";
    } else if (!cert_directory.empty() && cert_directory != o.directory) {
        d.rule = "ca-changed";
        d.reason = "the stored certificate came from " + cert_directory + ", not from " + o.directory;
    } else if (d.window.known && cert.not_after > now) {
        d.rule = "ari";
        // The certificate is no good after its notAfter, whatever the window says.
        std::string cut;
        if (d.window.end > cert.not_after) {
            cut = " (the CA's window ended " + utc_text(d.window.end) + ", after the certificate expires: cut to " +
                  "its expiry)";
            d.window.end = cert.not_after;
            d.window.start = std::min(d.window.start, d.window.end);
        }
        d.chosen = moment_for(cert.ari_id, d.window.start, d.window.end);
        const std::string window_text = utc_text(d.window.start) + " and " + utc_text(d.window.end);
        // Runs come about a day apart: renew on the last run before the moment.
        if (d.window.end <= now) {
            d.reason = "the CA's renewal window (between " + window_text + ") has passed" + cut;
        } else if (d.chosen <= now + kDay) {
            d.reason = "inside the CA's renewal window (between " + window_text + "); this certificate's moment " +
                       utc_text(d.chosen) + " comes before the next daily run" + cut;
        } else if (due) {
            // The backstop stands behind the window: a CA that suggests later is not waited for this close to expiry.
            d.rule = o.days_given ? "days" : "lifetime";
            d.reason = (o.days_given ? std::to_string(days_left) + " days left, --days is " + std::to_string(o.days)
                                     : lifetime_reason(cert, left, threshold, true)) +
                       " (the CA suggests renewing between " + window_text + ")" + cut;
        } else {
            d.renew = false;
            d.reason = "the CA suggests renewing between " + window_text + "; this certificate's moment is " +
                       utc_text(d.chosen) + cut;
        }
    } else {
        d.rule = o.days_given ? "days" : "lifetime";
        std::string fallback;
        if (d.window.known)
            fallback = " (the CA's renewal window, between " + utc_text(d.window.start) + " and " +
                       utc_text(d.window.end) + ", is not waited for)";
        else if (o.use_ari)
            fallback = " (" + (d.window.problem.empty() ? std::string("no renewal window") : d.window.problem) + ")";
        if (cert.not_after <= now) {
            d.reason = "the stored certificate expired on " + utc_text(cert.not_after) + fallback;
        } else if (!o.days_given) {
            d.renew = due;
            d.reason = lifetime_reason(cert, left, threshold, due) + fallback;
        } else if (!due) {
            d.renew = false;
            d.reason = std::to_string(days_left) + " days left, more than --days " + std::to_string(o.days) + fallback;
        } else {
            d.reason = std::to_string(days_left) + " days left, --days is " + std::to_string(o.days) + fallback;
        }
    }
    note_revocation(o.storage, &d);
    return d;
}

}  // namespace cli
