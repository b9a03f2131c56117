// SPDX-License-Identifier: Apache-2.0
// What the account and revoke subcommands share: their command line beside
// the run's options, the run log, the library initialised on one storage
// folder, and the last word (a line for people or a --json object).
#pragma once
#include <string>
#include <vector>

#include "json.h"
#include "options.h"
#include "output.h"
#include "platform.h"

namespace cli {

class AccountSession {
public:
    // command: "revoke" or "account"; own: the flags of the subcommand, each
    // taken out of the arguments by take_flag/take_value before parse().
    AccountSession(const char *command, int argc, char **argv);

    // Removes flag from the arguments; true when it was there.
    bool take_flag(const std::string &flag);
    // Removes "flag VALUE" or "flag=VALUE"; false with a usage error when the value is missing.
    bool take_value(const std::string &flag, std::string *value, bool *given);
    // Reads the rest with the run's option parser. A usage error makes
    // usage_error() non-empty.
    void parse();
    void usage(const std::string &error) {
        if (usage_error_.empty()) usage_error_ = error;
    }
    const std::string &usage_error() const { return usage_error_; }
    // Prints a usage error (and the --json object when asked for); 2.
    int usage_exit();

    const Options &options() const { return o_; }
    std::string path(const char *file) const { return o_.storage + "/" + file; }
    Steps &steps() { return *steps_; }
    // The account key this subcommand works with (the shared one of the
    // lineage's CA, else the storage folder's own).
    const std::string &account_key() const { return account_key_; }

    // Starts the run log and initialises the library on the storage folder;
    // false with the failure recorded.
    bool start();
    // The last word: the --json object (result, error, what was set with
    // set) or the error on standard error. Returns code.
    int finish(const std::string &result, int code);
    int fail(const char *kind, const std::string &error);
    void set(const std::string &member, Json value) { extra_[member] = std::move(value); }

private:
    const char *command_;
    std::vector<std::string> args_;
    std::string usage_error_;
    ParseResult parsed_;
    Options o_;
    std::string account_key_;
    platform::RunLock lock_;  // no renewal run changes the folder meanwhile
    std::unique_ptr<Steps> steps_;
    std::unique_ptr<RunLog> log_;
    Json extra_ = Json::object();
    std::string error_;
    const char *error_kind_ = "";
};

}  // namespace cli
