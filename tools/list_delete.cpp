// SPDX-License-Identifier: Apache-2.0
#include "list_delete.h"

#include <algorithm>
#include <cstdio>
#include <iostream>
#include <optional>

#include "json.h"
#include "lineage.h"
#include "output.h"
#include "pending.h"
#include "platform.h"
#include "stored_cert.h"

namespace cli {

namespace {

// Lists the lineages under a storage root and deletes one of them. Listing gathers each folder's
// lineage.json, certificate and renewal records into a JSON entry, and the plain output is made
// from that same entry, so both forms agree. Deleting goes through checks, a confirmation, an
// optional revocation and the folder's lock, in that order; this code removes no file before it
// holds the lock. The exit code is 0 only when the whole command succeeded.
constexpr long long kDay = 86400;
constexpr size_t kMaxRecord = 64 * 1024;

// Follows the rule of resolve_lineage: --storage without --storage-root means the folder above it.
// "/srv/certs/a/" gives "/srv/certs", "/a" gives "/" and a bare "a" gives ".".
std::string root_of(const Options &o) {
    if (o.storage_given && !o.storage_root_given) {
        std::string s = o.storage;
        while (s.size() > 1 && s.back() == '/') s.pop_back();
        const size_t cut = s.rfind('/');
        return cut == std::string::npos ? "." : cut == 0 ? "/" : s.substr(0, cut);
    }
    return o.storage_root;
}

// Another part's record in the lineage's folder (renewal information,
// back-off state): an object, or nothing known.
Json record(const std::string &folder, const char *file) {
    std::string text, why;
    if (platform::read_file(folder + "/" + file, &text, &why, kMaxRecord) != platform::ReadResult::ok)
        return Json::object();
    std::optional<Json> v = parse_json(text);
    return v && v->is_object() ? *v : Json::object();
}

// A number with a fraction or one in quotes gives the fallback too. With the default of 0,
// describe treats a missing time and a 0 alike, as not set.
long long number_or(const Json &o, const char *member, long long fallback = 0) {
    auto it = o.find(member);
    return it != o.end() && it->is_number_integer() ? it->get<long long>() : fallback;
}

std::string rfc3339(long long t) {
    std::string s = utc_text(t);  // "YYYY-MM-DD HH:MM:SS UTC"
    // Characters 0 to 9 are the date and 11 to 18 the time: "2031-01-31 08:05:09 UTC" becomes
    // "2031-01-31T08:05:09Z". A change in the layout of utc_text would break this.
    return s.substr(0, 10) + "T" + s.substr(11, 8) + "Z";
}

std::string joined(const std::vector<std::string> &v, const char *sep) {
    std::string out;
    for (const std::string &s : v) out += (out.empty() ? "" : sep) + s;
    return out;
}

// One lineage as list shows it, in the members of its --json entry.
Json describe(const std::string &folder, const Lineage &l, long long now) {
    Json e = Json::object();
    e["cert_name"] = l.cert_name;
    e["folder"] = folder;
    e["names"] = l.names;
    e["directory"] = l.directory;
    e["profile"] = l.profile;
    e["key_type"] = l.key_type;
    const StoredCert cert = read_stored_cert(folder + "/fullchain.pem", folder + "/privkey.pem");
    if (cert.present && cert.problem.empty()) {
        e["expires"] = rfc3339(cert.not_after);
        const long long left = cert.not_after - now;
        // Whole days are rounded down before the expiry and away from zero after it: 36 hours left
        // is 1, one second past is -((1 + 86399) / 86400) = -1. So a certificate past its expiry
        // does not show 0.
        e["days_left"] = left >= 0 ? left / kDay : -((-left + kDay - 1) / kDay);
    } else {
        // Null rather than absent, so these two members are there either way; line_of tests
        // expires before it reads days_left as a number.
        e["expires"] = nullptr;
        e["days_left"] = nullptr;
        if (!cert.problem.empty()) e["certificate_problem"] = cert.problem;
    }
    const Json info = record(folder, "renewal-info.json");
    if (number_or(info, "window_start") > 0 && number_or(info, "window_end") > 0)
        e["renewal_window"] = Json{{"start", rfc3339(number_or(info, "window_start"))},
                                   {"end", rfc3339(number_or(info, "window_end"))}};
    else
        e["renewal_window"] = nullptr;
    e["next_check"] = number_or(info, "next_check") > 0 ? Json(rfc3339(number_or(info, "next_check"))) : Json();
    const Json state = record(folder, "renew-state.json");
    e["last_result"] = state.contains("last_result") ? Json(string_or(state, "last_result")) : Json();
    if (!string_or(state, "last_error").empty()) e["last_error"] = string_or(state, "last_error");
    e["failures"] = number_or(state, "failures");
    e["next_attempt"] =
        number_or(state, "next_attempt") > 0 ? Json(rfc3339(number_or(state, "next_attempt"))) : Json();
    auto paused = state.find("paused");
    // The type is tested before get, which throws on a value that is not a boolean; anything but
    // true counts as not paused.
    e["paused"] = paused != state.end() && paused->is_boolean() && paused->get<bool>();
    std::string hook;
    e["deploy_pending"] = load_pending_deploy(folder, &hook);
    return e;
}

std::string text_or(const Json &v, const char *none) { return v.is_string() ? v.get<std::string>() : none; }

// Relies on describe: the members read here are set on each entry, with null where nothing is
// known, so get does not meet a wrong type. certificate_problem and last_error are set only at
// times and are not read.
std::string line_of(const Json &e) {
    std::string back_off = "none";
    if (e["paused"].get<bool>()) back_off = "PAUSED after " + std::to_string(e["failures"].get<long long>()) +
                                            " failures";
    else if (e["failures"].get<long long>() > 0)
        back_off = std::to_string(e["failures"].get<long long>()) + " failure(s), next attempt " +
                   text_or(e["next_attempt"], "now");
    std::string expiry = "no certificate";
    if (e["expires"].is_string())
        expiry = e["expires"].get<std::string>() + " (" + std::to_string(e["days_left"].get<long long>()) +
                 " days left)";
    const Json &w = e["renewal_window"];
    const std::string window = w.is_object() ? w["start"].get<std::string>() + " to " + w["end"].get<std::string>()
                                             : "unknown";
    return e["cert_name"].get<std::string>() + ": " + joined(e["names"].get<std::vector<std::string>>(), ", ") +
           " | CA " + e["directory"].get<std::string>() + " | profile " +
           (e["profile"].get<std::string>().empty() ? "default" : e["profile"].get<std::string>()) + " | key " +
           e["key_type"].get<std::string>() + " | expires " + expiry + " | window " + window + " | next check " +
           text_or(e["next_check"], "not set") + " | last " + text_or(e["last_result"], "never renewed") +
           " | back-off " + back_off + " | hook " + (e["deploy_pending"].get<bool>() ? "PENDING" : "none");
}

// The last line a child wrote, for a one-line message.
std::string last_line(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    const size_t cut = text.find_last_of('\n');
    return cut == std::string::npos ? text : text.substr(cut + 1);
}

// Returns the exit code, so a caller can report and leave in one statement. The default 2 goes
// with refused usage; callers pass 1 for a deletion that was declined or could not be carried out.
// Under --json the same error also goes to stdout as an object.
int delete_failed(const Options &o, const std::string &error, const char *kind = "usage", int code = 2) {
    fprintf(stderr, "lumivane-acme: %s\n", visible(error).c_str());
    if (o.json) printf("%s\n", to_text(Json{{"result", "failed"}, {"error", error}, {"error_kind", kind}}).c_str());
    return code;
}

// The delete loop skips the file by this name, so it has to be the one platform::RunLock creates.
constexpr const char *kLockFile = ".lumivane-acme.lock";

}  // namespace

int list_lineages(const Options &o) {
    const std::string root = root_of(o);
    const long long now = platform::now_seconds();
    Json all = Json::array();
    std::vector<std::string> problems;
    std::vector<std::string> folders = platform::list_directory(root);
    std::sort(folders.begin(), folders.end());
    for (const std::string &f : folders) {
        if (f.empty() || f[0] == '.' || f == kAccountsFolder) continue;
        const std::string folder = root + "/" + f;
        if (!platform::is_directory(folder) || platform::is_link(folder)) continue;
        Lineage l;
        std::string why;
        const LineageFound found = load_lineage(folder, &l, &why);
        // A folder without any lineage.json is neither listed nor a problem. An unreadable one
        // does not stop the listing, but makes the exit code 1.
        if (found == LineageFound::unreadable) problems.push_back(why);
        if (found == LineageFound::ok) all.push_back(describe(folder, l, now));
    }
    if (o.json) {
        Json out = {{"result", "listed"}, {"storage_root", root}, {"lineages", all}};
        if (!problems.empty()) out["problems"] = problems;
        printf("%s\n", to_text(out).c_str());
    } else {
        for (const Json &e : all) printf("%s\n", visible(line_of(e)).c_str());
        if (all.empty() && o.verbosity >= 0) printf("No certificates under %s\n", visible(root).c_str());
    }
    for (const std::string &p : problems) fprintf(stderr, "lumivane-acme: %s\n", visible(p).c_str());
    fflush(stdout);
    return problems.empty() ? 0 : 1;
}

int delete_lineage(const Options &o) {
    const std::string root = root_of(o);
    const std::string folder = o.storage_given ? o.storage : root + "/" + lineage_folder_name(o.cert_name);
    // A link is refused even when it leads to a folder, because the loop below would remove the
    // files at its target.
    if (platform::is_link(folder) || !platform::is_directory(folder))
        return delete_failed(o, "delete: no certificate " + o.cert_name + " under " + root + " (" + folder +
                                    " is not a folder)");
    Lineage l;
    std::string why;
    const std::vector<std::string> entries = platform::list_directory(folder);
    // Either file is enough: a folder from before lineages has only the certificate, and one with
    // a damaged record can still be deleted. l may then be empty, and the question shows no names.
    if (load_lineage(folder, &l, &why) != LineageFound::ok &&
        std::find(entries.begin(), entries.end(), "fullchain.pem") == entries.end())
        return delete_failed(o, "delete: " + folder + " holds no certificate of this tool (no " + kLineageFile +
                                    ", no fullchain.pem); nothing was deleted");
    if (!o.yes) {
        // The question goes to stderr and the answer comes from stdin, so both have to be
        // terminals; stdout may be redirected.
        if (!platform::is_terminal(0) || !platform::is_terminal(2))
            return delete_failed(o, "delete: give --yes to delete " + folder + " without a terminal to confirm on");
        fprintf(stderr, "Delete the certificate %s (%s) and every file in %s? The shared account stays. [y/N] ",
                visible(o.cert_name).c_str(), visible(joined(l.names, ", ")).c_str(), visible(folder).c_str());
        fflush(stderr);
        std::string answer;
        // End of input counts as a no, like any answer but y, Y or yes.
        if (!std::getline(std::cin, answer) || (answer != "y" && answer != "Y" && answer != "yes"))
            return delete_failed(o, "delete: not confirmed; nothing was deleted", "usage", 1);
    }
    if (o.revoke_first) {
        // Before the lock: revoke takes the folder's lock itself. A
        // certificate that cannot be revoked is kept, with its key.
        std::string self = platform::own_program();
        if (self.empty()) return delete_failed(o, "delete --revoke: cannot find this program's own path", "usage", 1);
        std::vector<std::string> argv = {self, "revoke", "--storage", folder};
        if (!o.revoke_reason.empty()) argv.insert(argv.end(), {"--reason", o.revoke_reason});
        const platform::Captured r = platform::run_captured(argv, 64 * 1024, 600);
        // A certificate revoked earlier must not block its deletion, for instance when a first try
        // revoked it and then failed to get the lock. The test reads revoke's message, so its
        // words "already revoked" have to stay.
        const bool already = r.exit_code == 1 && r.err.find("already revoked") != std::string::npos;
        if (r.exit_code != 0 && !already)
            return delete_failed(o, "delete --revoke: the certificate was not revoked, so nothing was deleted: " +
                                        last_line(r.err.empty() ? r.start_error : r.err),
                                 "ca", 1);
        if (o.verbosity >= 0 && !o.json) fputs(r.out.c_str(), stdout);
    }
    std::vector<std::string> removed, kept;
    {
        // No run of this lineage may write into the folder while it goes.
        platform::RunLock lock;
        // Failing here removes no file, though with --revoke the certificate is revoked by then.
        if (!lock.acquire(folder, o.lock_timeout_s, &why)) return delete_failed(o, why, "lock", 1);
        // Listed afresh under the lock, since another run may have changed the folder after
        // entries was read.
        for (const std::string &e : platform::list_directory(folder)) {
            const std::string path = folder + "/" + e;
            if (e == kLockFile) continue;
            // A link goes itself; what it points at is not this lineage's.
            if (!platform::is_link(path) && platform::is_directory(path)) {
                kept.push_back(path);
                continue;
            }
            (platform::remove_file(path) ? removed : kept).push_back(path);
        }
    }
    // The lock file goes once closed (Windows removes no open file).
    platform::remove_file(folder + "/" + kLockFile);
    // The folder's own removal decides the result, not the single files. Under --json the removed
    // files are reported either way, so a partial deletion can be seen.
    const bool gone = platform::remove_directory(folder);
    if (o.json) {
        Json out = {{"result", gone ? "deleted" : "failed"}, {"cert_name", o.cert_name}, {"folder", folder},
                    {"removed", removed}};
        if (!kept.empty()) out["kept"] = kept;
        if (!gone) {
            out["error"] = "cannot remove " + folder + " whole";
            out["error_kind"] = "storage";
        }
        printf("%s\n", to_text(out).c_str());
        fflush(stdout);
    } else if (gone && o.verbosity >= 0) {
        printf("Deleted the certificate %s (%s): %zu file(s) removed from %s; the shared account stays\n",
               visible(o.cert_name).c_str(), visible(joined(l.names, ", ")).c_str(), removed.size(),
               visible(folder).c_str());
    }
    if (!gone) fprintf(stderr, "lumivane-acme: cannot remove %s whole; left: %s\n", visible(folder).c_str(),
                       visible(joined(kept, ", ")).c_str());
    return gone ? 0 : 1;
}

}  // namespace cli
