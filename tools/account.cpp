// SPDX-License-Identifier: Apache-2.0
#include "account.h"

#include <cstdio>
#include <iostream>
#include <string>

#include "account_session.h"
#include "lumivane_acme.h"
#include "platform.h"

namespace cli {

namespace {

// The account as the library reads it from the CA; false with the failure recorded.
bool show(AccountSession &s, const char *title, Json *account) {
    const char *text = acme_get_account();
    std::optional<Json> parsed = text ? parse_json(text) : std::nullopt;
    // No report at all and a report that is not a JSON object both end here, told apart only by
    // the message. fail() already prints the last word, so the caller just returns 1 and does not
    // call finish() as well.
    if (!parsed || !parsed->is_object()) {
        s.fail("ca", text ? "the library's account report is unreadable" : acme_last_error());
        return false;
    }
    *account = *parsed;
    std::string contact;
    if (const auto c = parsed->find("contact"); c != parsed->end() && c->is_array())
        for (const Json &item : *c)
            if (item.is_string()) contact += (contact.empty() ? "" : ", ") + item.get<std::string>();
    s.steps().say(std::string(title) + " " + string_or(*parsed, "url"));
    s.steps().say("  status:     " + string_or(*parsed, "status"));
    s.steps().say("  contact:    " + (contact.empty() ? std::string("none") : contact));
    s.steps().say("  key:        " + string_or(*parsed, "key_type") + ", thumbprint " +
                  string_or(*parsed, "thumbprint"));
    s.steps().say("  key file:   " + s.account_key());
    return true;
}

// --deactivate cannot be undone: a person confirms at a terminal, a script with --yes.
bool confirmed(AccountSession &s, bool yes) {
    if (yes) return true;
    fprintf(stderr,
            "Deactivate the ACME account of %s? The CA refuses its key for good, and the next run makes a new "
            "account. Type yes to go on: ",
            s.options().storage.c_str());
    fflush(stderr);
    std::string answer;
    // End of input without an answer counts as a refusal.
    if (!std::getline(std::cin, answer)) return false;
    // Input with CRLF line ends leaves "yes\r" here. Apart from that the match is exact, so "y" or
    // "Yes" declines.
    if (!answer.empty() && answer.back() == '\r') answer.pop_back();
    return answer == "yes";
}

}  // namespace

// The subcommand's own flags must be taken before parse(), which hands what is left to the run's
// option parser. Exit status is 2 for a usage error, 1 for a failure after that and 0 otherwise.
int account_command(int argc, char **argv) {
    AccountSession s("account", argc, argv);
    const bool rollover = s.take_flag("--rollover");
    const bool deactivate = s.take_flag("--deactivate");
    const bool yes = s.take_flag("--yes");
    s.parse();
    if (s.usage_error().empty() && rollover && deactivate)
        s.usage("--rollover and --deactivate are two actions; give one");
    if (s.usage_error().empty() && yes && !deactivate) s.usage("--yes confirms --deactivate; give --deactivate");
    // Descriptor 0 is tested because confirmed() reads its answer from standard input. Deciding it
    // here ends a script without --yes before the storage folder is locked or the CA is asked.
    if (s.usage_error().empty() && deactivate && !yes && !platform::is_terminal(0))
        s.usage("--deactivate asks for confirmation at a terminal; give --yes to confirm it from a script");
    if (!s.usage_error().empty()) return s.usage_exit();
    if (s.options().help) {
        fputs(help_text().c_str(), stdout);
        return 0;
    }
    // Showing an account must not make one: without a key file there is none.
    std::string key, why;
    if (platform::read_file(s.account_key(), &key, &why, 64 * 1024) != platform::ReadResult::ok)
        return s.fail("storage", "no account key in " + s.options().storage + ": " + why);
    // Only whether the file can be read mattered; the library is configured with its path, not
    // with this text.
    for (char &c : key) c = '\0';
    // start() has already reported its failure through fail().
    if (!s.start()) return 1;

    Json account;
    if (!show(s, "Account", &account)) return 1;
    if (rollover) {
        // Kept now because the second show() overwrites account with the data for the new key.
        const std::string before = string_or(account, "thumbprint");
        if (acme_change_account_key() != 0) return s.fail("ca", acme_last_error());
        s.steps().step("rollover", "the CA confirmed the new key");
        if (!show(s, "Account (new key)", &account)) return 1;
        s.set("previous_thumbprint", before);
        s.set("account", account);
        return s.finish("rolled-over", 0);
    }
    if (deactivate) {
        // Asked after show(), so the person has the account's URL, contact and key file in view
        // when answering.
        if (!confirmed(s, yes)) return s.fail("usage", "not confirmed; the account is left as it is");
        if (acme_deactivate_account() != 0) return s.fail("ca", acme_last_error());
        s.steps().say("Account " + string_or(account, "url") + " deactivated; its key is kept as " +
                      s.account_key() + ".deactivated and the next run makes a new account");
        // The report was read before the deactivation, so its status is brought up to date here
        // instead of asking the CA again.
        account["status"] = "deactivated";
        s.set("account", account);
        return s.finish("deactivated", 0);
    }
    s.set("account", account);
    return s.finish("shown", 0);
}

}  // namespace cli
