// SPDX-License-Identifier: Apache-2.0
#include "renew.h"

#include <mbedtls/sha256.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>

#include "json.h"
#include "output.h"
#include "platform.h"
#include "stored_cert.h"

namespace cli {

namespace {

constexpr const char *kLineageFile = "lineage.json";
constexpr const char *kRenewalInfoFile = "renewal-info.json";
// What one lineage's run may leave for the summary (its --json object and its
// errors are far smaller); a child that writes more is cut, not stored.
constexpr size_t kOutputCap = 256u << 10;
// One lineage's run: the CA's polls and a deploy hook take minutes at most.
constexpr int kRunTimeout = 3600;
// Both limits are checked in read_lineage, and a lineage over either is refused rather than
// shortened: 256 arguments or a 4096-byte argument pass, 257 or 4097 do not.
constexpr size_t kMaxArguments = 256, kMaxArgument = 4096;
// Ceiling for the times read from the renewal info. It is 1,099,511,627,776 seconds, and
// integer_or_zero clamps larger values to it.
constexpr long long kMaxTime = 1LL << 40;

// Takes plain decimal digits only, so a sign, a space or an empty text is refused. The
// six-character limit comes before std::stoi, which therefore cannot overflow or throw; it also
// counts leading zeros, so "000004" gives 4 while "0000004" is refused. *out is written only on
// success, which leaves the caller's default in place otherwise.
bool parse_count(const std::string &text, int lo, int hi, int *out) {
    if (text.empty() || text.size() > 6 || text.find_first_not_of("0123456789") != std::string::npos) return false;
    const int v = std::stoi(text);
    if (v < lo || v > hi) return false;
    *out = v;
    return true;
}

// The digest is taken over the raw text, so a change of spacing in lineage.json counts as new
// settings just as a changed argument does.
std::string hex_sha256(const std::string &text) {
    unsigned char digest[32];
    // The last argument, 0, selects SHA-256 rather than SHA-224; all 32 bytes of the digest are
    // then filled.
    mbedtls_sha256((const unsigned char *)text.data(), text.size(), digest, 0);
    static const char *const kHex = "0123456789abcdef";
    std::string out;
    for (unsigned char b : digest) {
        // High half first, then low: 0xA5 gives index 10, 'a', and then index 5, '5'. The result
        // is 64 lower-case characters, and a saved digest is compared with it as text.
        out += kHex[b >> 4];
        out += kHex[b & 15];
    }
    return out;
}

std::string join(const std::vector<std::string> &v, const char *sep) {
    std::string out;
    for (const std::string &s : v) out += (out.empty() ? "" : sep) + s;
    return out;
}

// A folder name this pass takes for a lineage's: anything a terminal or a
// log would show as something else, or a hidden name, is left alone.
std::string folder_name_problem(const std::string &name) {
    if (name.empty() || name[0] == '.') return "a hidden name";
    for (size_t i = 0; i < name.size(); i++) {
        // Plain char may be signed; without the cast, the bytes of a UTF-8 name from 0x80 up would
        // be negative and pass for control characters below 0x20.
        const unsigned char c = (unsigned char)name[i];
        if (c < 0x20 || c == 0x7f || (c == 0xC2 && i + 1 < name.size() && (unsigned char)name[i + 1] < 0xA0))
            return "a name with a control character";
        if (c == '\\') return "a name with a backslash";
    }
    return "";
}

// A missing field, a field of another type and a negative number all come out as 0, which
// skip_reason reads as a time already past.
long long integer_or_zero(const Json &v, const char *name) {
    const auto it = v.find(name);
    if (it == v.end() || !it->is_number_integer()) return 0;
    return std::clamp(it->get<long long>(), 0LL, kMaxTime);
}

// Every failure here returns zeros instead of an error. With zeros skip_reason sees no hold, so a
// missing or damaged file leads to a run of the lineage and not to one that is silently put off.
RenewalHold load_renewal_info(const std::string &dir) {
    RenewalHold info;
    const std::string path = dir + "/" + kRenewalInfoFile;
    if (!platform::path_exists(path)) return info;
    std::string text, why;
    if (platform::read_file(path, &text, &why, 1u << 20) != platform::ReadResult::ok) return info;
    std::optional<Json> v = parse_json(text);
    if (!v || !v->is_object()) return info;
    info.next_check = integer_or_zero(*v, "next_check");
    info.window_start = integer_or_zero(*v, "window_start");
    return info;
}

// One lineage through the pass.
struct Lineage {
    std::string name, dir;
    // The names serve reports alone: the summary and the failure hook's environment. What the
    // child is asked to do comes from the arguments.
    std::vector<std::string> names, arguments;
    std::string settings;  // digest of lineage.json
    // Loaded by collect, changed and saved by renew_one, and read by show, the hook and the
    // summary for the failure count and the next attempt.
    RenewState state;
    std::string problem;   // lineage.json cannot be used
    // The outcome.
    std::string result;    // renewed, not-due, skipped, paused, failed
    std::string reason;    // why skipped or paused
    // The kind is "storage" for an unusable lineage.json, "timeout" for a stopped run, and
    // otherwise "internal" or what the child's report gives as error_kind.
    std::string error, kind;
    int exit_code = -2;    // -2: no process
    // Stays -2 when no failure hook ran for this lineage; the summary then leaves its key out.
    int hook_exit = -2;
    std::string output;    // the child's standard error, for people
    bool cut = false;
};

// Reads lineage.json: its names and its replayable command line.
void read_lineage(Lineage *l) {
    // Each early return after this sets a problem, and run() then fails the lineage without
    // starting a child or touching its saved state.
    const std::string path = l->dir + "/" + kLineageFile;
    std::string text, why;
    if (platform::read_file(path, &text, &why, 1u << 20) != platform::ReadResult::ok) {
        l->problem = "cannot read " + path + ": " + why;
        return;
    }
    l->settings = hex_sha256(text);
    std::optional<Json> v = parse_json(text);
    if (!v || !v->is_object()) {
        l->problem = path + " is not a JSON object";
        return;
    }
    // Names are optional: a missing or odd list is no problem, entries that are not strings are
    // passed over, and those beyond kMaxNames are dropped.
    const auto names = v->find("names");
    if (names != v->end() && names->is_array())
        for (const Json &n : *names)
            if (n.is_string() && l->names.size() < (size_t)kMaxNames) l->names.push_back(n.get<std::string>());
    const auto args = v->find("arguments");
    // Refusing an empty list here is what makes the look at the first argument further down valid.
    if (args == v->end() || !args->is_array() || args->empty() || args->size() > kMaxArguments) {
        l->problem = path + ": \"arguments\" is not a list of 1 to " + std::to_string(kMaxArguments) + " arguments";
        return;
    }
    // One bad entry rejects the whole list, since a command line with an argument left out could
    // mean something else. A NUL is refused because a process argument is a C string and would end
    // there.
    for (const Json &a : *args) {
        if (!a.is_string() || a.get<std::string>().size() > kMaxArgument ||
            a.get<std::string>().find('\0') != std::string::npos) {
            l->problem = path + ": \"arguments\" holds something other than an argument";
            l->arguments.clear();
            return;
        }
        l->arguments.push_back(a.get<std::string>());
    }
    // A lineage that ran the pass itself would start passes without end.
    if (l->arguments[0] == "renew") {
        l->problem = path + ": \"arguments\" begins with renew, which is not a certificate's command line";
        l->arguments.clear();
        return;
    }
    // The child works in this folder, wherever the root is.
    bool has_storage = false;
    // The search stops at "--", because a later "--storage" is a name and not an option. A lineage
    // that names its own storage keeps it.
    for (const std::string &a : l->arguments) {
        if (a == "--") break;
        if (a == "--storage" || a.rfind("--storage=", 0) == 0) has_storage = true;
    }
    // Options go before a "--", after which everything is a name.
    std::vector<std::string> extra = {"--json"};
    if (!has_storage) extra = {"--storage", l->dir, "--json"};
    // std::find gives the end when there is no "--", so the same insert serves both cases. For a
    // folder /r/a, the arguments "x", "--", "y" become "x", "--storage", "/r/a", "--json", "--",
    // "y".
    const auto names_only = std::find(l->arguments.begin(), l->arguments.end(), "--");
    l->arguments.insert(names_only, extra.begin(), extra.end());
}

// The last line of the child's standard output that is a JSON object: its
// --json report (a deploy hook's output goes to standard error).
std::optional<Json> child_report(const std::string &out) {
    // Walks backwards, with end just past the line being tried. For "log\n{}\n", 7 bytes long, the
    // first step finds the newline at 6 and tries an empty line; end becomes 6, the next newline
    // is at 3, and bytes 4 and 5 are parsed as the report.
    size_t end = out.size();
    while (end > 0) {
        size_t start = out.rfind('\n', end - 1);
        start = start == std::string::npos ? 0 : start + 1;
        std::optional<Json> v = parse_json(std::string_view(out).substr(start, end - start));
        if (v && v->is_object()) return v;
        // A start of 0 means the first line has been tried; going on would take 1 from 0 and wrap
        // round.
        if (start == 0) break;
        end = start - 1;
    }
    return std::nullopt;
}

// The seconds of a "Retry-After: N" the library quotes from the CA's answer
// in its error; 0 when there is none (or it is a date).
long long retry_after_in(const std::string &error) {
    const std::string marker = "Retry-After: ";
    // The last quotation in the text counts. "Retry-After: 120)" gives 120, as reading stops at
    // the first character that is not a digit; a date begins with a letter and so gives 0. Capping
    // after each digit keeps a long number from overflowing.
    const size_t at = error.rfind(marker);
    if (at == std::string::npos) return 0;
    long long v = 0;
    for (size_t i = at + marker.size(); i < error.size() && error[i] >= '0' && error[i] <= '9'; i++)
        v = std::min(v * 10 + (error[i] - '0'), kMaxRetryAfter);
    return v;
}

// Works on its own copy, from which the trailing line ends are removed first; otherwise "a\nb\r\n"
// would yield an empty last line and not "b".
std::string last_line(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    const size_t nl = text.rfind('\n');
    return nl == std::string::npos ? text : text.substr(nl + 1);
}

// One pass over the storage root. run() calls collect to fill the lineages, sorts them into due
// and not due, lets worker threads take the due ones through renew_one, and then runs the failure
// hooks and builds the summary on its own thread. Each worker changes only the lineage it took;
// the printed output and the warnings are what the workers share.
class Pass {
public:
    Pass(const RenewOptions &o, std::string program) : o_(o), program_(std::move(program)) {}
    int run();

private:
    void warn(const std::string &text);
    void collect();
    void renew_one(Lineage *l);
    void show(const Lineage &l);
    void run_failure_hook(Lineage *l);
    Json summary() const;

    // Held by reference, so the caller's options must outlive the pass.
    const RenewOptions &o_;
    const std::string program_;
    // Must not grow or be reordered once collect has returned: run() keeps pointers to its
    // elements, and the workers write through them.
    std::vector<Lineage> lineages_;
    std::vector<std::string> warnings_;
    // Keeps one lineage's lines together on the terminal and guards warnings_ while workers run.
    std::mutex print_mutex_;
    // One clock reading that all the skip decisions of the pass share; renew_one reads the clock
    // again for itself.
    long long now_ = 0;
};

// Takes no lock. Its callers, collect and run_failure_hook, run before the workers start and after
// they are joined. A worker must add its warning under print_mutex_, as renew_one does.
void Pass::warn(const std::string &text) {
    warnings_.push_back(text);
    fprintf(stderr, "lumivane-acme: WARN %s\n", visible(text).c_str());
}

void Pass::collect() {
    std::vector<std::string> names = platform::list_directory(o_.root);
    // Sorted so that reports and the order of starting follow the names and not the order the
    // directory gives.
    std::sort(names.begin(), names.end());
    for (const std::string &name : names) {
        const std::string dir = o_.root + "/" + name;
        const std::string problem = folder_name_problem(name);
        if (!problem.empty()) {
            // Hidden names are the pass's own and the administrator's; say nothing of them.
            if (name[0] != '.') warn("renew: skipped the folder \"" + name + "\" under " + o_.root + ": " + problem);
            continue;
        }
        // Ownership is settled before anything in the folder is read, since lineage.json decides
        // what command line runs. The warning is given only where a lineage.json exists, so
        // unrelated folders cause no noise.
        if (!platform::owned_directory(dir)) {
            if (platform::path_exists(dir + "/" + kLineageFile))
                warn("renew: skipped " + dir + ": not a folder of root's or this user's own (a link, or another "
                     "user's); not followed");
            continue;
        }
        if (!platform::path_exists(dir + "/" + kLineageFile)) continue;  // accounts, or a folder from before lineages
        Lineage l;
        l.name = name;
        l.dir = dir;
        read_lineage(&l);
        std::string state_problem;
        // Loaded even when lineage.json was unusable, so that the summary can still show the
        // earlier failure count for it.
        l.state = load_renew_state(dir, &state_problem);
        if (!state_problem.empty()) warn("renew: " + state_problem + "; taken as no failures so far");
        lineages_.push_back(std::move(l));
    }
}

void Pass::show(const Lineage &l) {
    const bool failed = l.result == "failed";
    // Quiet mode hides every outcome but a failure.
    if (o_.verbosity < 0 && !failed) return;
    std::lock_guard<std::mutex> lock(print_mutex_);
    // With --json standard output holds the summary alone.
    FILE *to = o_.json ? stderr : stdout;
    std::string line = l.name + ": " + l.result;
    if (failed) {
        line += " (" + l.kind + "): " + l.error;
        if (l.exit_code == -2)
            line += " \xE2\x80\x94 nothing was run";
        else if (l.state.paused)
            line += " \xE2\x80\x94 paused after " + std::to_string(l.state.failures) +
                    " failures in a row; renew --force or a change of its settings resumes it";
        else
            line += " \xE2\x80\x94 failure " + std::to_string(l.state.failures) + " in a row; next attempt after " +
                    utc_text(l.state.next_attempt);
    } else if (!l.reason.empty()) {
        line += ": " + l.reason;
    }
    fprintf(to, "%s\n", visible(line).c_str());
    // The child's output is shown for a failure at any verbosity, and for other outcomes only with
    // --verbose.
    if (failed || o_.verbosity > 0) {
        size_t at = 0;
        while (at < l.output.size()) {
            // The output is split before visible() sees it, so each child line gets its own
            // prefix. A last line without a newline ends at the text's size, and the next start,
            // one past that, ends the loop.
            size_t nl = l.output.find('\n', at);
            if (nl == std::string::npos) nl = l.output.size();
            // A Windows child ends its lines with CRLF.
            const size_t end = nl > at && l.output[nl - 1] == '\r' ? nl - 1 : nl;
            fprintf(to, "  | %s\n", visible(l.output.substr(at, end - at)).c_str());
            at = nl + 1;
        }
        if (l.cut) fprintf(to, "  | (output cut at %zu bytes)\n", kOutputCap);
    }
    fflush(to);
}

// Runs on a worker thread. It starts the child, turns its exit and report into a result, updates
// and saves the state, and prints. The state must be updated before show, which prints the new
// failure count and next attempt.
void Pass::renew_one(Lineage *l) {
    // New settings start the count over (a pause included).
    if (!l->state.settings.empty() && l->state.settings != l->settings) l->state = RenewState{};
    // The child is this same program, given the lineage's stored command line.
    std::vector<std::string> argv = {program_};
    argv.insert(argv.end(), l->arguments.begin(), l->arguments.end());
    const platform::Captured c = platform::run_captured(argv, kOutputCap, kRunTimeout);
    // Read after the child has ended, so that a wait after a failure is counted from the end of a
    // run that may have lasted up to an hour.
    const long long now = platform::now_seconds();
    l->exit_code = c.exit_code;
    l->output = c.err;
    l->cut = c.cut;
    std::optional<Json> report = child_report(c.out);
    long long retry_after = 0;
    if (report) {
        const auto it = report->find("retry_after");
        if (it != report->end() && it->is_number_integer())
            retry_after = std::clamp(it->get<long long>(), 0LL, kMaxRetryAfter);
    }
    const std::string child_result = report ? string_or(*report, "result") : "";
    // The error text is searched only when the report's own field is missing or not above 0.
    if (!retry_after && report) retry_after = retry_after_in(string_or(*report, "error"));
    // The order matters: a child that never started or was stopped has no meaningful exit status,
    // so those cases are settled before the status is looked at.
    if (!c.start_error.empty()) {
        l->result = "failed";
        l->kind = "internal";
        l->error = c.start_error;
    } else if (c.timed_out) {
        l->result = "failed";
        l->kind = "timeout";
        l->error = "the run did not end within " + std::to_string(kRunTimeout) + " s and was stopped";
    } else if (c.exit_code != 0 || child_result == "failed" || child_result.empty()) {
        // Reached also with exit status 0 when no report with a result was found, so a child that
        // ends quietly is not taken for a success. The error falls back from the report to the
        // last line of standard error, and then to the exit status.
        l->result = "failed";
        l->kind = report ? string_or(*report, "error_kind", "internal") : "internal";
        l->error = report ? string_or(*report, "error") : "";
        if (l->error.empty()) l->error = last_line(c.err);
        if (l->error.empty()) l->error = "the run ended with exit status " + std::to_string(c.exit_code);
    } else {
        // "still-valid" becomes not-due; any other result with exit status 0 counts as renewed.
        l->result = child_result == "still-valid" ? "not-due" : "renewed";
    }
    if (l->result == "failed")
        note_failure(&l->state, now, retry_after, o_.max_failures, l->kind, l->error);
    else
        note_success(&l->state, now, l->result);
    // Stored after the outcome is noted, so the next pass can tell whether the failure count
    // belongs to the present lineage.json.
    l->state.settings = l->settings;
    std::string why;
    // A state that cannot be saved only adds a warning; the lineage keeps the result of its run.
    if (!save_renew_state(l->dir, l->state, &why)) {
        std::lock_guard<std::mutex> lock(print_mutex_);
        warnings_.push_back("renew: " + why);
        fprintf(stderr, "lumivane-acme: WARN renew: %s\n", visible(why).c_str());
    }
    show(*l);
    // Shown: a pass over thousands must not keep every one's output.
    std::string().swap(l->output);
}

// Called for every lineage, including those whose lineage.json was unusable and for which no child
// ran.
void Pass::run_failure_hook(Lineage *l) {
    if (o_.failure_hook.empty() || l->result != "failed") return;
    const std::vector<std::string> env = {
        "LUMIVANE_ACME_CERT_NAME=" + visible(l->name),
        "LUMIVANE_ACME_NAMES=" + visible(join(l->names, " ")),
        "LUMIVANE_ACME_STORAGE=" + visible(l->dir),
        "LUMIVANE_ACME_ERROR=" + visible(l->error),
        "LUMIVANE_ACME_ERROR_KIND=" + visible(l->kind),
        "LUMIVANE_ACME_FAILURES=" + std::to_string(l->state.failures),
        "LUMIVANE_ACME_NEXT_ATTEMPT=" + std::to_string(l->state.next_attempt),
        std::string("LUMIVANE_ACME_PAUSED=") + (l->state.paused ? "1" : "0"),
    };
    l->hook_exit = platform::run_shell(o_.failure_hook, env, o_.json);
    // A failing hook adds a warning but leaves the lineage's result, and so the exit status of the
    // pass, as it was.
    if (l->hook_exit != 0)
        warn("renew: the failure hook for " + l->name + " failed (exit " + std::to_string(l->hook_exit) + ")");
}

// Needs a result in every lineage, so it comes after the workers and the hooks. It also serves a
// missing root, where no lineage was collected: the result is then "ok" with all counts at 0.
Json Pass::summary() const {
    Json counts = Json::object();
    // Preset so that a reader finds all five counts, even those that stay 0.
    for (const char *r : {"renewed", "not-due", "skipped", "paused", "failed"}) counts[r] = 0;
    Json list = Json::array();
    bool failed = false;
    for (const Lineage &l : lineages_) {
        counts[l.result] = counts[l.result].get<int>() + 1;
        failed = failed || l.result == "failed";
        Json j = Json::object();
        j["cert_name"] = l.name;
        j["names"] = l.names;
        j["result"] = l.result;
        if (!l.reason.empty()) j["reason"] = l.reason;
        if (!l.error.empty()) {
            j["error"] = l.error;
            j["error_kind"] = l.kind;
        }
        j["failures"] = l.state.failures;
        j["next_attempt"] = l.state.next_attempt;
        j["paused"] = l.state.paused;
        // A lineage for which nothing ran gets no exit key, rather than a -2 that could be taken
        // for a real status.
        if (l.exit_code != -2) j["exit"] = l.exit_code;
        if (l.hook_exit != -2) j["failure_hook_exit"] = l.hook_exit;
        list.push_back(j);
    }
    Json out = Json::object();
    out["result"] = failed ? "failed" : "ok";
    out["storage_root"] = o_.root;
    out["counts"] = counts;
    out["lineages"] = list;
    if (!warnings_.empty()) out["warnings"] = warnings_;
    return out;
}

int Pass::run() {
    // A root that does not exist means nothing to renew, which is a success. This comes before the
    // lock, whose folder would otherwise create the root.
    if (!platform::is_directory(o_.root)) {
        if (o_.json) printf("%s\n", to_text(summary()).c_str());
        else if (o_.verbosity >= 0) printf("renew: no lineages: %s does not exist\n", o_.root.c_str());
        return 0;
    }
    // Two passes at once would run the same lineage twice and race on its
    // state. The lock lives in a folder of its own: a run of one lineage may
    // lock the root itself (for what lineages share) while the pass goes on.
    platform::RunLock lock;
    std::string why;
    // The leading dot makes collect pass over this folder without a warning.
    const std::string lock_dir = o_.root + "/.renew-pass";
    if (!platform::make_directories(lock_dir, platform::Readers::owner, &why) ||
        !lock.acquire(lock_dir, 0, &why)) {
        // Adds the lock folder to the message only if the message does not name it already.
        if (why.find(lock_dir) == std::string::npos) why = "cannot make " + lock_dir + ": " + why;
        fprintf(stderr, "lumivane-acme: renew: %s\n", visible(why).c_str());
        if (o_.json)
            printf("%s\n", to_text(Json{{"result", "failed"}, {"error", why}, {"error_kind", "lock"}}).c_str());
        return 1;
    }
    // Done under the lock, so the states read here are not being changed by another pass.
    collect();
    now_ = platform::now_seconds();
    std::vector<Lineage *> due;
    for (Lineage &l : lineages_) {
        if (!l.problem.empty()) {
            l.result = "failed";
            l.kind = "storage";
            l.error = l.problem;
            show(l);
            continue;
        }
        const std::string reason = skip_reason(l.state, l.settings, load_renewal_info(l.dir), now_, o_.force);
        if (reason.empty()) {
            due.push_back(&l);
            continue;
        }
        // A paused lineage may get here for another reason: with --force it passes the pause check
        // but can still be held as not due, and then it counts as skipped. Hence the look at the
        // reason as well as the state.
        l.result = l.state.paused && reason.rfind("paused", 0) == 0 ? "paused" : "skipped";
        l.reason = reason;
        show(l);
    }
    // Workers take the next due lineage until none is left.
    std::atomic<size_t> next{0};
    // fetch_add hands each index to one worker only, so no lineage needs a lock of its own. With 3
    // due and 2 workers, indexes 0, 1 and 2 are run, and 3 and 4 end the two loops.
    auto work = [&] {
        for (size_t i; (i = next.fetch_add(1)) < due.size();) renew_one(due[i]);
    };
    std::vector<std::thread> workers;
    // No more threads than due lineages, and none at all when nothing is due.
    const size_t n = std::min(due.size(), (size_t)o_.jobs);
    for (size_t i = 0; i < n; i++) workers.emplace_back(work);
    // The hooks and the summary read the lineages without a lock, so all workers must have ended
    // first.
    for (std::thread &t : workers) t.join();
    // One at a time, after the runs: an administrator's hook must not see
    // several of itself at once.
    for (Lineage &l : lineages_) run_failure_hook(&l);

    // Built after the hooks, so that their exit statuses and warnings are in it.
    const Json s = summary();
    if (o_.json) {
        printf("%s\n", to_text(s).c_str());
    } else if (o_.verbosity >= 0) {
        std::string line = "renew: " + std::to_string(lineages_.size()) + " lineage(s) under " + o_.root + ":";
        const char *sep = " ";
        for (const auto &c : s["counts"].items()) {
            line += sep + std::to_string(c.value().get<int>()) + " " + c.key();
            sep = ", ";
        }
        printf("%s\n", visible(line).c_str());
    }
    fflush(stdout);
    return s["result"] == "failed" ? 1 : 0;
}

}  // namespace

// An empty text means the lineage should run; otherwise the text is the reason shown to people.
// run() tests whether it begins with "paused", so that wording must stay as it is.
std::string skip_reason(const RenewState &state, const std::string &settings, const RenewalHold &info, long long now,
                        bool force) {
    // New settings are a new start: what failed before says nothing of them.
    const bool same_settings = state.settings.empty() || state.settings == settings;
    // --force lifts only the pause and the back-off. The check of the renewal window below stands
    // outside this block and still applies.
    if (!force && same_settings) {
        if (state.paused)
            return "paused after " + std::to_string(state.failures) +
                   " failures in a row; renew --force or a change of its settings resumes it";
        // At exactly next_attempt the lineage may run again.
        if (state.next_attempt > now)
            return "back-off after " + std::to_string(state.failures) + " failure(s); next attempt after " +
                   utc_text(state.next_attempt);
    }
    // Both times must lie ahead. With next_check 500 and window_start 900, a pass at 400 skips the
    // lineage, but one at 600 runs it although the window has not begun.
    if (info.next_check > now && info.window_start > now)
        return "not due: the CA's renewal window begins " + utc_text(info.window_start) + "; next check after " +
               utc_text(info.next_check);
    return "";
}

// Stops at the first error, which the caller finds in the result's error field; the options are
// meaningful only when that is empty.
RenewParse parse_renew_options(const std::vector<std::string> &args) {
    RenewParse r;
    RenewOptions &o = r.options;
    for (size_t i = 0; i < args.size() && r.error.empty(); i++) {
        std::string opt = args[i], v;
        bool inline_value = false;
        // Only long options are split, and at the first "=": "--failure-hook=a=b" gives the value
        // "a=b", while "-v=1" stays whole and is reported as unknown.
        if (const size_t eq = opt.find('='); opt.rfind("--", 0) == 0 && eq != std::string::npos) {
            v = opt.substr(eq + 1);
            opt = opt.substr(0, eq);
            inline_value = true;
        }
        // Advances i past the value it takes, so the loop does not read it as an option. The next
        // argument is taken whatever it looks like: "--jobs -v" fails as a bad number.
        auto value = [&] {
            if (inline_value) return true;
            if (i + 1 >= args.size()) {
                r.error = opt + " needs a value";
                return false;
            }
            v = args[++i];
            return true;
        };
        auto flag = [&](bool *field) {
            if (inline_value) r.error = opt + " takes no value";
            else *field = true;
        };
        // If value() fails it has set the error already, and the && keeps the range message from
        // replacing it.
        auto count = [&](int lo, int hi, int *field) {
            if (value() && !parse_count(v, lo, hi, field))
                r.error = opt + ": \"" + v + "\" is not a number from " + std::to_string(lo) + " to " +
                          std::to_string(hi);
        };
        // Receives the result of flag() for options that set verbosity instead of a bool, so that
        // "--quiet=1" is still refused.
        bool b = false;
        if (opt == "--storage-root") {
            // When the value is missing, v is still empty and the default root stays.
            if (value() && v.empty()) r.error = "--storage-root: the directory may not be empty";
            else if (!v.empty()) o.root = v;
        } else if (opt == "--jobs") {
            count(1, 64, &o.jobs);
        } else if (opt == "--max-failures") {
            count(1, 100000, &o.max_failures);
        } else if (opt == "--failure-hook") {
            if (value() && v.empty()) r.error = "--failure-hook: the command may not be empty";
            else o.failure_hook = v;
        } else if (opt == "--force") {
            flag(&o.force);
        } else if (opt == "--json") {
            flag(&o.json);
        } else if (opt == "-q" || opt == "--quiet") {
            flag(&b);
            // Quiet and verbose share one field, so the later of the two on the command line wins.
            o.verbosity = -1;
        } else if (opt == "-v" || opt == "--verbose") {
            flag(&b);
            o.verbosity = 1;
        } else if (opt == "-h" || opt == "--help") {
            flag(&o.help);
        } else {
            r.error = "renew: unknown option " + opt + " (see renew --help)";
        }
    }
    // Paths are built as root + "/" + name, so trailing separators go: "/srv/certs//" becomes
    // "/srv/certs". The size check keeps a root of "/" from becoming empty.
    while (o.root.size() > 1 && (o.root.back() == '/' || (platform::backslash_separates() && o.root.back() == '\\')))
        o.root.pop_back();
    return r;
}

// The default root is filled in from its constant, but the other figures are plain text. The range
// 1 to 64 for --jobs repeats the bounds in parse_renew_options, and the two must change together.
std::string renew_help_text() {
    return std::string(
               "Usage: lumivane-acme renew [OPTION]...\n"
               "Renews every due certificate under the storage root, each with the settings\n"
               "kept in its folder (lineage.json), each in a process of its own.\n"
               "\n"
               "  --storage-root DIR   the folder of the certificates' folders (default: ") +
           kStorageRoot +
           ")\n"
           "  --jobs N             renew at most N certificates at once, 1 to 64 (default: 4)\n"
           "  --max-failures N     pause a certificate after N failures in a row (default: 20);\n"
           "                       between failures it waits 1 min, 10 min, 100 min, then a day,\n"
           "                       or longer when the CA asks for it\n"
           "  --force              try paused and waiting certificates too (it does not renew\n"
           "                       a certificate that is not due)\n"
           "  --failure-hook CMD   run CMD with the system shell once per failed certificate;\n"
           "                       LUMIVANE_ACME_CERT_NAME, _NAMES, _ERROR, _ERROR_KIND,\n"
           "                       _FAILURES, _PAUSED name what failed\n"
           "  --json               one JSON object summarising the pass on standard output\n"
           "  -v, --verbose        show every certificate's output, not only a failed one's\n"
           "  -q, --quiet          print failures only\n"
           "  -h, --help           this text\n"
           "\n"
           "Exit status: 0 when no certificate failed, 1 when one did, 2 usage error.\n";
}

// The temporary Pass lives until run() returns, so its reference to the options stays valid
// throughout.
int run_renew(const RenewOptions &o, const std::string &program) { return Pass(o, program).run(); }

}  // namespace cli
