// SPDX-License-Identifier: Apache-2.0
// A lineage: one certificate under the storage root, in the folder named by
// its cert name, with lineage.json holding what its runs were given so that
// a later run (or a renewal pass) can repeat it.
#pragma once
#include <optional>
#include <string>
#include <vector>

#include "json.h"
#include "options.h"

namespace cli {

inline constexpr size_t kMaxCertName = 128;
inline constexpr const char *kLineageFile = "lineage.json";
inline constexpr const char *kAccountsFolder = "accounts";

// Why name cannot name a lineage's folder, in words that follow the quoted
// name in an error; empty when it can.
std::string cert_name_problem(const std::string &name);
// The folder name of a cert name under the storage root: the one place that
// maps a name to a file-system name (an IPv6 literal's colons, say).
std::string lineage_folder_name(const std::string &cert_name);

struct Lineage {
    std::string cert_name;
    std::vector<std::string> names;
    std::string directory, mode, webroot, listen, key_type, profile, deploy_hook;
    std::vector<std::string> arguments;  // replayable: lumivane-acme <arguments...>
    long long updated = 0;
};

enum class LineageFound { none, ok, unreadable };

std::string lineage_path(const std::string &folder);
// *why names an unreadable file and what is wrong with it.
LineageFound load_lineage(const std::string &folder, Lineage *out, std::string *why);
Json lineage_to_json(const Lineage &l);
std::optional<Lineage> lineage_from_json(const Json &v);
// Written atomically, private; unchanged settings are not rewritten (only
// "updated" would differ). False with *why when it cannot be written.
bool save_lineage(const std::string &folder, const Lineage &l, std::string *why);

// What a run's options say about its lineage: settings from the options, the
// replayable arguments from the command line it ran with.
Lineage lineage_of(const Options &o, long long now);

// Whether two lists hold the same names in any order.
bool same_names(std::vector<std::string> a, std::vector<std::string> b);

// The lineages under root: (folder, lineage) for every folder holding a
// readable lineage.json, in folder-name order.
std::vector<std::pair<std::string, Lineage>> lineages_under(const std::string &root);

// Finds the run's lineage and completes the options from it: the folder
// (o->storage), its cert name and, when no names were given, its names and
// settings; refuses a move to another CA without --force or
// --break-my-certs. Fills o->account_key (accounts.h). False with a usage
// error in *error.
struct Resolution {
    bool existed = false;         // the folder was there before this run
    bool had_lineage = false;     // it held a lineage.json
    Lineage lineage;              // as stored, when had_lineage
};
bool resolve_lineage(Options *o, Resolution *res, std::string *error);

}  // namespace cli
