// SPDX-License-Identifier: Apache-2.0
// The command's renewal decision: which rule renews or keeps a stored
// certificate, with the CA's renewal window served by a scripted CA and the
// fall-back to --days when there is none or it cannot be read.
#include <gtest/gtest.h>

#include <ctime>
#include <fstream>

#include "renewal.h"
#include "stored_cert.h"
#include "support/fake_ca.h"
#include "support/process.h"

using namespace testsupport;

namespace {

// Seconds in a day. Times here are whole seconds since the epoch, so day counts are multiplied by
// this before they are added to now.
constexpr long long kDay = 86400;
// Stands as the last path segment under /ari/, so the scripted CA answers for this id alone unless
// a test adds another. The same text is expected back in Decision::replaces and in the kept
// record.
const std::string kId = "aYhba4dGQEHhs3uEe6CuLN4ByNQ.AIdlQyE";

// Builds the CA's time format by cutting up utc_text, which the expected reasons below show as
// "2020-01-01 00:00:00 UTC": ten characters of date, one blank skipped, eight of time. That gives
// "2020-01-01T00:00:00Z". A change to utc_text's layout would break the windows served here as
// well as the reasons compared.
std::string rfc3339(long long t) {
    std::string s = cli::utc_text(t);
    return s.substr(0, 10) + "T" + s.substr(11, 8) + "Z";
}

// A certificate that passes the rules tried before the day count, so a test spoils just the field
// it is about. The extra hour keeps the whole-day count at days_left: with 60 it expires in 60
// days and 1 hour, which reads as "60 days left". With 0 it still has an hour to live, and with -3
// it expired 2 days and 23 hours ago.
cli::StoredCert good_cert(long long now, long long days_left) {
    cli::StoredCert c;
    c.present = true;
    c.names = {"a.example", "b.example"};
    c.not_before = now - 10 * kDay;
    c.not_after = now + days_left * kDay + 3600;
    c.ari_id = kId;
    c.key_matches = true;
    return c;
}

// Each test gets its own instance, hence a fresh scripted CA with no handlers or recorded requests
// left from another test. Tests first script the CA, then call decide_renewal with options
// pointing at it.
class RenewalDecision : public ::testing::Test {
protected:
    cli::Options options(bool ari = true) {
        cli::Options o;
        // The reverse of the order in good_cert: the names are compared as a set, and the cases
        // that get past the names rule would fail if order counted.
        o.names = {"b.example", "a.example"};
        o.directory = ca.directory_url();
        o.insecure = true;
        o.use_ari = ari;
        o.days_given = true;  // the cases below are about --days; the lifetime rule has its own
        return o;
    }
    // The directory names renewalInfo; the certificate's entry answers with body.
    void serve_window(int status, const std::string &body) {
        // The handler runs when the request arrives, not here, and builds its URLs from the
        // fixture's own CA at that time. Tests that call serve_window in a loop count on a later
        // registration taking the place of the earlier one for the same path.
        ca.on("GET /dir", [this](const HttpRequest &) {
            return http_response(200, "{\"newNonce\":\"" + ca.url("/nonce") + "\",\"newAccount\":\"" +
                                          ca.url("/acct") + "\",\"newOrder\":\"" + ca.url("/order") +
                                          "\",\"renewalInfo\":\"" + ca.url("/ari") + "\"}",
                                 "Content-Type: application/json\r\n");
        });
        // Status and body are captured by value because both parameters are gone by the time a
        // request is answered.
        ca.on("GET /ari/" + kId, [status, body](const HttpRequest &) { return http_response(status, body); });
    }
    // Writes the two times as given, without checking their order, so a case can also serve a
    // window that ends before it starts.
    static std::string window(long long start, long long end) {
        return "{\"suggestedWindow\":{\"start\":\"" + rfc3339(start) + "\",\"end\":\"" + rfc3339(end) + "\"}}";
    }

    FakeCa ca;
    // Read once per test and passed to decide_renewal as its clock. Expected texts and decisions
    // thus share one moment, and a second ticking over during the test changes nothing.
    const long long now = (long long)time(nullptr);
};

}  // namespace

// Rules that need no word from the CA, in the order they are tried.
TEST_F(RenewalDecision, StoredCertificateRules) {
    // An empty cert_directory means that no CA is recorded for the certificate. The ca-changed
    // rule then stays silent, which the rows expecting "days" with an empty value rely on.
    struct Case {
        std::string what;
        cli::StoredCert cert;
        bool force = false;
        std::string cert_directory;
        bool renew;
        std::string rule, reason;
    };
    cli::StoredCert absent, unreadable = good_cert(now, 60), mismatched = good_cert(now, 60),
                            other_names = good_cert(now, 60);
    // The rest of this certificate is good, so the problem text alone must trigger the rule. It
    // also has to come back unchanged as the reason.
    unreadable.problem = "store/fullchain.pem holds no readable certificate (Mbed TLS -0x2180)";
    mismatched.key_matches = false;
    other_names.names = {"a.example"};
    // The day rows sit on both sides of the limit of 30. The comparison is on whole days: the "30
    // days" certificate really has 30 days and 1 hour left, yet counts as 30 and is renewed, while
    // 31 is kept. An expired certificate goes by the same rule but gets a reason with its expiry
    // date instead of a count.
    const std::vector<Case> cases = {
        {"forced", good_cert(now, 60), true, "", true, "forced",
         "--force: renewing although the stored certificate may still be good"},
        {"absent", absent, false, "", true, "no-certificate", "no stored certificate"},
        {"unreadable", unreadable, false, "", true, "unreadable", unreadable.problem},
        {"key mismatch", mismatched, false, "", true, "key-mismatch",
         "the stored key is missing or does not belong to the stored certificate"},
        {"names", other_names, false, "", true, "names-changed",
         "the stored certificate covers a.example, not the names asked for"},
        {"other CA", good_cert(now, 60), false, "https://staging.example/dir", true, "ca-changed",
         "the stored certificate came from https://staging.example/dir, not from " + ca.directory_url()},
        {"same CA, days left", good_cert(now, 60), false, ca.directory_url(), false, "days",
         "60 days left, more than --days 30"},
        {"31 days", good_cert(now, 31), false, "", false, "days", "31 days left, more than --days 30"},
        {"30 days", good_cert(now, 30), false, "", true, "days", "30 days left, --days is 30"},
        {"expired", good_cert(now, -3), false, "", true, "days",
         "the stored certificate expired on " + cli::utc_text(now - 3 * kDay + 3600)},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Asking the CA is switched off for each row, which is what lets the check after the loop
        // demand an empty request list.
        cli::Options o = options(false);
        o.force = c.force;
        cli::Decision d = cli::decide_renewal(o, c.cert, c.cert_directory, now);
        EXPECT_EQ(d.renew, c.renew);
        EXPECT_EQ(d.rule, c.rule);
        EXPECT_EQ(d.reason, c.reason);
        // The certificates from good_cert do carry an ari_id, but without the CA's window no
        // replaced certificate is named, even when the decision is to renew.
        EXPECT_EQ(d.replaces, "");
    }
    EXPECT_TRUE(ca.requests().empty()) << "--no-ari asks the CA nothing";
}

// The CA's window decides when it answers; a renewal then names the
// certificate it replaces. Without an answer, --days decides and says why.
TEST_F(RenewalDecision, CaWindowOrFallBackToDays) {
    // With renewal_info false the directory leaves out renewalInfo, and status and body go unused.
    // replaces follows whether a window was read, not whether renewal is due: "window ahead" keeps
    // the certificate and still expects the id.
    struct Case {
        std::string what;
        bool renewal_info;
        int status;
        std::string body;
        bool renew;
        std::string rule, reason_start;
        bool replaces;
    };
    // In the row with offsets, 02:00:00.5 at +02:00 is 00:00:00.5 UTC, and the fraction is
    // dropped, so the reason shows 00:00:00. The rows after it each break one step on the way to a
    // window: no URL, an HTTP error, no suggestedWindow, reversed ends, and a start that is no
    // time. All of these must end in the days rule, with the cause in brackets.
    const std::vector<Case> cases = {
        {"window ahead", true, 200, window(now + 10 * kDay, now + 12 * kDay), false, "ari",
         "the CA suggests renewing between " + cli::utc_text(now + 10 * kDay) + " and ", true},
        {"window open now", true, 200, window(now - 3600, now + 3600), true, "ari", "inside the CA's renewal window",
         true},
        {"window passed", true, 200, window(now - 2 * kDay, now - kDay), true, "ari",
         "the CA's renewal window (between " + cli::utc_text(now - 2 * kDay), true},
        {"window with offsets and fractions", true, 200,
         "{\"suggestedWindow\":{\"start\":\"2020-01-01T02:00:00.5+02:00\",\"end\":\"2020-01-02T00:00:00Z\"}}", true,
         "ari", "the CA's renewal window (between 2020-01-01 00:00:00 UTC and 2020-01-02 00:00:00 UTC) has passed",
         true},
        {"no renewalInfo", false, 0, "", false, "days", "60 days left, more than --days 30 (the CA offers no renewal information)",
         false},
        {"unknown certificate", true, 404, "{}", false, "days",
         "60 days left, more than --days 30 (the CA's renewal information could not be read: GET " + ca.url("/ari/") +
             kId + " answered HTTP 404)",
         false},
        {"no window", true, 200, "{\"explanationURL\":\"https://ca.example/why\"}", false, "days",
         "60 days left, more than --days 30 (the CA's renewal information holds no valid suggestedWindow)", false},
        {"end before start", true, 200, window(now + kDay, now), false, "days",
         "60 days left, more than --days 30 (the CA's renewal information holds no valid suggestedWindow)", false},
        {"not a time", true, 200, "{\"suggestedWindow\":{\"start\":\"tomorrow\",\"end\":\"2030-01-01T00:00:00Z\"}}",
         false, "days", "60 days left, more than --days 30 (the CA's renewal information holds no valid", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        if (c.renewal_info)
            serve_window(c.status, c.body);
        else
            ca.on("GET /dir", [this](const HttpRequest &) {
                return http_response(200, "{\"newNonce\":\"" + ca.url("/nonce") + "\",\"newAccount\":\"" +
                                              ca.url("/acct") + "\",\"newOrder\":\"" + ca.url("/order") + "\"}");
            });
        // The certificate's recorded directory equals the one in the options, so the ca-changed
        // rule cannot decide before the window is looked at.
        cli::Decision d = cli::decide_renewal(options(), good_cert(now, 60), ca.directory_url(), now);
        EXPECT_EQ(d.renew, c.renew);
        EXPECT_EQ(d.rule, c.rule);
        // rfind with position 0 can match at the very start or not at all, so this tests for a
        // prefix. The part after the prefix is left open, and the full reason is printed on
        // failure.
        EXPECT_EQ(d.reason.rfind(c.reason_start, 0), 0u) << d.reason;
        EXPECT_EQ(d.replaces, c.replaces ? kId : "");
        // chosen is bounded by the window just when there is one; the fall-back rows have no
        // bounds to compare with.
        if (d.window.known) {
            EXPECT_GE(d.chosen, d.window.start);
            EXPECT_LE(d.chosen, d.window.end);
        }
    }
}

// The moment inside a window belongs to the certificate: the same from run
// to run, and spread over the window across certificates.
TEST_F(RenewalDecision, MomentIsStablePerCertificateAndSpread) {
    serve_window(200, window(now + 10 * kDay, now + 12 * kDay));
    cli::Decision first = cli::decide_renewal(options(), good_cert(now, 60), "", now);
    // The clock has moved on by an hour while the certificate and window are the same. A moment
    // drawn anew per run, or derived from the current time, would differ here.
    cli::Decision again = cli::decide_renewal(options(), good_cert(now, 60), "", now + 3600);
    EXPECT_EQ(first.chosen, again.chosen);

    // Each bound starts at the opposite end of the window, so the first moment chosen replaces
    // both or equals them.
    long long lowest = now + 12 * kDay, highest = now + 10 * kDay;
    for (int i = 0; i < 40; i++) {
        cli::StoredCert c = good_cert(now, 60);
        // The id is the one thing that differs between these certificates, so any spread in the
        // chosen moments must come from it.
        c.ari_id = "aYhba4dGQEHhs3uEe6CuLN4ByNQ.serial" + std::to_string(i);
        ca.on("GET /ari/" + c.ari_id,
              [this](const HttpRequest &) { return http_response(200, window(now + 10 * kDay, now + 12 * kDay)); });
        cli::Decision d = cli::decide_renewal(options(), c, "", now);
        // Stops the test with the CA's problem shown, since a chosen value without a window would
        // distort both bounds.
        ASSERT_TRUE(d.window.known) << d.window.problem;
        lowest = std::min(lowest, d.chosen);
        highest = std::max(highest, d.chosen);
    }
    // The window is 48 hours long, so the earliest moment must fall in its first quarter and the
    // latest in its last. Forty evenly spread moments would miss a given quarter about once in
    // 100,000 tries (0.75 to the power of 40).
    EXPECT_LT(lowest, now + 10 * kDay + kDay / 2);
    EXPECT_GT(highest, now + 12 * kDay - kDay / 2);
}

TEST_F(RenewalDecision, UnreachableCaFallsBackToDays) {
    cli::Options o = options();
    o.directory = "https://127.0.0.1:" + std::to_string(free_port()) + "/dir";
    cli::Decision d = cli::decide_renewal(o, good_cert(now, 10), "", now);
    EXPECT_TRUE(d.renew);
    EXPECT_EQ(d.rule, "days");
    EXPECT_EQ(d.reason.rfind("10 days left, --days is 30 (the CA's directory could not be read: connect 127.0.0.1:", 0),
              0u)
        << d.reason;
    EXPECT_EQ(d.replaces, "");
}

// An expired certificate, and one with --days or fewer left, is renewed
// whatever the CA's window says; a window that ends after the certificate
// does is cut to its expiry.
TEST_F(RenewalDecision, WindowNeverOutlastsTheCertificate) {
    // Later than the expiry of each certificate in the table, and too large for 32 bits, so times
    // must stay in long long all the way through parsing and printing.
    const long long far = 7226582400;  // 2199-01-01
    struct Case {
        std::string what;
        long long days_left, start, end;
        int days;
        bool renew;
        std::string rule, reason;
    };
    // Built with the same arguments as the certificates in the loop, so their not_after values can
    // be used in the expected texts. The hour added by good_cert is then included without being
    // worked out again.
    const cli::StoredCert soon = good_cert(now, 10), later = good_cert(now, 60), today = good_cert(now, 0);
    // In the third row the window runs to day 100 but the certificate ends at 60 days and 1 hour,
    // so the end moves there. In the fourth both ends lie past the expiry and collapse onto it;
    // --days is 5 there, so 10 days left do not trigger the days rule. In the last row the window
    // shrinks to an instant one hour ahead and still counts as open. Zero days left would meet
    // --days 0 too, but the rule named is "ari": the days rule steps in where the window would
    // wait.
    const std::vector<Case> cases = {
        {"expired, window far ahead", -1000, far, far + kDay, 30, true, "days",
         "the stored certificate expired on " + cli::utc_text(good_cert(now, -1000).not_after) +
             " (the CA's renewal window, between " + cli::utc_text(far) + " and " + cli::utc_text(far + kDay) +
             ", is not waited for)"},
        {"past --days, window before expiry but later", 10, now + 5 * kDay, now + 8 * kDay, 30, true, "days",
         "10 days left, --days is 30 (the CA suggests renewing between " + cli::utc_text(now + 5 * kDay) + " and " +
             cli::utc_text(now + 8 * kDay) + ")"},
        {"window ending after expiry is cut", 60, now + 50 * kDay, now + 100 * kDay, 30, false, "ari",
         "the CA suggests renewing between " + cli::utc_text(now + 50 * kDay) + " and " +
             cli::utc_text(later.not_after)},
        {"window wholly after expiry", 10, far, far + kDay, 5, false, "ari",
         "the CA suggests renewing between " + cli::utc_text(soon.not_after) + " and " +
             cli::utc_text(soon.not_after)},
        {"cut window renews on the last day", 0, far, far + kDay, 0, true, "ari",
         "inside the CA's renewal window (between " + cli::utc_text(today.not_after) + " and " +
             cli::utc_text(today.not_after)},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        serve_window(200, window(c.start, c.end));
        cli::Options o = options();
        o.days = c.days;
        const cli::StoredCert cert = good_cert(now, c.days_left);
        cli::Decision d = cli::decide_renewal(o, cert, "", now);
        EXPECT_EQ(d.renew, c.renew);
        EXPECT_EQ(d.rule, c.rule);
        EXPECT_EQ(d.reason.rfind(c.reason, 0), 0u) << d.reason;
        // The window must be reported as known even in rows where the days rule overrules it,
        // since their reasons quote it.
        ASSERT_TRUE(d.window.known);
        if (c.rule == "ari") {
            EXPECT_LE(d.window.end, cert.not_after);
            EXPECT_LE(d.chosen, cert.not_after);
            // The note about cutting must appear exactly when the CA's own end lay beyond the
            // expiry, so a reader can tell why the window shown differs from the one the CA sent.
            EXPECT_EQ(d.reason.find("after the certificate expires: cut to its expiry") != std::string::npos,
                      c.end > cert.not_after);
        }
    }
}

// The renewal information's URL comes from the CA: a decoded line break or
// NUL must not reach the request, nor anything but https.
TEST_F(RenewalDecision, RenewalInfoUrlIsChecked) {
    const std::string base = ca.url("/ari");
    // The doubled backslashes leave JSON escapes in the body, so the line break and the NUL come
    // into being when the JSON is decoded. A check on the raw text would miss them; it has to look
    // at the decoded value.
    const struct {
        std::string json, fault;
    } cases[] = {
        {base + "\\r\\nX-Injected: yes", "it holds a blank, a control character or a backslash"},
        {base + "\\u0000/other", "it holds a blank, a control character or a backslash"},
        {base + " x", "it holds a blank, a control character or a backslash"},
        {"http://127.0.0.1/ari", "it is not an https URL"},
        {"https:///ari", "it names no host"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.json);
        // Capturing c by reference is enough because the request is made and answered within the
        // same pass, and the next pass registers a new handler.
        ca.on("GET /dir", [&](const HttpRequest &) {
            return http_response(200, "{\"newNonce\":\"" + ca.url("/nonce") + "\",\"renewalInfo\":\"" + c.json + "\"}");
        });
        cli::Decision d = cli::decide_renewal(options(), good_cert(now, 60), "", now);
        EXPECT_FALSE(d.window.known);
        EXPECT_EQ(d.window.problem, "the CA's renewalInfo URL is refused: " + c.fault);
        // A refused URL is treated like any other unreadable answer: the decision still gets made,
        // from the days left.
        EXPECT_EQ(d.rule, "days");
    }
    // Shows that no refused URL was fetched. This has to come before the window is served below,
    // because from then on /ari/ is asked for legitimately.
    for (const HttpRequest &r : ca.requests()) EXPECT_EQ(r.target, "/dir");

    // The explanation is only shown, but a value that is no URL is left out.
    serve_window(200, "{\"suggestedWindow\":{\"start\":\"2020-01-01T00:00:00Z\",\"end\":\"2020-01-02T00:00:00Z\"},"
                      "\"explanationURL\":\"https://ca.example/why\\u001b[2J\"}");
    cli::Decision d = cli::decide_renewal(options(), good_cert(now, 60), "", now);
    // The escape character in explanationURL costs the explanation alone; the window beside it
    // stays valid.
    ASSERT_TRUE(d.window.known);
    EXPECT_EQ(d.window.explanation, "");
}

// Without --days a certificate is renewed when a third of its lifetime is
// left, or half of it below ten days; --days overrides that.
TEST_F(RenewalDecision, LifetimeRule) {
    constexpr long long kHour = 3600;
    // lifetime and left are in seconds, which allows cases in hours that whole days could not tell
    // apart.
    struct Case {
        std::string what;
        long long lifetime, left;
        int days;  // -1: not given
        bool renew;
        std::string reason;
    };
    // A third of 90 days is 30: 31 days left is kept, exactly 30 is renewed. Six days is under
    // ten, so half counts, which is 3 days. For 160 hours the limit is 80, and 81 and 79 hours
    // must fall on different sides although both are 3 whole days; this rule compares the time
    // itself, not the day count. A lifetime of zero offers nothing to take a share of, so the
    // certificate is renewed.
    const std::vector<Case> cases = {
        {"90 days, 31 left", 90 * kDay, 31 * kDay, -1, false,
         "31 days left of its 90 days lifetime; renewing when a third of it (30 days) is left"},
        {"90 days, 30 left", 90 * kDay, 30 * kDay, -1, true, "30 days left of its 90 days lifetime, a third of it (30 days) or less"},
        {"45 days, 16 left", 45 * kDay, 16 * kDay, -1, false,
         "16 days left of its 45 days lifetime; renewing when a third of it (15 days) is left"},
        {"45 days, 14 left", 45 * kDay, 14 * kDay, -1, true, "14 days left of its 45 days lifetime, a third of it (15 days) or less"},
        {"6 days, 4 left", 6 * kDay, 4 * kDay, -1, false,
         "4 days left of its 6 days lifetime; renewing when half of it (3 days) is left"},
        {"6 days, 3 left", 6 * kDay, 3 * kDay, -1, true, "3 days left of its 6 days lifetime, half of it (3 days) or less"},
        {"160 hours, 81 left", 160 * kHour, 81 * kHour, -1, false,
         "3 days 9 hours left of its 6 days 16 hours lifetime; renewing when half of it (3 days 8 hours) is left"},
        {"160 hours, 79 left", 160 * kHour, 79 * kHour, -1, true,
         "3 days 7 hours left of its 6 days 16 hours lifetime, half of it (3 days 8 hours) or less"},
        {"--days keeps a 6-day certificate", 6 * kDay, 3 * kDay, 1, false, "3 days left, more than --days 1"},
        {"--days renews a 90-day one early", 90 * kDay, 60 * kDay, 60, true, "60 days left, --days is 60"},
        {"no sound lifetime", 0, 30 * kDay, -1, true, "the stored certificate's lifetime cannot be read from its dates"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        cli::Options o = options(false);
        // options() sets days_given, so it has to be cleared here for the lifetime rule to come
        // into play.
        o.days_given = c.days >= 0;
        if (c.days >= 0) o.days = c.days;
        cli::StoredCert cert = good_cert(now, 0);
        // Both dates are set anew to get rid of the extra hour from good_cert, which would push
        // the cases on the limit over it. not_before is counted back from not_after, so the order
        // of these two lines matters.
        cert.not_after = now + c.left;
        cert.not_before = cert.not_after - c.lifetime;
        cli::Decision d = cli::decide_renewal(o, cert, "", now);
        EXPECT_EQ(d.renew, c.renew);
        // The row with no sound lifetime also reports "lifetime": the rule is named even when it
        // renews for want of usable dates.
        EXPECT_EQ(d.rule, c.days >= 0 ? "days" : "lifetime");
        EXPECT_EQ(d.reason, c.reason);
    }
    // The rule also stands behind a window that lies later than it.
    serve_window(200, window(now + 4 * kDay, now + 5 * kDay));
    cli::Options o = options();
    o.days_given = false;
    cli::StoredCert cert = good_cert(now, 0);
    // The certificate ends in 2 days, before the window of days 4 to 5 begins, so waiting for the
    // CA would let it run out. Half of its 6 days is 3, and 2 is less, so the lifetime rule renews
    // now.
    cert.not_after = now + 2 * kDay;
    cert.not_before = cert.not_after - 6 * kDay;
    cli::Decision d = cli::decide_renewal(o, cert, "", now);
    EXPECT_TRUE(d.renew);
    EXPECT_EQ(d.rule, "lifetime");
    EXPECT_EQ(d.reason.rfind("2 days left of its 6 days lifetime, half of it (3 days) or less (the CA suggests", 0), 0u)
        << d.reason;
}

// The CA's answer is kept in the storage folder: until its next check no run
// asks again, unless forced; another certificate, a passed next check or a
// record that cannot be sound asks anew.
TEST_F(RenewalDecision, RenewalInfoIsKeptUntilItsNextCheck) {
    TempDir storage;
    const std::string file = storage.file("renewal-info.json");
    serve_window(200, window(now + 10 * kDay, now + 12 * kDay));
    cli::Options o = options();
    o.storage = storage.path();
    // Counts the requests recorded so far each time it is called. Directory requests are not
    // included, so the number tells whether the window itself was fetched again.
    auto ari_asks = [this] { return ca.requests_to("GET /ari/" + kId).size(); };

    cli::Decision first = cli::decide_renewal(o, good_cert(now, 60), "", now);
    ASSERT_TRUE(first.window.known) << first.window.problem;
    EXPECT_FALSE(first.window.cached);
    // Six hours is the same interval that next_check_after gives for -1 at the end of this test.
    EXPECT_EQ(first.window.next_check, now + 6 * 3600);
    std::optional<cli::RenewalInfo> kept = cli::read_renewal_info(storage.path());
    // Must be an ASSERT, because the lines below dereference the optional.
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->checked, now);
    EXPECT_EQ(kept->next_check, now + 6 * 3600);
    EXPECT_EQ(kept->window_start, first.window.start);
    EXPECT_EQ(kept->window_end, first.window.end);
    EXPECT_EQ(kept->ari_id, kId);
    EXPECT_EQ(ari_asks(), 1u);

    // One hour on, the next check is still five hours away, so the kept record answers. It must
    // lead to the same moment and the same replaced id as the CA's own answer did.
    cli::Decision second = cli::decide_renewal(o, good_cert(now, 60), "", now + 3600);
    EXPECT_TRUE(second.window.cached);
    EXPECT_EQ(second.chosen, first.chosen);
    EXPECT_EQ(second.replaces, kId);
    EXPECT_FALSE(second.renew);
    EXPECT_EQ(ari_asks(), 1u) << "asked again before the next check";

    o.force = true;
    EXPECT_FALSE(cli::decide_renewal(o, good_cert(now, 60), "", now + 3600).window.cached);
    EXPECT_EQ(ari_asks(), 2u);
    o.force = false;
    // The forced run at one hour can have set the next check no later than 1 + 6 = 7 hours. This
    // run is at that very moment, so a check that is just due already counts as passed.
    EXPECT_FALSE(cli::decide_renewal(o, good_cert(now, 60), "", now + 7 * 3600).window.cached);
    EXPECT_EQ(ari_asks(), 3u);

    cli::StoredCert other = good_cert(now, 60);
    other.ari_id = "aYhba4dGQEHhs3uEe6CuLN4ByNQ.other";
    ca.on("GET /ari/" + other.ari_id, [this](const HttpRequest &) { return http_response(200, window(now, now + 1)); });
    // Comes a minute after the last answer was fetched, so the kept record is still fresh; the
    // differing id is what must make it unusable.
    EXPECT_FALSE(cli::decide_renewal(o, other, "", now + 7 * 3600 + 60).window.cached);
    EXPECT_EQ(ca.requests_to("GET /ari/" + other.ari_id).size(), 1u);

    // Apart from the first, each text is valid JSON with one fault: next_check before checked,
    // next_check far more than seven days after it, a number written as a string, and a window
    // that starts after it ends. Trusting a far next_check would stop the CA from being asked for
    // years.
    const std::string unsound[] = {
        "not json",
        "{\"checked\":100,\"next_check\":50,\"window_start\":1,\"window_end\":2,\"ari_id\":\"" + kId + "\"}",
        "{\"checked\":100,\"next_check\":99999999,\"window_start\":1,\"window_end\":2,\"ari_id\":\"" + kId + "\"}",
        "{\"checked\":\"100\",\"next_check\":200,\"window_start\":1,\"window_end\":2,\"ari_id\":\"" + kId + "\"}",
        "{\"checked\":100,\"next_check\":200,\"window_start\":3,\"window_end\":2,\"ari_id\":\"" + kId + "\"}",
    };
    for (const std::string &text : unsound) {
        SCOPED_TRACE(text);
        // The temporary stream closes at the end of this statement, so the text is in the file
        // before it is read back. Truncating removes what the previous pass left.
        std::ofstream(file, std::ios::binary | std::ios::trunc) << text;
        EXPECT_FALSE(cli::read_renewal_info(storage.path()));
    }

    // A wait of -1 yields the default of six hours, 0 is raised to 60 seconds, an hour is taken as
    // it is, and 30 days is cut to seven.
    EXPECT_EQ(cli::next_check_after(1000, -1), 1000 + 6 * 3600);
    EXPECT_EQ(cli::next_check_after(1000, 0), 1060);
    EXPECT_EQ(cli::next_check_after(1000, 3600), 4600);
    EXPECT_EQ(cli::next_check_after(1000, 30 * kDay), 1000 + 7 * kDay);
}
