// SPDX-License-Identifier: Apache-2.0
// The clock the CA polls are scheduled on, the curve they follow, what a
// Retry-After asks for, and the pace of all requests to the CA.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/platform/clock.h"
#include "core/core.h"

namespace {

poll_ms steady_now() {
    return std::chrono::duration_cast<poll_ms>(std::chrono::steady_clock::now().time_since_epoch());
}
void sleep_for(poll_ms d) { std::this_thread::sleep_for(d); }
std::time_t wall_now() { return std::time(nullptr); }

bool all_digits(std::string_view s) {
    if (s.empty()) return false;
    for (char c : s)
        if (c < '0' || c > '9') return false;
    return true;
}

int number(std::string_view s) {
    int n = 0;
    for (char c : s) n = n * 10 + (c - '0');
    return n;
}

// An HTTP date in its one current form, "Sun, 06 Nov 1994 08:49:37 GMT".
// The two obsolete forms are not sent by CAs and read as unreadable.
bool http_date(std::string_view s, std::time_t *out) {
    static constexpr std::string_view kMonths = "JanFebMarAprMayJunJulAugSepOctNovDec";
    if (s.size() != 29 || s[3] != ',' || s[4] != ' ' || s[7] != ' ' || s[11] != ' ' || s[16] != ' ' ||
        s[19] != ':' || s[22] != ':' || s.substr(25) != " GMT")
        return false;
    std::string_view day = s.substr(5, 2), year = s.substr(12, 4), hh = s.substr(17, 2), mm = s.substr(20, 2),
                     ss = s.substr(23, 2);
    size_t month = kMonths.find(s.substr(8, 3));
    if (month == std::string_view::npos || month % 3 != 0) return false;
    for (std::string_view part : {day, year, hh, mm, ss})
        if (!all_digits(part)) return false;
    std::tm tm{};
    tm.tm_mday = number(day);
    tm.tm_mon = (int)(month / 3);
    tm.tm_year = number(year) - 1900;
    tm.tm_hour = number(hh);
    tm.tm_min = number(mm);
    tm.tm_sec = number(ss);
    if (tm.tm_mday < 1 || tm.tm_mday > 31 || tm.tm_hour > 23 || tm.tm_min > 59 || tm.tm_sec > 60) return false;
    *out = platform::from_utc(&tm);
    return *out != (std::time_t)-1;
}

// Politeness towards the CA, whatever the curve asks for.
constexpr poll_ms kSameUrlGap{500};
constexpr int kRequestsPerWindow = 10;
constexpr poll_ms kRateWindow{1000};
// URLs remembered for the gap; a run asks about a few dozen at most, and one
// forgotten early was asked long enough ago.
constexpr size_t kRememberedUrls = 64;

struct sent_request {
    std::string url;
    poll_ms at{};           // when it went out; once answered, when the answer was in
    bool answered = false;  // at most when `at` says
};

// The latest requests, newest last. Guarded all the same: the host may make
// its calls from any thread, one after another.
std::mutex g_pace_mu;
std::vector<sent_request> g_sent;

void sleep_on_clock(poll_ms due) {
    poll_ms left = due - g_poll_clock.now();
    if (left > poll_ms{0}) g_poll_clock.sleep_for(left);
}

// The engine makes one request at a time: when it starts the next one or
// sleeps, the one before has had its answer. Counting it from then keeps
// every gap true however long that request took to go out. Caller holds
// g_pace_mu.
void note_answered(poll_ms now) {
    if (!g_sent.empty() && !g_sent.back().answered) g_sent.back() = {g_sent.back().url, now, true};
}

}  // namespace

poll_clock g_poll_clock = {steady_now, sleep_for, wall_now};

poll_ms retry_after_delay(std::string_view value, std::time_t now) {
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    const long long cap = kMaxRetryAfter.count() / 1000;
    long long seconds = 0;
    if (all_digits(value)) {
        for (char c : value) {
            seconds = seconds * 10 + (c - '0');
            if (seconds > cap) break;  // anything longer is capped anyway
        }
    } else {
        std::time_t at = 0;
        if (!http_date(value, &at)) return poll_ms{0};
        seconds = at > now ? (long long)(at - now) : 0;
    }
    if (seconds > cap) seconds = cap;
    return poll_ms{seconds * 1000};
}

poll_ms next_poll_due(poll_ms least, const char *retry_after) {
    const poll_ms now = g_poll_clock.now();
    poll_ms asked = retry_after && *retry_after ? retry_after_delay(retry_after, g_poll_clock.wall_now()) : poll_ms{0};
    return now + (asked > least ? asked : least);
}

void sleep_until_due(poll_ms due) {
    {
        std::lock_guard<std::mutex> lock(g_pace_mu);
        note_answered(g_poll_clock.now());
    }
    sleep_on_clock(due);
}

poll_ms poll_curve_step(int polls_made) {
    static constexpr poll_ms kSteps[] = {poll_ms{500}, poll_ms{1000}, poll_ms{2000}, poll_ms{3000}};
    constexpr int kLast = (int)(sizeof kSteps / sizeof kSteps[0]) - 1;
    return kSteps[polls_made < 0 ? 0 : polls_made > kLast ? kLast : polls_made];
}

poll_schedule::poll_schedule(poll_ms limit, const char *retry_after)
    : limit_(limit), end_(g_poll_clock.now() + limit), due_(next_poll_due(poll_curve_step(0), retry_after)) {}

void poll_schedule::answered(const char *retry_after) {
    ++polls_;
    due_ = next_poll_due(poll_curve_step(polls_), retry_after);
}

bool poll_schedule::wait_next() {
    if (!in_time()) return false;
    sleep_until_due(due_);
    return true;
}

int poll_schedule::most_polls() const {
    int n = 0;
    for (poll_ms at = poll_curve_step(0); at <= limit_; at += poll_curve_step(++n)) {
    }
    return n;
}

void pace_ca_request(const char *url) {
    const std::string_view target = url ? url : "";
    std::lock_guard<std::mutex> lock(g_pace_mu);
    poll_ms now = g_poll_clock.now();
    note_answered(now);
    poll_ms due = now;
    if (g_sent.size() >= (size_t)kRequestsPerWindow)
        due = std::max(due, g_sent[g_sent.size() - kRequestsPerWindow].at + kRateWindow);
    for (const sent_request &r : g_sent)
        if (r.url == target) due = std::max(due, r.at + kSameUrlGap);
    sleep_on_clock(due);
    now = g_poll_clock.now();
    if (g_sent.size() >= kRememberedUrls) g_sent.erase(g_sent.begin());
    g_sent.push_back(sent_request{std::string(target), now, false});
}

void forget_ca_requests() {
    std::lock_guard<std::mutex> lock(g_pace_mu);
    g_sent.clear();
}

extern "C" long acme_last_retry_after(void) {
    std::string_view value = https_last_retry_after();
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    if (value.empty()) return -1;
    // Bounded before any arithmetic: a month is longer than any wait worth keeping.
    constexpr long kMost = 30L * 24 * 3600;
    if (all_digits(value)) {
        long seconds = 0;
        for (char c : value) {
            seconds = seconds * 10 + (c - '0');
            if (seconds > kMost) return kMost;
        }
        return seconds;
    }
    std::time_t at = 0;
    if (!http_date(value, &at)) return -1;
    const std::time_t now = std::time(nullptr);
    if (at <= now) return 0;
    return at - now > kMost ? kMost : (long)(at - now);
}
