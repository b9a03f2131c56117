// SPDX-License-Identifier: Apache-2.0
#include "revoke.h"

#include <cstring>
#include <string>

#include "account_session.h"
#include "lumivane_acme.h"
#include "platform.h"
#include "revoke_marker.h"

namespace cli {

namespace {

// RFC 5280 section 5.3.1; 7 is not used. certificateHold and removeFromCRL
// are for CRL issuers, not for a subscriber's request.
struct Reason {
    const char *name;
    int code;
};
// Names are matched exactly and with case, so "keycompromise" finds nothing.
// revocation_reason_names() spells out the same names by hand: a name added here must be added
// there too, or the usage message leaves it out.
constexpr Reason kReasons[] = {
    {"unspecified", 0},          {"keyCompromise", 1},        {"cACompromise", 2},
    {"affiliationChanged", 3},   {"superseded", 4},           {"cessationOfOperation", 5},
    {"privilegeWithdrawn", 9},   {"aACompromise", 10},
};

// The library's words for an account that is gone: the CA has none for the
// key, or refuses the key (a deactivated account).
bool no_account(const std::string &error) {
    // Decided by message text, not by a code: the first phrase may stand anywhere, while the two
    // HTTP forms must begin the message (rfind from position 0 is a prefix test). "account lookup
    // HTTP 403 ..." counts as gone, "account lookup HTTP 500 ..." does not. If the library rewords
    // these messages, the second attempt in revoke_command() no longer happens.
    return error.find("has no account for this key") != std::string::npos ||
           error.rfind("account lookup HTTP 401", 0) == 0 || error.rfind("account lookup HTTP 403", 0) == 0;
}

}  // namespace

int revocation_reason_code(const char *name) {
    for (const Reason &r : kReasons)
        if (strcmp(r.name, name) == 0) return r.code;
    return -1;
}

const char *revocation_reason_names() {
    return "unspecified, keyCompromise, cACompromise, affiliationChanged, superseded, cessationOfOperation, "
           "privilegeWithdrawn, aACompromise";
}

// Everything that can fail locally comes before start(): options, the chain and, when it is to
// sign, the certificate's key. Then the CA is asked, at most twice, and the marker is written only
// once the certificate is known to be revoked.
int revoke_command(int argc, char **argv) {
    AccountSession s("revoke", argc, argv);
    std::string reason = "unspecified";
    bool reason_given = false;
    s.take_value("--reason", &reason, &reason_given);
    const bool with_cert_key = s.take_flag("--with-cert-key");
    s.parse();
    const int code = revocation_reason_code(reason.c_str());
    // An error from parse() is kept in preference to this one. The default "unspecified" has code
    // 0, a valid reason, so only a negative code means an unknown name.
    if (s.usage_error().empty() && code < 0)
        s.usage("--reason: \"" + reason + "\" is not a reason; give one of " + revocation_reason_names());
    if (!s.usage_error().empty()) return s.usage_exit();
    if (s.options().help) {
        fputs(help_text().c_str(), stdout);
        return 0;
    }

    std::string chain, key, why;
    if (platform::read_file(s.path("fullchain.pem"), &chain, &why) != platform::ReadResult::ok)
        return s.fail("storage", "no stored certificate to revoke: " + why + " (" + s.path("fullchain.pem") + ")");
    // Without an account key file the account is gone: the certificate's own key signs.
    std::string account_key;
    // Only the outcome of this read matters: the text is overwritten on the next line and not used
    // again. A result other than ok selects the certificate's key, just as --with-cert-key does.
    const bool account_key_there = platform::read_file(s.account_key(), &account_key, &why,
                                                       64 * 1024) == platform::ReadResult::ok;
    for (char &c : account_key) c = '\0';
    bool use_cert_key = with_cert_key || !account_key_there;
    if (use_cert_key && platform::read_file(s.path("privkey.pem"), &key, &why) != platform::ReadResult::ok)
        return s.fail("storage", "cannot read the certificate's key: " + why + " (" + s.path("privkey.pem") + ")");
    if (!s.start()) return 1;
    s.set("reason", reason);

    // A null key has the library sign with the account key; otherwise the PEM text of the
    // certificate's key is passed. The error is copied straight after the call because a second
    // attempt would set a new one.
    int rc = acme_revoke_certificate(chain.c_str(), code, use_cert_key ? key.c_str() : nullptr);
    std::string error = rc == 0 ? "" : acme_last_error();
    // The second attempt is made only when the account key was used and the answer means that the
    // account is gone. If privkey.pem cannot be read, the condition fails and the CA's first error
    // is the one reported.
    if (rc != 0 && !use_cert_key && no_account(error) &&
        platform::read_file(s.path("privkey.pem"), &key, &why) == platform::ReadResult::ok) {
        s.steps().step("revoke", "the account is gone (" + error + "); signing with the certificate's key");
        use_cert_key = true;
        rc = acme_revoke_certificate(chain.c_str(), code, key.c_str());
        error = rc == 0 ? "" : acme_last_error();
    }
    // Must stay below the second attempt, which still passes this buffer to the library.
    for (char &c : key) c = '\0';
    s.set("signed_with", use_cert_key ? "certificate key" : "account key");
    // The CA's refusal of a repeated revocation still shows that the certificate is revoked. It
    // therefore goes on to be marked, while other errors end here with nothing written.
    const bool already = rc != 0 && error.find(" is already revoked") != std::string::npos;
    if (rc != 0 && !already) return s.fail("ca", error);

    // Revoked now or before: either way the stored set must be replaced.
    if (!mark_revoked(s.options().storage, chain, reason, platform::now_seconds(), &why))
        return s.fail("storage", std::string(already ? error + "; " : "") +
                                     "the certificate is revoked, but it cannot be marked in the storage folder: " +
                                     why + " \xE2\x80\x94 run again with --force to replace it");
    s.set("marker", revoked_marker_path(s.options().storage));
    // The marker is in place by now, but the request itself was refused, so the result is still
    // reported through fail() and not as "revoked".
    if (already) {
        s.set("already_revoked", true);
        return s.fail("ca", error + "; the stored set is marked as revoked and the next run replaces it");
    }
    s.steps().say("Certificate in " + s.path("fullchain.pem") + " revoked (reason " + reason + "), signed with the " +
                  (use_cert_key ? "certificate's key" : "account key") +
                  "; the stored set is marked as revoked and the next run replaces it");
    s.set("already_revoked", false);
    return s.finish("revoked", 0);
}

}  // namespace cli
