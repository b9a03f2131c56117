// SPDX-License-Identifier: Apache-2.0
#include "account_session.h"

#include <algorithm>
#include <cstdio>

#include "library_config.h"
#include "lineage.h"
#include "lumivane_acme.h"
#include "platform.h"

namespace cli {

// Carries a subcommand from its raw arguments to its exit status. The caller first pulls its own
// flags out of args_, then parse() settles the options, the storage folder and the account key
// path, and start() locks that folder and initialises the library. steps() dereferences an object
// that start() creates, so it must not be called earlier. Errors in the command line collect in
// usage_error_, where the first one wins, and leave through usage_exit() with 2; later failures go
// through fail(), which ends in finish() and returns 1.
AccountSession::AccountSession(const char *command, int argc, char **argv) : command_(command) {
    for (int i = 0; i < argc; i++) args_.emplace_back(argv[i]);
}

// The search stops at "--", so the same word after it is left for the option parser. One
// occurrence is removed per call.
bool AccountSession::take_flag(const std::string &flag) {
    const auto end = std::find(args_.begin(), args_.end(), "--");
    const auto at = std::find(args_.begin(), end, flag);
    if (at == end) return false;
    args_.erase(at);
    return true;
}

// An absent flag also returns true; *given is what tells it from a flag that was found, and *value
// is then left untouched.
bool AccountSession::take_value(const std::string &flag, std::string *value, bool *given) {
    const auto end = std::find(args_.begin(), args_.end(), "--");
    for (auto at = args_.begin(); at != end; ++at) {
        if (*at == flag) {
            // end is the "--" when there is one, so "flag -- x" lacks a value and does not take
            // "--" as one.
            if (at + 1 == end) {
                usage(flag + " needs a value");
                return false;
            }
            *value = *(at + 1);
            // Erasing invalidates at and end, so the loop must be left right after it.
            args_.erase(at, at + 2);
            *given = true;
            return true;
        }
        // "flag=" with nothing behind it gives an empty value and still counts as given.
        if (at->rfind(flag + "=", 0) == 0) {
            *value = at->substr(flag.size() + 1);
            args_.erase(at);
            *given = true;
            return true;
        }
    }
    return true;
}

void AccountSession::parse() {
    // Shaped like main's argv: a program name first and a null pointer last that is not counted.
    // The pointers refer into args_, which must not change until parse_options returns.
    std::vector<char *> argv;
    std::string program = "lumivane-acme";
    argv.push_back(program.data());
    for (std::string &a : args_) argv.push_back(a.data());
    argv.push_back(nullptr);
    parsed_ = parse_options((int)argv.size() - 1, argv.data());
    o_ = parsed_.options;
    // The storage folder alone says which account and certificate are meant.
    if (parsed_.error == "no names given (see --help)") {
        // The test above compares the parser's exact wording; if that message is reworded, a
        // command line with only --storage is refused.
        if (o_.storage.empty())
            return usage(std::string(command_) + " needs the storage folder: give --storage DIR or a NAME");
        parsed_.error.clear();
    }
    if (!parsed_.error.empty()) return usage(parsed_.error);
    if (o_.help || o_.version) return;
    if (o_.check || !o_.iis_config_path.empty())
        return usage(std::string(o_.check ? "--check" : "--emit-iis-config") + " does not go with " + command_);
    if (o_.names.size() > 1) return usage(std::string(command_) + " takes one NAME (its storage folder) or --storage DIR");
    // A NAME stands for its certificate, whose lineage gives the CA, the
    // contact and the trust; a folder from before lineages is taken as given.
    if (o_.names.size() == 1 && !o_.storage_given && !o_.cert_name_given) {
        o_.cert_name = o_.names[0];
        o_.cert_name_given = true;
        if (std::string why = cert_name_problem(o_.cert_name); !why.empty())
            return usage("\"" + o_.cert_name + "\" " + why);
    }
    if (!o_.storage_given) o_.storage = o_.storage_root + "/" + lineage_folder_name(o_.cert_name);
    Lineage stored;
    std::string why;
    if (load_lineage(o_.storage, &stored, &why) == LineageFound::ok) {
        // A copy, because names is cleared before the value is used to filter arguments. NAME has
        // done its work by choosing the folder and is taken out of both before resolve_lineage
        // reads the options.
        const std::string name = o_.names.empty() ? "" : o_.names[0];
        o_.names.clear();
        o_.arguments.erase(std::remove(o_.arguments.begin(), o_.arguments.end(), name), o_.arguments.end());
        Resolution lineage;
        std::string error;
        if (!resolve_lineage(&o_, &lineage, &error)) return usage(error);
    } else if (o_.storage_given && !o_.storage_root_given) {
        // The root is the folder around the given one: "/srv/acme/site" gives "/srv/acme".
        o_.storage_root = o_.storage.substr(0, o_.storage.find_last_of('/'));
    }
    // Comes last because it looks the key up from the options as the steps above have settled
    // them.
    account_key_ = existing_account_key(o_);
}

// Does not use finish(): the object has no command, directory or storage, since a usage error can
// come before those are settled.
int AccountSession::usage_exit() {
    fprintf(stderr, "lumivane-acme: %s\n", visible(usage_error_).c_str());
    if (o_.json) {
        const Json out = {{"result", "failed"}, {"error", usage_error_}, {"error_kind", "usage"}};
        printf("%s\n", to_text(out).c_str());
    }
    return 2;
}

bool AccountSession::start() {
    steps_ = std::make_unique<Steps>(o_);
    log_ = std::make_unique<RunLog>(o_, *steps_);
    std::string why;
    if (!platform::is_directory(o_.storage)) {
        fail("storage", "no storage folder " + o_.storage);
        return false;
    }
    // Taken before the library is initialised on the folder. lock_ is a member, so it outlives
    // start() and covers the caller's work too.
    if (!lock_.acquire(o_.storage, o_.lock_timeout_s, &why)) {
        fail("lock", why);
        return false;
    }
    if (!log_->start(&why)) {
        fail("storage", why);
        return false;
    }
    const Json c = library_config(o_, account_key_);
    if (acme_init(to_text(c).c_str()) != 0) {
        fail("ca", acme_last_error());
        return false;
    }
    steps_->step("init", "CA " + o_.directory + ", account key " + account_key_);
    return true;
}

int AccountSession::fail(const char *kind, const std::string &error) {
    error_ = error;
    // Keeps the error on one line: each line break character becomes a space.
    for (char &ch : error_)
        if (ch == '\n' || ch == '\r') ch = ' ';
    error_kind_ = kind;
    return finish("failed", 1);
}

int AccountSession::finish(const std::string &result, int code) {
    // There is no log yet when a command fails before start(), for example on a missing account
    // key.
    if (log_) log_->finish();
    if (!error_.empty()) fprintf(stderr, "lumivane-acme: %s\n", visible(error_).c_str());
    if (!o_.json) return code;
    Json out = Json::object();
    out["result"] = result;
    if (!error_.empty()) {
        out["error"] = error_;
        out["error_kind"] = error_kind_;
    }
    out["command"] = command_;
    out["directory"] = o_.directory;
    out["storage"] = o_.storage;
    // Copied last, so a member stored with set() replaces a standard one of the same name.
    for (const auto &m : extra_.items()) out[m.key()] = m.value();
    printf("%s\n", to_text(out).c_str());
    fflush(stdout);
    return code;
}

}  // namespace cli
