// SPDX-License-Identifier: Apache-2.0
#include "lineage.h"

#include <algorithm>

#include "host_name.h"
#include "platform.h"
#include "stored_cert.h"

namespace cli {

namespace {

// lineage.json is a few kilobytes; anything far larger is not one of ours.
constexpr size_t kMaxLineageFile = 256 * 1024;

// Trailing separators go first, so "/srv/a/" and "/srv/a" both give "/srv". A cut at 0 keeps the
// root itself ("/a" gives "/"), and a bare "a" gives ".", the current folder.
std::string parent_of(const std::string &path) {
    std::string p = path;
    while (p.size() > 1 && (p.back() == '/' || (platform::backslash_separates() && p.back() == '\\'))) p.pop_back();
    size_t cut = p.find_last_of(platform::backslash_separates() ? "/\\" : "/");
    if (cut == std::string::npos) return ".";
    return cut == 0 ? p.substr(0, 1) : p.substr(0, cut);
}

// A missing member or one that is not an array gives an empty list, and elements that are not
// strings are passed over, so a hand-edited record cannot make get throw.
std::vector<std::string> strings_of(const Json &v, const char *member) {
    std::vector<std::string> out;
    auto it = v.find(member);
    if (it == v.end() || !it->is_array()) return out;
    for (const Json &s : *it)
        if (s.is_string()) out.push_back(s.get<std::string>());
    return out;
}

// The value of an option in a command line, for settings whose options this
// build may not know (a later one may add them).
std::string value_in(const std::vector<Argument> &args, const std::string &option) {
    std::string out;
    for (const Argument &a : args) {
        if (a.option != option) continue;
        const std::string &first = a.tokens[0];
        // Both spellings count: "--key-type=ec256" is one token with the value behind the '=',
        // "--key-type ec256" is two. Each match overwrites out, so an option given twice yields
        // its last value.
        if (first.size() > option.size() && first[option.size()] == '=') out = first.substr(option.size() + 1);
        else if (a.tokens.size() > 1) out = a.tokens[1];
    }
    return out;
}

// Compares the two as JSON, so a setting added to lineage_to_json counts here without another
// edit. "updated" is taken out because it changes with the time of the run and would make
// save_lineage write each time.
bool same_settings(const Lineage &a, const Lineage &b) {
    Json x = lineage_to_json(a), y = lineage_to_json(b);
    x.erase("updated");
    y.erase("updated");
    return x == y;
}

ParseResult parse_words(const std::vector<std::string> &words) {
    std::vector<std::string> argv = {"lumivane-acme"};
    argv.insert(argv.end(), words.begin(), words.end());
    std::vector<char *> pointers;
    // The pointers lead into the strings of argv, so they are taken only once it has its full
    // size; a later push_back could move the strings. The closing null is as in main's argv and is
    // not part of the count passed on.
    for (std::string &a : argv) pointers.push_back(a.data());
    pointers.push_back(nullptr);
    return parse_options((int)argv.size(), pointers.data());
}

// The lineage's command line with this run's own options in place of the
// ones they set again.
std::vector<std::string> replayed(const std::vector<std::string> &stored, const std::vector<std::string> &now) {
    const std::vector<Argument> current = options_in(now);
    std::vector<std::string> out;
    for (const Argument &a : options_in(stored)) {
        // A "--" kept here would turn the options appended from now into plain words, by the usual
        // convention. One-shot flags belonged to the earlier run alone.
        if (a.option == "--" || one_shot_option(a.option)) continue;
        // With "example.org --profile a" stored and "--profile b" given now, the stored pair is
        // dropped and the result is "example.org --profile b". Words without an option, such as
        // the names, are kept.
        const bool again = std::any_of(current.begin(), current.end(), [&](const Argument &c) {
            return !c.option.empty() && c.option != "--" && same_setting(c.option, a.option);
        });
        if (!again) out.insert(out.end(), a.tokens.begin(), a.tokens.end());
    }
    out.insert(out.end(), now.begin(), now.end());
    return out;
}

// A folder without lineage.json from before lineages existed: its
// certificate's names stand for the set.
bool folder_certifies(const std::string &folder, const std::vector<std::string> &names) {
    StoredCert c = read_stored_cert(folder + "/fullchain.pem", folder + "/privkey.pem");
    return c.present && c.problem.empty() && same_names(c.names, names);
}

}  // namespace

// The checks run in order and the first that applies gives the text. The empty name has to come
// first, since name[0] and name.back() further down need a character. ".." is refused anywhere, so
// "a..b" fails too.
std::string cert_name_problem(const std::string &name) {
    if (name.empty()) return "is empty; a certificate name names its folder";
    if (name.size() > kMaxCertName)
        return "is longer than " + std::to_string(kMaxCertName) + " characters; a certificate name names its folder";
    for (unsigned char c : name)
        if (c < 0x20 || c == 0x7f) return "holds a control character; a certificate name names its folder";
    if (name.find('/') != std::string::npos || name.find('\\') != std::string::npos)
        return "holds a '/' or '\\'; a certificate name names one folder under the storage root";
    if (name[0] == '.') return "begins with '.'; a certificate name names a visible folder under the storage root";
    if (name.find("..") != std::string::npos) return "holds \"..\"; a certificate name names its folder";
    if (name == kAccountsFolder) return "is the storage root's folder of the shared accounts";
    // A colon is not among them: an IPv6 literal may be a cert name, and lineage_folder_name maps
    // it for the file system.
    for (char c : std::string("\"*<>?|"))
        if (name.find(c) != std::string::npos)
            return std::string("holds '") + c + "', which a folder name cannot hold on every system";
    if (name.back() == ' ') return "ends with a blank";
    return "";
}

std::string lineage_folder_name(const std::string &cert_name) {
    // A colon (an IPv6 literal) is a stream separator on Windows.
    return storage_folder_name(cert_name);
}

std::string lineage_path(const std::string &folder) { return folder + "/" + kLineageFile; }

// webroot and listen are left out when empty, and lineage_from_json reads an absent text as empty,
// so a record read back gives the same JSON again. same_settings depends on that.
Json lineage_to_json(const Lineage &l) {
    Json v = Json::object();
    v["version"] = 1;
    v["cert_name"] = l.cert_name;
    v["names"] = l.names;
    v["directory"] = l.directory;
    v["mode"] = l.mode;
    if (!l.webroot.empty()) v["webroot"] = l.webroot;
    if (!l.listen.empty()) v["listen"] = l.listen;
    v["key_type"] = l.key_type;
    v["profile"] = l.profile;
    v["deploy_hook"] = l.deploy_hook;
    v["arguments"] = l.arguments;
    v["updated"] = l.updated;
    return v;
}

std::optional<Lineage> lineage_from_json(const Json &v) {
    if (!v.is_object()) return std::nullopt;
    Lineage l;
    l.cert_name = string_or(v, "cert_name");
    l.names = strings_of(v, "names");
    l.directory = string_or(v, "directory");
    l.mode = string_or(v, "mode");
    l.webroot = string_or(v, "webroot");
    l.listen = string_or(v, "listen");
    l.key_type = string_or(v, "key_type");
    l.profile = string_or(v, "profile");
    l.deploy_hook = string_or(v, "deploy_hook");
    l.arguments = strings_of(v, "arguments");
    if (auto it = v.find("updated"); it != v.end() && it->is_number_integer()) l.updated = it->get<long long>();
    if (l.names.empty() || l.directory.empty()) return std::nullopt;
    return l;
}

LineageFound load_lineage(const std::string &folder, Lineage *out, std::string *why) {
    const std::string path = lineage_path(folder);
    std::string text;
    const platform::ReadResult r = platform::read_file(path, &text, why, kMaxLineageFile);
    if (r == platform::ReadResult::cannot_open) {
        // Missing is nothing known; a link or FIFO in its place is reported.
        const std::vector<std::string> present = platform::list_directory(folder);
        if (std::find(present.begin(), present.end(), kLineageFile) == present.end()) return LineageFound::none;
        *why = "cannot read " + path + ": " + *why;
        return LineageFound::unreadable;
    }
    if (r != platform::ReadResult::ok) {
        *why = "cannot read " + path + ": " + *why;
        return LineageFound::unreadable;
    }
    std::optional<Json> v = parse_json(text);
    std::optional<Lineage> l = v ? lineage_from_json(*v) : std::nullopt;
    if (!l) {
        *why = path + " is not the lineage record this tool writes (a JSON object with names and directory)";
        return LineageFound::unreadable;
    }
    *out = *l;
    return LineageFound::ok;
}

// A missing or unreadable record counts as different and is written anew, which is why the reason
// from load_lineage is dropped. When the settings match, the file keeps its old "updated" time.
bool save_lineage(const std::string &folder, const Lineage &l, std::string *why) {
    Lineage stored;
    std::string ignored;
    if (load_lineage(folder, &stored, &ignored) == LineageFound::ok && same_settings(stored, l)) return true;
    return platform::write_private_file(lineage_path(folder), to_text(lineage_to_json(l)) + "\n",
                                        platform::Readers::owner, why);
}

Lineage lineage_of(const Options &o, long long now) {
    Lineage l;
    l.cert_name = o.cert_name;
    l.names = o.names;
    l.directory = o.directory;
    l.mode = o.webroot.empty() ? "standalone" : "webroot";
    if (o.webroot.empty())
        l.listen = (o.listen_addr.find(':') != std::string::npos ? "[" + o.listen_addr + "]" : o.listen_addr) + ":" +
                   std::to_string(o.listen_port);
    else
        l.webroot = o.webroot;
    l.deploy_hook = o.deploy_hook;
    const std::vector<Argument> given = options_in(o.arguments);
    l.key_type = value_in(given, "--key-type");
    if (l.key_type.empty()) l.key_type = "ec256";
    l.profile = value_in(given, "--profile");
    bool hook_given = false;
    for (const Argument &a : given) {
        // Where the lineage lives is said once, below; one-shot flags and
        // secrets are never kept.
        if (a.option == "--" || one_shot_option(a.option) || a.option == "--cert-name" ||
            a.option == "--storage-root" || a.option == "--storage")
            continue;
        // A proxy's password is a secret too: the renewal pass finds the
        // proxy in its own environment (HTTPS_PROXY) instead.
        if (a.option == "--proxy" && a.tokens.back().find('@') != std::string::npos) continue;
        hook_given = hook_given || a.option == "--deploy-hook";
        l.arguments.insert(l.arguments.end(), a.tokens.begin(), a.tokens.end());
    }
    // A hook from the environment is kept too: a renewal pass runs without it.
    if (!hook_given && !o.deploy_hook.empty()) l.arguments.insert(l.arguments.end(), {"--deploy-hook", o.deploy_hook});
    l.arguments.insert(l.arguments.end(), {"--cert-name", o.cert_name});
    if (o.storage_given) l.arguments.insert(l.arguments.end(), {"--storage", o.storage});
    // A root that came from --storage alone is left out, since resolve_lineage derives it again
    // from that folder. One that differs from kStorageRoot without either option is kept, so the
    // replay finds it.
    if (o.storage_root_given || (!o.storage_given && o.storage_root != kStorageRoot))
        l.arguments.insert(l.arguments.end(), {"--storage-root", o.storage_root});
    l.updated = now;
    return l;
}

// Both lists are taken by value because they are sorted here. Duplicates count: {a, a, b} and {a,
// b} differ, as do names that differ in case.
bool same_names(std::vector<std::string> a, std::vector<std::string> b) {
    std::sort(a.begin(), a.end());
    std::sort(b.begin(), b.end());
    return a == b;
}

// Folders whose lineage.json is missing or unreadable are passed over without a word. The sort
// makes resolve_lineage pick the same folder each time when two lineages hold the same names.
std::vector<std::pair<std::string, Lineage>> lineages_under(const std::string &root) {
    std::vector<std::string> folders = platform::list_directory(root);
    std::sort(folders.begin(), folders.end());
    std::vector<std::pair<std::string, Lineage>> out;
    for (const std::string &f : folders) {
        if (f.empty() || f[0] == '.' || f == kAccountsFolder) continue;
        const std::string folder = root + "/" + f;
        Lineage l;
        std::string why;
        if (platform::is_directory(folder) && load_lineage(folder, &l, &why) == LineageFound::ok)
            out.emplace_back(folder, l);
    }
    return out;
}

// Settles the folder first, then reads its record, fills in the cert name and only then replays
// stored arguments, because each step needs the one before. Without --storage the folder is the
// cert name's own. If that does not exist and no --cert-name was given, a lineage with the same
// names is looked for, then a folder without a record whose certificate has them. When nothing is
// found, the cert name's folder stays the choice.
bool resolve_lineage(Options *o, Resolution *res, std::string *error) {
    if (o->storage_given && !o->storage_root_given) o->storage_root = parent_of(o->storage);
    std::string folder;
    if (o->storage_given) {
        folder = o->storage;
    } else {
        if (!o->cert_name_given) o->cert_name = o->names.at(0);
        if (std::string why = cert_name_problem(o->cert_name); !why.empty()) {
            *error = "\"" + shown_name(o->cert_name) + "\" " + why + "; give --cert-name";
            return false;
        }
        folder = o->storage_root + "/" + lineage_folder_name(o->cert_name);
        // The same names under another first name are the same certificate.
        if (!o->cert_name_given && !platform::is_directory(folder)) {
            for (const auto &[f, l] : lineages_under(o->storage_root))
                if (same_names(l.names, o->names)) {
                    folder = f;
                    o->cert_name = l.cert_name;
                    break;
                }
        }
        // The folder is tested again because the search above may have found one. Only folders
        // with no record at all qualify; one with an unreadable record is not taken over by its
        // certificate.
        if (!o->cert_name_given && !platform::is_directory(folder)) {
            for (const std::string &f : platform::list_directory(o->storage_root)) {
                const std::string candidate = o->storage_root + "/" + f;
                if (f.empty() || f[0] == '.' || f == kAccountsFolder || !platform::is_directory(candidate)) continue;
                Lineage ignored;
                std::string why;
                if (load_lineage(candidate, &ignored, &why) == LineageFound::none &&
                    folder_certifies(candidate, o->names)) {
                    folder = candidate;
                    o->cert_name = f;
                    break;
                }
            }
        }
    }
    // settle_lineage clears a failed run's folder only when this is false, so resolve_lineage has
    // to run before the folder is made.
    res->existed = platform::is_directory(folder);
    std::string why;
    const LineageFound found = load_lineage(folder, &res->lineage, &why);
    res->had_lineage = found == LineageFound::ok;
    // With names given an unreadable record does not stop the run, as save_lineage can replace it;
    // without them there is nothing to repeat.
    if (found == LineageFound::unreadable && o->names.empty()) {
        *error = why + "; give the names to write it anew";
        return false;
    }
    // The stored name wins over the first of names, and the folder's last part is the last resort:
    // "/srv/a" has the parent "/srv", so 4 + 1 characters are cut and "a" is left. The parent "/"
    // already ends in the separator, so nothing is added for it.
    if (o->cert_name.empty()) {
        if (res->had_lineage && !res->lineage.cert_name.empty()) o->cert_name = res->lineage.cert_name;
        else if (!o->names.empty()) o->cert_name = o->names[0];
        else o->cert_name = folder.substr(parent_of(folder).size() + (parent_of(folder) == "/" ? 0 : 1));
    }
    if (o->names.empty()) {
        if (!res->had_lineage) {
            *error = "no names given (see --help)";
            if (res->existed) *error = "no names given, and " + lineage_path(folder) + " is missing (see --help)";
            return false;
        }
        ParseResult again = parse_words(replayed(res->lineage.arguments, o->arguments));
        if (!again.error.empty() || again.options.names.empty()) {
            *error = lineage_path(folder) + " holds settings this command refuses: " +
                     (again.error.empty() ? "no names" : again.error);
            return false;
        }
        // The stored arguments carry their own --cert-name and perhaps --storage. Where the
        // lineage lives was settled above, so those values are put back over the parsed ones
        // before *o is replaced.
        Options merged = std::move(again.options);
        merged.storage = o->storage;
        merged.storage_given = o->storage_given;
        merged.storage_root = o->storage_root;
        merged.storage_root_given = o->storage_root_given;
        merged.cert_name = o->cert_name;
        merged.cert_name_given = o->cert_name_given;
        *o = std::move(merged);
    }
    // Comes after the replay, since that may change o->directory. The two are compared as plain
    // text, so a different spelling of the same URL counts as another CA.
    if (res->had_lineage && res->lineage.directory != o->directory && !o->force && !o->break_my_certs) {
        *error = "the certificate " + o->cert_name + " (" + folder + ") is from the CA " + res->lineage.directory +
                 ", and this run names " + o->directory +
                 " \xE2\x80\x94 give --force (or --break-my-certs) to move it to that CA, or --cert-name with "
                 "another name for a second certificate";
        return false;
    }
    o->storage = folder;
    return true;
}

}  // namespace cli
