// SPDX-License-Identifier: Apache-2.0
// lumivane-acme: obtains and renews a certificate through the library's
// public interface, as any outside host program would.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "account.h"
#include "answer_files.h"
#include "ca_rules.h"
#include "iis_config.h"
#include "library_config.h"
#include "json.h"
#include "lineage_run.h"
#include "list_delete.h"
#include "lumivane_acme.h"
#include "options.h"
#include "output.h"
#include "pending.h"
#include "pfx_output.h"
#include "platform.h"
#include "renew.h"
#include "renewal.h"
#include "revoke.h"
#include "stored_cert.h"
#include "transport_options.h"

namespace cli {
namespace {

constexpr long long kDay = 86400;

// What the signal watcher needs to know about the run in progress.
struct Interruption {
    std::mutex mutex;
    std::condition_variable changed;
    AnswerFiles answers;                    // webroot token files this run publishes
    bool publishing = false;                // acme_validate runs and may be writing them
    bool published = false;                 // the library reported the last one written
    bool finalizing = false;                // acme_finalize runs; the order is kept for the next run
    bool hook_running = false;              // the deploy hook runs; it is recorded as pending
    const Options *options = nullptr;       // the run's, for its --json object
};

Interruption g_interruption;

// The members every --json object of a run begins with: what was asked and how.
Json json_head(const Options &o, const std::string &result, const std::string &error, const char *kind) {
    Json out = Json::object();
    out["result"] = result;
    if (!error.empty()) {
        out["error"] = error;
        out["error_kind"] = kind;
    }
    out["names"] = o.names;
    if (o.iis_config_path.empty()) {
        out["mode"] = o.webroot.empty() ? "standalone" : "webroot";
        if (o.webroot.empty())
            out["listen"] = Json{{"address", o.listen_addr}, {"port", o.listen_port}};
        else
            out["webroot"] = o.webroot;
        out["directory"] = o.directory;
        out["storage"] = o.storage;
    }
    if (!o.log_file.empty()) out["log"] = o.log_file;
    return out;
}

void on_termination(const char *name, int code) {
    std::unique_lock<std::mutex> lock(g_interruption.mutex);
    // A file being written now would appear after the removal: let the
    // publication finish first (it takes milliseconds; bounded anyway).
    g_interruption.changed.wait_for(lock, std::chrono::seconds(3), [] {
        return !g_interruption.publishing || g_interruption.published;
    });
    std::string note;
    if (g_interruption.finalizing) {
        // Waiting for the CA ends at once: the order and its key are on disk.
        // Only a store that has begun is let finish, since stopping between
        // the stored files would leave a certificate beside the wrong key.
        for (int i = 0; i < 6000 && acme_storing(); i++) platform::sleep_ms(10);
        note = "; the order is kept and the next run fetches the certificate";
    } else if (g_interruption.hook_running) {
        platform::stop_running_shell();
        note = "; the deploy hook is stopped and runs again at the next run";
    }
    bool had_files = g_interruption.answers.expecting();
    // The library cannot report mid-call what it wrote: what stands at the
    // expected names goes.
    g_interruption.answers.remove_expected();
    const std::string error = std::string("stopped by ") + name +
                              (had_files ? "; the published answer files are removed" : "") + note;
    fprintf(stderr, "lumivane-acme: %s\n", error.c_str());
    fflush(stderr);
    if (g_interruption.options && g_interruption.options->json) {
        printf("%s\n", to_text(json_head(*g_interruption.options, "failed", error, "interrupted")).c_str());
        fflush(stdout);
    }
    platform::exit_now(code);
}

// Sets one of the run's phases for the signal watcher.
void set_phase(bool Interruption::*phase, bool on) {
    std::lock_guard<std::mutex> lock(g_interruption.mutex);
    g_interruption.*phase = on;
}

std::string one_line(std::string s) {
    for (char &c : s)
        if (c == '\n' || c == '\r') c = ' ';
    return s;
}

std::string join(const std::vector<std::string> &v, const char *sep) {
    std::string out;
    for (const std::string &s : v) out += (out.empty() ? "" : sep) + s;
    return out;
}

std::string rfc3339(long long t) {
    std::string s = utc_text(t);  // "YYYY-MM-DD HH:MM:SS UTC"
    return s.substr(0, 10) + "T" + s.substr(11, 8) + "Z";
}

// A listener that cannot bind, with what to do when another program holds its port.
std::string listener_failure(const std::string &error, int port) {
    if (error.find("(Address already in use)") == std::string::npos) return error + "; nothing was ordered";
    const std::string p = std::to_string(port);
#ifdef _WIN32
    const std::string who = "netstat -ano | findstr :" + p;
#else
    const std::string who = "ss -ltnp 'sport = :" + p + "'";
#endif
    return error + "; nothing was ordered \xE2\x80\x94 another program listens on port " + p + " (" + who +
           " shows which): stop it; or, when it is the web server of these names, give --webroot with its web root, "
           "or have it forward /.well-known/acme-challenge/ to a free port given with --listen";
}

// The library refused the profile before ordering (the CA does not offer
// it), or the CA refused it (invalidProfile).
bool profile_refused(const char *error) {
    return strncmp(error, "profile \"", 9) == 0 || strncmp(error, "the CA refused the profile \"", 28) == 0;
}

long long days_left(long long not_after, long long now) {
    long long left = not_after - now;
    return left >= 0 ? left / kDay : -((-left + kDay - 1) / kDay);
}

class Run {
public:
    explicit Run(const Options &o) : o_(o), steps_(o), log_(o, steps_) {}

    int emit_iis_config();
    int renew_or_check();
    // What the run ended with, for its lineage (lineage_run.h).
    RunOutcome outcome() const { return outcome_; }

private:
    std::string path(const char *file) const { return o_.storage + "/" + file; }
    std::string config_json() const;
    std::string domains_json(const std::string &replaces) const;
    bool order(const std::string &replaces);
    void note_authorizations();
    int check();
    bool resume_pending_order(bool inited, const std::string &init_error, int *code);
    void deploy_pending();
    bool keep_order(std::string *why);
    int finalize_and_deploy(bool resumed);
    int run_deploy_hook(const StoredCert &cert, const std::string &rule);
    bool write_pfx();

    int fail(const char *kind, const std::string &error);
    const char *kind_of(const std::string &error, const char *otherwise) const;
    int finish(const std::string &result, int code);
    void print_summary(const std::string &result);

    const Options &o_;
    Steps steps_;
    RunLog log_;
    Decision decision_;
    bool decided_ = false;
    StoredCert cert_;  // the certificate the run ends with
    Json extra_ = Json::object();
    std::string error_;
    const char *error_kind_ = "";  // beside error_ in --json: usage, storage, network, ca, validation, hook, lock
    int hook_exit_ = -2;  // -2: not run
    bool deploy_pending_ = false;  // the stored set waits for a successful hook
    std::string resumed_order_;    // an earlier run's order this run finished
    std::vector<std::string> pfx_files_;  // written by this run
    std::string profile_ = o_.profile;    // the profile ordered with; cleared by a fallback
    bool profile_fell_back_ = false;
    RunOutcome outcome_;
};

std::string Run::config_json() const {
    Json c = library_config(o_, outcome_.account.key_path);
    return to_text(c);
}

std::string Run::domains_json(const std::string &replaces) const {
    Json d = Json::object();
    d["domains"] = o_.names;
    if (!replaces.empty()) d["replaces"] = replaces;
    if (!profile_.empty()) d["profile"] = profile_;
    return to_text(d);
}

int Run::fail(const char *kind, const std::string &error) {
    error_ = one_line(error);
    error_kind_ = kind;
    return finish("failed", 1);
}

// What a library failure was about, for a script: the network when the CA
// gave no HTTP answer at all, the storage when a file of the storage directory
// is named, else `otherwise` (what the failing step asks of the CA).
const char *Run::kind_of(const std::string &error, const char *otherwise) const {
    for (const char *marker :
         {"connect ", "TLS handshake with ", " timed out", "malformed HTTP response", "TLS write failed"})
        if (error.find(marker) != std::string::npos) return "network";
    for (const std::string &dir : {o_.storage, platform::library_path(o_.storage), outcome_.account.key_path,
                                   platform::library_path(outcome_.account.key_path)})
        if (!dir.empty() && error.find(dir) != std::string::npos) return "storage";
    return otherwise;
}

void Run::print_summary(const std::string &result) {
    if (result == "failed") return;
    const std::string names = join(o_.names, ", ");
    if (result == "issued")
        steps_.say("Certificate issued for " + names);
    else if (result == "still-valid")
        steps_.say("Certificate for " + names + " is still valid: not renewed");
    else
        return;
    const long long now = platform::now_seconds();
    steps_.say("  rule:      " + decision_.rule + " \xE2\x80\x94 " + decision_.reason);
    if (!decision_.replaces.empty() && result == "issued") steps_.say("  replaces:  " + decision_.replaces);
    if (!o_.profile.empty())
        steps_.say("  profile:   " + (profile_fell_back_ ? "the CA's default (" + o_.profile + " was refused)"
                                                          : o_.profile));
    steps_.say("  expires:   " + utc_text(cert_.not_after) + " (" + std::to_string(days_left(cert_.not_after, now)) +
               " days left)");
    steps_.say("  fullchain: " + path("fullchain.pem"));
    steps_.say("  cert:      " + path("cert.pem"));
    steps_.say("  chain:     " + path("chain.pem"));
    steps_.say("  key:       " + path("privkey.pem"));
    for (const std::string &f : pfx_files_) steps_.say("  pfx:       " + f);
    if (!resumed_order_.empty()) steps_.say("  resumed:   the order " + resumed_order_ + " of an earlier run");
    if (hook_exit_ != -2)
        steps_.say("  deploy:    " + std::string(hook_exit_ == 0 ? "hook succeeded" : "hook FAILED (exit " +
                                                                          std::to_string(hook_exit_) + ")"));
    if (deploy_pending_)
        steps_.say("  deploy:    PENDING \xE2\x80\x94 the deploy hook has not succeeded for the stored certificate; "
                   "every run tries it again until it does");
}

// The last word of a run: the summary for people or the JSON object for scripts.
int Run::finish(const std::string &result, int code) {
    log_.finish();
    outcome_.result = result;
    if (!error_.empty()) fprintf(stderr, "lumivane-acme: %s\n", visible(error_).c_str());
    if (!o_.json) {
        print_summary(result);
        return code;
    }
    Json out = json_head(o_, result, error_, error_kind_);
    if (decided_) {
        out["rule"] = decision_.rule;
        out["reason"] = decision_.reason;
        if (decision_.window.known) {
            Json w = Json::object();
            w["start"] = rfc3339(decision_.window.start);
            w["end"] = rfc3339(decision_.window.end);
            w["chosen"] = rfc3339(decision_.chosen ? decision_.chosen : decision_.window.start);
            if (!decision_.window.explanation.empty()) w["explanation"] = decision_.window.explanation;
            w["cached"] = decision_.window.cached;
            if (decision_.window.next_check) w["next_check"] = rfc3339(decision_.window.next_check);
            out["renewal_window"] = w;
        } else if (!decision_.window.problem.empty()) {
            out["renewal_window_problem"] = decision_.window.problem;
        }
        if (!decision_.replaces.empty() && result == "issued") out["replaces"] = decision_.replaces;
    }
    if (cert_.present && cert_.problem.empty() && (result == "issued" || result == "still-valid")) {
        out["expires"] = rfc3339(cert_.not_after);
        out["days_left"] = days_left(cert_.not_after, platform::now_seconds());
    }
    if (o_.iis_config_path.empty() && !o_.storage.empty()) {
        // Only what is there now: a failed run may have stored nothing.
        const std::vector<std::string> present = platform::list_directory(o_.storage);
        Json files = Json::object();
        for (const auto &[member, file] : {std::pair<const char *, const char *>{"fullchain", "fullchain.pem"},
                                           {"cert", "cert.pem"},
                                           {"chain", "chain.pem"},
                                           {"key", "privkey.pem"}})
            if (std::find(present.begin(), present.end(), file) != present.end()) files[member] = path(file);
        if (account_key_present(o_.storage, outcome_.account))
            files["account_key"] = account_key_in_use(o_.storage, outcome_.account);
        out["files"] = files;
    }
    if (!o_.profile.empty()) {
        out["profile"] = profile_;
        out["profile_fallback"] = profile_fell_back_;
    }
    if (!pfx_files_.empty()) out["pfx"] = pfx_files_;
    if (!resumed_order_.empty()) out["resumed_order"] = resumed_order_;
    if (o_.iis_config_path.empty() && !o_.check && !o_.storage.empty()) out["deploy_pending"] = deploy_pending_;
    for (const auto &m : extra_.items()) out[m.key()] = m.value();
    // The library's own report, as it gives it (its flags are numbers); a
    // text that is not JSON is kept as a string.
    const char *status_text = acme_status();
    std::optional<Json> status = parse_json(status_text);
    out["library"] = status ? *status : Json(status_text);
    printf("%s\n", to_text(out).c_str());
    fflush(stdout);
    return code;
}

bool Run::order(const std::string &replaces) {
    if (acme_order(domains_json(replaces).c_str()) == 0) return outcome_.account_used = true;
    // The profile asked for is not to be had: only --profile-fallback takes the CA's default instead.
    if (profile_refused(acme_last_error())) {
        if (!o_.profile_fallback) return false;
        const std::string warning =
            one_line(acme_last_error()) + "; --profile-fallback: ordering with the CA's default profile";
        acme_log(1, "order: %s", warning.c_str());
        steps_.step("order", "WARNING " + warning);
        profile_fell_back_ = true;
        profile_.clear();
        if (acme_order(domains_json(replaces).c_str()) == 0) return outcome_.account_used = true;
    }
    // A CA may refuse to let this order replace the certificate (an earlier
    // replacement exists, or it cannot find the certificate's order); the
    // renewal itself must not fail on an optional hint. No answer at all is
    // no such refusal.
    if (replaces.empty() || strncmp(acme_last_error(), "newOrder HTTP ", 14) != 0) return false;
    const bool replaced = strstr(acme_last_error(), ":alreadyReplaced") != nullptr;
    const std::string note = replaced ? "the CA says the certificate " + replaces + " was already replaced"
                                      : "the CA refused \"replaces\" (" + one_line(acme_last_error()).substr(0, 200) + ")";
    acme_log(2, "order: %s; ordering without \"replaces\"", note.c_str());
    steps_.step("order", note + "; ordering without it");
    decision_.replaces.clear();
    return outcome_.account_used = acme_order(domains_json("").c_str()) == 0;
}

// The names in the order of the authorizations, and in webroot mode the
// answer files this run will publish, for a stop by signal.
void Run::note_authorizations() {
    std::optional<Json> report = parse_json(acme_get_http_challenges());
    std::vector<std::string> names, tokens;
    if (report && report->is_array()) {
        for (const Json &item : *report) {
            names.push_back(string_or(item, "domain"));
            if (!o_.webroot.empty()) tokens.push_back(string_or(item, "token"));
        }
    }
    log_.set_authorizations(names);
    std::lock_guard<std::mutex> lock(g_interruption.mutex);
    g_interruption.answers.expect(platform::library_path(o_.webroot), tokens);
}

// Webroot mode only: the listener's table vanishes with the process anyway.
void set_publishing(bool on) {
    std::lock_guard<std::mutex> lock(g_interruption.mutex);
    g_interruption.publishing = on && g_interruption.answers.expecting();
    g_interruption.published = false;
    g_interruption.changed.notify_all();
}

void mark_published() {
    std::lock_guard<std::mutex> lock(g_interruption.mutex);
    g_interruption.published = true;
    g_interruption.changed.notify_all();
}

int Run::check() {
    set_publishing(true);
    std::string text = acme_check_http();
    set_publishing(false);
    std::string publish_error = acme_last_error();
    std::optional<Json> report = parse_json(text);
    // Withdraw what was published: the CA is not asked, nothing must stay.
    if (o_.webroot.empty()) {
        acme_listener_stop();
    } else {
        // The entries name the files written, also after a publication that failed part-way.
        std::optional<Json> written = parse_json(acme_get_http_challenges());
        std::lock_guard<std::mutex> lock(g_interruption.mutex);
        if (written && written->is_array())
            for (const Json &item : *written) g_interruption.answers.reported(string_or(item, "file"));
        g_interruption.answers.remove();
    }
    // A dry run leaves nothing pending at the CA either.
    const std::string deactivation_error =
        acme_deactivate_authorizations() == 0 ? "" : one_line(acme_last_error());
    if (!report || !report->is_array() || report->empty())
        return fail(kind_of(publish_error, o_.webroot.empty() ? "network" : "storage"),
                    publish_error.empty() ? "the challenge report is unreadable" : publish_error);
    std::vector<std::string> failed;
    Json checks = Json::array();
    for (const Json &item : *report) {
        const std::string domain = string_or(item, "domain");
        const auto reachable = item.is_object() ? item.find("reachable") : item.end();
        const bool pass = reachable != item.end() && reachable->is_number_integer() && *reachable == 1;
        checks.push_back(Json{
            {"name", domain}, {"url", string_or(item, "url")}, {"pass", pass}, {"detail", string_or(item, "detail")}});
        steps_.step("check", domain + ": " + (pass ? "PASS" : "FAIL") + " \xE2\x80\x94 " + string_or(item, "detail") +
                                 " (" + string_or(item, "url") + ")");
        if (!pass) failed.push_back(domain);
    }
    extra_["checks"] = checks;
    steps_.step("withdraw", o_.webroot.empty() ? "listener stopped" : "answer files removed");
    if (deactivation_error.empty())
        steps_.step("withdraw", "pending authorizations deactivated at the CA");
    else
        steps_.step("withdraw", "cannot deactivate the pending authorizations: " + deactivation_error);
    if (!failed.empty())
        return fail("validation", "self-check failed for " + join(failed, ", ") + "; the CA was not asked to validate");
    steps_.say("Check passed: every name serves its answer. The CA was not asked to validate.");
    return finish("checked", 0);
}

int Run::run_deploy_hook(const StoredCert &cert, const std::string &rule) {
    std::vector<std::string> env = {
        "LUMIVANE_ACME_NAMES=" + join(o_.names, " "),
        "LUMIVANE_ACME_STORAGE=" + o_.storage,
        "LUMIVANE_ACME_FULLCHAIN=" + path("fullchain.pem"),
        "LUMIVANE_ACME_CERT=" + path("cert.pem"),
        "LUMIVANE_ACME_CHAIN=" + path("chain.pem"),
        "LUMIVANE_ACME_KEY=" + path("privkey.pem"),
        "LUMIVANE_ACME_EXPIRES=" + rfc3339(cert.not_after),
        "LUMIVANE_ACME_RULE=" + rule,
    };
    if (!pfx_files_.empty()) env.push_back("LUMIVANE_ACME_PFX=" + pfx_files_[0]);
    steps_.step("deploy", "running " + o_.deploy_hook);
    set_phase(&Interruption::hook_running, true);
    int rc = platform::run_shell(o_.deploy_hook, env, o_.json);
    set_phase(&Interruption::hook_running, false);
    if (rc == 0) {
        platform::remove_file(pending_deploy_path(o_.storage));
        deploy_pending_ = false;
    }
    Json hook = Json::object();
    hook["command"] = o_.deploy_hook;
    hook["exit"] = rc;
    extra_["deploy_hook"] = hook;
    return rc;
}

bool Run::write_pfx() {
    if (o_.pfx_password.empty()) return true;
    std::string why;
    const bool ok = write_pfx_files({o_.storage, o_.names, o_.iis_ccs, o_.pfx_password}, &pfx_files_, &why);
    if (!ok) {
        error_ = one_line(why) + "; the new certificate is stored in " + o_.storage;
        error_kind_ = "storage";
    }
    steps_.step("pfx", ok ? std::to_string(pfx_files_.size()) + " .pfx file(s) written" : "FAILED");
    return ok;
}

int Run::emit_iis_config() {
    std::string why;
    if (!log_.start(&why)) return fail("storage", why);
    const bool proxy = o_.webroot.empty();
    std::string backup;
    if (!iis_config::emit(o_.iis_config_path, o_.listen_port, proxy, o_.force, &backup, &why)) return fail("storage", why);
    if (!backup.empty()) steps_.say("kept the old " + o_.iis_config_path + " as " + backup);
    steps_.say("wrote " + o_.iis_config_path + ": " +
               (proxy ? "IIS forwards /.well-known/acme-challenge/ to this tool's listener on 127.0.0.1:" +
                            std::to_string(o_.listen_port)
                      : std::string("IIS serves the answer files from disk")) +
               "; place it in the web root of the site bound to the names");
    extra_["iis_config"] = o_.iis_config_path;
    if (!backup.empty()) extra_["backup"] = backup;
    extra_["variant"] = proxy ? "proxy" : "static";
    if (proxy) extra_["port"] = o_.listen_port;
    return finish("written", 0);
}

// The library's reason without its advice to repeat acme_finalize, which
// the command does itself.
std::string finalize_reason(std::string error) {
    for (const char *advice : {" (the certificate is issued", " (the order may be finalized"}) {
        const size_t at = error.find(advice);
        if (at != std::string::npos) error.erase(at);
    }
    return one_line(error);
}

// Whether an order the CA was asked for can no longer give its certificate:
// the CA said so (invalid, expired, unknown), as opposed to not being reached.
bool order_is_lost(const std::string &error) {
    if (error.find("it cannot be finished") != std::string::npos) return true;
    const std::string http = "order resume HTTP 4";
    return error.rfind(http, 0) == 0 && error.rfind("order resume HTTP 429", 0) != 0;
}

// The CA refused the certificate request itself (a CSR or names it will not
// sign): nothing was issued, and asking again gets the same answer.
bool request_refused(const std::string &error) {
    return error.rfind("finalize HTTP 4", 0) == 0 && error.rfind("finalize HTTP 429", 0) != 0;
}

std::string order_status() {
    std::optional<Json> status = parse_json(acme_status());
    return status ? string_or(*status, "order_status") : "";
}

// What the next run needs to fetch the certificate, on disk before the CA is
// asked to issue it: an order whose key died with the process is lost.
bool Run::keep_order(std::string *why) {
    PendingOrder p{acme_get_order_url(), o_.directory, o_.names, acme_get_private_key()};
    return save_pending_order(o_.storage, p, why);
}

// An order an earlier run could not finish is finished first: its
// certificate is issued (or about to be) and would be lost otherwise. True
// when the run ends here.
bool Run::resume_pending_order(bool inited, const std::string &init_error, int *code) {
    PendingOrder p;
    std::string why;
    const Found found = load_pending_order(o_.storage, &p, &why);
    if (found == Found::none) return false;
    const std::string record = pending_order_path(o_.storage);
    if (found == Found::unreadable) {
        steps_.step("resume", one_line(why) + "; removed");
        platform::remove_file(record);
        return false;
    }
    if (p.directory != o_.directory) {
        steps_.step("resume", "the order kept in " + record + " belongs to " + p.directory +
                                  "; it is left for a run against that CA");
        return false;
    }
    if (!inited) {
        *code = fail(kind_of(init_error, "ca"), init_error + "; a certificate ordered by an earlier run waits to be fetched (kept in " + record +
                     ")");
        return true;
    }
    steps_.say("Fetching the certificate an earlier run ordered but did not store (order " + p.order_url + ")");
    outcome_.account_used = true;
    if (acme_resume_order(p.order_url.c_str()) != 0) {
        const std::string error = one_line(acme_last_error());
        if (!order_is_lost(error)) {
            *code = fail(kind_of(error, "ca"), error + "; the order stays kept in " + record + " for the next run");
            return true;
        }
        steps_.step("resume", error + "; ordering anew");
        platform::remove_file(record);
        return false;
    }
    if (acme_prepare_certificate_key(p.key_pem.c_str()) != 0) {
        // Without its key the certificate is of no use to anybody.
        steps_.step("resume", "the kept certificate key is unusable (" + one_line(acme_last_error()) +
                                  "); ordering anew");
        platform::remove_file(record);
        return false;
    }
    std::vector<std::string> kept = p.names, asked = o_.names;
    std::sort(kept.begin(), kept.end());
    std::sort(asked.begin(), asked.end());
    if (kept != asked)
        steps_.step("resume", "the kept order is for " + join(p.names, ", ") +
                                  "; the next run orders the names asked for now");
    decision_.rule = "resumed";
    decision_.reason = "an earlier run's order was not stored yet";
    decided_ = true;
    resumed_order_ = p.order_url;
    *code = finalize_and_deploy(true);
    return true;
}

// A stored set whose deploy hook has not succeeded is deployed first: the
// web server may still serve the old certificate.
void Run::deploy_pending() {
    std::string recorded;
    if (!load_pending_deploy(o_.storage, &recorded)) return;
    deploy_pending_ = true;
    if (o_.deploy_hook.empty()) {
        steps_.step("deploy", "the stored certificate waits for its deploy hook" +
                                  (recorded.empty() ? std::string() : " (" + recorded + ")") +
                                  "; give --deploy-hook to run it");
        return;
    }
    steps_.say("Deploying the stored certificate: its deploy hook has not succeeded yet");
    const int rc = run_deploy_hook(read_stored_cert(path("fullchain.pem"), path("privkey.pem")), "pending-deploy");
    hook_exit_ = rc;
    if (rc != 0) steps_.step("deploy", "the hook failed again (exit " + std::to_string(rc) + "); it stays pending");
}

int Run::finalize_and_deploy(bool resumed) {
    // The key is made (or given back) before the CA is asked, and kept with
    // the order, so that neither a failure nor a signal loses the certificate.
    if (!resumed) {
        std::string why;
        if (acme_prepare_certificate_key(nullptr) != 0) return fail("storage", acme_last_error());
        if (!keep_order(&why))
            return fail("storage", one_line(why) + "; the CA was not asked for the certificate");
    }
    const std::string order_url = acme_get_order_url(), record = pending_order_path(o_.storage);
    // Short back-offs: a CA that is down for longer is left to the next run.
    static const int kBackoffSeconds[] = {2, 5, 10};
    constexpr int kTries = 1 + (int)(sizeof kBackoffSeconds / sizeof kBackoffSeconds[0]);
    std::string error;
    int rc = -1;
    // From here until the set is stored a signal leaves the kept order.
    set_phase(&Interruption::finalizing, true);
    for (int attempt = 0; attempt < kTries; attempt++) {
        // A repeat first asks the CA where the order stands: a finalize whose
        // reply was lost must not be sent again.
        if (attempt > 0 && acme_resume_order(order_url.c_str()) != 0) {
            error = one_line(acme_last_error());
        } else {
            rc = acme_finalize();
            if (rc == 0) break;
            error = finalize_reason(acme_last_error());
        }
        if (order_is_lost(error) || request_refused(error) || order_status() == "invalid") break;
        if (attempt + 1 < kTries) {
            steps_.step("finalize", error + "; trying again in " + std::to_string(kBackoffSeconds[attempt]) + " s");
            platform::sleep_ms(kBackoffSeconds[attempt] * 1000);
        }
    }
    set_phase(&Interruption::finalizing, false);
    if (rc != 0) {
        if (order_is_lost(error) || request_refused(error) || order_status() == "invalid") {
            platform::remove_file(record);
            return fail(kind_of(error, "ca"), error);
        }
        return fail(kind_of(error, "ca"), error + "; the order and its certificate key are kept in " + o_.storage +
                    ": the next run fetches the certificate before anything else");
    }
    cert_ = read_stored_cert(path("fullchain.pem"), path("privkey.pem"));
    write_cert_directory(o_.storage, o_.directory);
    steps_.step("finalize", "certificate stored in " + o_.storage);
    if (!o_.deploy_hook.empty()) {
        std::string why;
        if (!save_pending_deploy(o_.storage, o_.deploy_hook, &why))
            steps_.step("deploy", "cannot record the deploy as pending: " + one_line(why));
        deploy_pending_ = true;
    }
    // Stored: what a signal from here on leaves is the pending deploy.
    platform::remove_file(record);
    const bool pfx_ok = write_pfx();
    if (!pfx_ok) return finish("issued", 1);
    if (!o_.deploy_hook.empty()) {
        log_.finish();  // the hook's children must not hold the log channel open
        int hook = run_deploy_hook(cert_, decision_.rule);
        hook_exit_ = hook;
        if (hook != 0) {
            error_ = "the deploy hook failed (exit " + std::to_string(hook) + "); the new certificate is stored in " +
                     o_.storage + " and the next run deploys it again";
            error_kind_ = "hook";
            return finish("issued", 1);
        }
    }
    return finish("issued", 0);
}

int Run::renew_or_check() {
    {
        std::lock_guard<std::mutex> lock(g_interruption.mutex);
        g_interruption.options = &o_;
    }
    platform::watch_termination(on_termination);
    std::string why;
    if (!platform::make_directories(o_.storage, platform::Readers::owner, &why))
        return fail("storage", "cannot create the storage directory " + o_.storage + ": " + why +
                                   (platform::privileged() ? ""
                                                           : " \xE2\x80\x94 run the command as root (on Windows as an "
                                                             "elevated Administrator), or give --storage a directory "
                                                             "this user can write"));
    platform::RunLock lock;
    if (!lock.acquire(o_.storage, o_.lock_timeout_s, &why)) return fail("lock", why);
    std::string account_note;
    if (!prepare_run_account(o_, &outcome_.account, &account_note, &why)) return fail("storage", why);
    if (!account_note.empty()) steps_.step("account", account_note);
    log_.on_published(mark_published);
    if (!log_.start(&why)) return fail("storage", why);

    // Repair before deciding: acme_init completes or tidies a store an
    // interrupted run left, so the decision reads one whole set.
    for (const std::string &name : sweep_own_temporaries(o_.storage))
        steps_.step("repair", "removed " + path(name.c_str()) + " left by an interrupted run");
    const bool inited = acme_init(config_json().c_str()) == 0;
    const std::string init_error = inited ? "" : acme_last_error();
    if (inited)
        steps_.step("init", "CA " + o_.directory + ", account key " + account_key_in_use(o_.storage, outcome_.account));

    if (!o_.check) {
        int code = 0;
        if (resume_pending_order(inited, init_error, &code)) return code;
        deploy_pending();
        StoredCert stored = read_stored_cert(path("fullchain.pem"), path("privkey.pem"));
        decision_ = decide_renewal(o_, stored, read_cert_directory(o_.storage), platform::now_seconds());
        decided_ = true;
        if (!decision_.renew) {
            cert_ = stored;
            if (hook_exit_ > 0) {
                error_ = "the deploy hook failed (exit " + std::to_string(hook_exit_) +
                         "); the next run deploys the stored certificate again";
                error_kind_ = "hook";
            }
            return finish("still-valid", hook_exit_ > 0 ? 1 : 0);
        }
        steps_.say("Obtaining a certificate for " + join(o_.names, ", ") + ": " + decision_.reason);
    }

    if (!inited) return fail(kind_of(init_error, "ca"), init_error);
    // A certificate ordered with a key that was not saved belongs to an
    // account no later run can use: stop while nothing is ordered.
    if (std::optional<Json> status = parse_json(acme_status()); status && status->contains("account_key_problem"))
        return fail("storage", "stopped before ordering: " + string_or(*status, "account_key_problem") +
                    " \xE2\x80\x94 a certificate ordered now would belong to an account no later run can use");
    // The listener's port is taken before the CA is asked: a port another
    // program holds must not cost an order.
    const bool standalone = o_.webroot.empty();
    if (standalone && acme_listener_start() != 0)
        return fail("network", listener_failure(acme_last_error(), o_.listen_port));
    // Before the order: Let's Encrypt issues address certificates only in one profile.
    if (const std::string note = ip_certificate_note(o_.directory, o_.names, o_.profile); !note.empty())
        steps_.step("order", note);
    if (!order(o_.check ? "" : decision_.replaces)) {
        const std::string error = acme_last_error();
        if (standalone) acme_listener_stop();
        return fail(kind_of(error, "ca"), error);
    }
    note_authorizations();
    {
        std::optional<Json> report = parse_json(acme_get_http_challenges());
        size_t n = report && report->is_array() ? report->size() : 0;
        steps_.step("order", std::to_string(n) + " authorization(s)" +
                                 (decision_.replaces.empty() || o_.check ? "" : ", replacing " + decision_.replaces));
    }
    if (o_.check) return check();

    set_publishing(true);
    const int validated = acme_validate();
    set_publishing(false);
    if (validated != 0) return fail(kind_of(acme_last_error(), "validation"), acme_last_error());
    {
        // acme_validate withdrew the answers itself.
        std::lock_guard<std::mutex> guard(g_interruption.mutex);
        g_interruption.answers.clear();
    }
    return finalize_and_deploy(false);
}

}  // namespace
}  // namespace cli

namespace {

int usage_error(const std::vector<std::string> &args, const std::string &error) {
    fprintf(stderr, "lumivane-acme: %s\n", cli::visible(error).c_str());
    // A script that asked for --json reads why even here.
    const auto end = std::find(args.begin() + std::min<size_t>(1, args.size()), args.end(), "--");
    if (std::find(args.begin() + std::min<size_t>(1, args.size()), end, "--json") != end) {
        const cli::Json out = {{"result", "failed"}, {"error", error}, {"error_kind", "usage"}};
        printf("%s\n", cli::to_text(out).c_str());
    }
    return 2;
}

}  // namespace

namespace cli {

// `lumivane-acme renew ...`: every lineage under the storage root.
int renew_command(const std::vector<std::string> &args) {
    const RenewParse parsed = parse_renew_options(std::vector<std::string>(args.begin() + 2, args.end()));
    if (!parsed.error.empty()) {
        fprintf(stderr, "lumivane-acme: %s\n", visible(parsed.error).c_str());
        if (std::find(args.begin(), args.end(), "--json") != args.end())
            printf("%s\n", to_text(Json{{"result", "failed"}, {"error", parsed.error}, {"error_kind", "usage"}}).c_str());
        return 2;
    }
    if (parsed.options.help) {
        fputs(renew_help_text().c_str(), stdout);
        return 0;
    }
    const std::string self = platform::own_program();
    if (self.empty()) {
        fputs("lumivane-acme: renew: cannot find this program's own path to run each certificate with\n", stderr);
        return 1;
    }
    return run_renew(parsed.options, self);
}

}  // namespace cli

int main(int argc, char **argv) {
    std::vector<std::string> args = platform::arguments(argc, argv);
    if (args.size() >= 2 && args[1] == "renew") return cli::renew_command(args);
    std::vector<char *> arg_pointers;
    for (std::string &a : args) arg_pointers.push_back(a.data());
    arg_pointers.push_back(nullptr);
    // Subcommands: the word before every option.
    if (args.size() > 1 && args[1] == "revoke") return cli::revoke_command((int)args.size() - 2, arg_pointers.data() + 2);
    if (args.size() > 1 && args[1] == "account") return cli::account_command((int)args.size() - 2, arg_pointers.data() + 2);
    cli::ParseResult parsed = cli::parse_options((int)args.size(), arg_pointers.data());
    if (!parsed.error.empty()) return usage_error(args, parsed.error);
    cli::Options &o = parsed.options;
    if (o.insecure && !o.help && !o.version)
        fputs("lumivane-acme: warning: --insecure: the CA's TLS certificate is not verified; use it only with a "
              "test CA\n",
              stderr);
    if (o.pfx_password_on_command_line)
        fputs("lumivane-acme: warning: --pfx-password is visible to other users in the process list; "
              "prefer --pfx-password-file\n",
              stderr);
    if (o.eab_key_on_command_line)
        fputs("lumivane-acme: warning: --eab-hmac-key is visible to other users in the process list; "
              "prefer --eab-hmac-key-file\n",
              stderr);
    if (o.help) {
        fputs(cli::help_text().c_str(), stdout);
        return 0;
    }
    if (o.version) {
        printf("lumivane-acme %s\nlibrary %s\n", LUMIVANE_TOOL_VERSION, acme_version());
        return 0;
    }
    if (o.action == "list") return cli::list_lineages(o);
    if (o.action == "delete") return cli::delete_lineage(o);
    if (!o.iis_config_path.empty()) return cli::Run(o).emit_iis_config();
    cli::Resolution lineage;
    std::string error;
    if (!cli::resolve_lineage(&o, &lineage, &error)) return usage_error(args, error);
    int code;
    cli::RunOutcome outcome;
    {
        cli::Run run(o);
        code = run.renew_or_check();
        outcome = run.outcome();
    }
    cli::settle_lineage(o, lineage, outcome);
    return code;
}
