// lumivane-acme: obtains and renews a certificate through the library's
// public interface, as any outside host program would.
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "answer_files.h"
#include "iis_config.h"
#include "json.h"
#include "lumivane_acme.h"
#include "options.h"
#include "output.h"
#include "pfx_output.h"
#include "platform.h"
#include "renewal.h"
#include "stored_cert.h"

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
    bool storing = false;                   // acme_finalize is running: stop after it
    int deferred_code = 0;
    std::string deferred_signal;
};

Interruption g_interruption;

void on_termination(const char *name, int code) {
    std::unique_lock<std::mutex> lock(g_interruption.mutex);
    // A file being written now would appear after the removal: let the
    // publication finish first (it takes milliseconds; bounded anyway).
    g_interruption.changed.wait_for(lock, std::chrono::seconds(3), [] {
        return !g_interruption.publishing || g_interruption.published;
    });
    if (g_interruption.storing) {
        // Stopping between the stored files would leave a certificate beside the wrong key.
        if (!g_interruption.deferred_code) {
            g_interruption.deferred_code = code;
            g_interruption.deferred_signal = name;
            fprintf(stderr, "lumivane-acme: %s received \xE2\x80\x94 stopping once the certificate is stored\n", name);
        }
        return;
    }
    bool had_files = g_interruption.answers.expecting();
    // The library cannot report mid-call what it wrote: what stands at the
    // expected names goes.
    g_interruption.answers.remove_expected();
    fprintf(stderr, "lumivane-acme: stopped by %s%s\n", name, had_files ? "; the published answer files are removed" : "");
    fflush(stderr);
    platform::exit_now(code);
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

long long days_left(long long not_after, long long now) {
    long long left = not_after - now;
    return left >= 0 ? left / kDay : -((-left + kDay - 1) / kDay);
}

class Run {
public:
    explicit Run(const Options &o) : o_(o), steps_(o), log_(o, steps_) {}

    int emit_iis_config();
    int renew_or_check();

private:
    std::string path(const char *file) const { return o_.storage + "/" + file; }
    std::string config_json() const;
    std::string domains_json(const std::string &replaces) const;
    bool order(const std::string &replaces);
    void note_authorizations();
    int check();
    int run_deploy_hook(const StoredCert &cert);
    bool write_pfx();

    int fail(const std::string &error);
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
    int hook_exit_ = -2;  // -2: not run
    std::vector<std::string> pfx_files_;  // written by this run
};

std::string Run::config_json() const {
    Json c = Json::object();
    c.set("directory_url", Json::string(o_.directory));
    c.set("email", Json::string(o_.email));
    c.set("storage_dir", Json::string(platform::library_path(o_.storage)));
    c.set("insecure", Json::boolean(o_.insecure));
    c.set("listen_port", Json::number(o_.listen_port));
    c.set("listen_addr", Json::string(o_.listen_addr));
    if (!o_.webroot.empty()) c.set("webroot", Json::string(platform::library_path(o_.webroot)));
    c.set("mode", Json::string(o_.webroot.empty() ? "standalone" : "webroot"));
    c.set("skip_preflight", Json::boolean(o_.skip_preflight));
    return to_text(c);
}

std::string Run::domains_json(const std::string &replaces) const {
    Json d = Json::object();
    Json names = Json::array();
    for (const std::string &n : o_.names) names.items.push_back(Json::string(n));
    d.set("domains", names);
    if (!replaces.empty()) d.set("replaces", Json::string(replaces));
    return to_text(d);
}

int Run::fail(const std::string &error) {
    error_ = one_line(error);
    return finish("failed", 1);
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
    steps_.say("  expires:   " + utc_text(cert_.not_after) + " (" + std::to_string(days_left(cert_.not_after, now)) +
               " days left)");
    steps_.say("  fullchain: " + path("fullchain.pem"));
    steps_.say("  cert:      " + path("cert.pem"));
    steps_.say("  chain:     " + path("chain.pem"));
    steps_.say("  key:       " + path("privkey.pem"));
    for (const std::string &f : pfx_files_) steps_.say("  pfx:       " + f);
    if (hook_exit_ != -2)
        steps_.say("  deploy:    " + std::string(hook_exit_ == 0 ? "hook succeeded" : "hook FAILED (exit " +
                                                                          std::to_string(hook_exit_) + ")"));
}

// The last word of a run: the summary for people or the JSON object for scripts.
int Run::finish(const std::string &result, int code) {
    log_.finish();
    if (!error_.empty()) fprintf(stderr, "lumivane-acme: %s\n", visible(error_).c_str());
    if (!o_.json) {
        print_summary(result);
        return code;
    }
    std::optional<Json> status = parse_json(acme_status());
    Json out = status && status->type == Json::Object ? *status : Json::object();
    out.set("log", Json::string(o_.log_file));
    if (!error_.empty()) out.set("error", Json::string(error_));
    out.set("result", Json::string(result));
    Json names = Json::array();
    for (const std::string &n : o_.names) names.items.push_back(Json::string(n));
    out.set("names", names);
    if (decided_) {
        out.set("rule", Json::string(decision_.rule));
        out.set("reason", Json::string(decision_.reason));
        if (decision_.window.known) {
            Json w = Json::object();
            w.set("start", Json::string(rfc3339(decision_.window.start)));
            w.set("end", Json::string(rfc3339(decision_.window.end)));
            w.set("chosen", Json::string(rfc3339(decision_.chosen ? decision_.chosen : decision_.window.start)));
            if (!decision_.window.explanation.empty()) w.set("explanation", Json::string(decision_.window.explanation));
            out.set("renewal_window", w);
        } else if (!decision_.window.problem.empty()) {
            out.set("renewal_window_problem", Json::string(decision_.window.problem));
        }
        if (!decision_.replaces.empty() && result == "issued") out.set("replaces", Json::string(decision_.replaces));
    }
    if (cert_.present && cert_.problem.empty() && (result == "issued" || result == "still-valid")) {
        out.set("expires", Json::string(rfc3339(cert_.not_after)));
        out.set("days_left", Json::number(days_left(cert_.not_after, platform::now_seconds())));
    }
    if (!o_.storage.empty()) {
        Json files = Json::object();
        files.set("fullchain", Json::string(path("fullchain.pem")));
        files.set("cert", Json::string(path("cert.pem")));
        files.set("chain", Json::string(path("chain.pem")));
        files.set("key", Json::string(path("privkey.pem")));
        files.set("account_key", Json::string(path("account.key")));
        out.set("files", files);
    }
    if (!pfx_files_.empty()) {
        Json pfx = Json::array();
        for (const std::string &f : pfx_files_) pfx.items.push_back(Json::string(f));
        out.set("pfx", pfx);
    }
    for (auto &m : extra_.members) out.set(m.first, m.second);
    printf("%s\n", to_text(out).c_str());
    fflush(stdout);
    return code;
}

bool Run::order(const std::string &replaces) {
    if (acme_order(domains_json(replaces).c_str()) == 0) return true;
    // A CA may refuse to let this order replace the certificate (an earlier
    // replacement exists, or it cannot find the certificate's order); the
    // renewal itself must not fail on an optional hint. No answer at all is
    // no such refusal.
    if (replaces.empty() || strncmp(acme_last_error(), "newOrder HTTP ", 14) != 0) return false;
    steps_.step("order", "the CA refused \"replaces\" (" + one_line(acme_last_error()).substr(0, 200) +
                             "); ordering without it");
    decision_.replaces.clear();
    return acme_order(domains_json("").c_str()) == 0;
}

// The names in the order of the authorizations, and in webroot mode the
// answer files this run will publish, for a stop by signal.
void Run::note_authorizations() {
    std::optional<Json> report = parse_json(acme_get_http_challenges());
    std::vector<std::string> names, tokens;
    if (report && report->type == Json::Array) {
        for (const Json &item : report->items) {
            names.push_back(item.string_or("domain"));
            if (!o_.webroot.empty()) tokens.push_back(item.string_or("token"));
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
        if (written && written->type == Json::Array)
            for (const Json &item : written->items) g_interruption.answers.reported(item.string_or("file"));
        g_interruption.answers.remove();
    }
    if (!report || report->type != Json::Array || report->items.empty())
        return fail(publish_error.empty() ? "the challenge report is unreadable" : publish_error);
    extra_.set("challenges", *report);
    std::vector<std::string> failed;
    for (const Json &item : report->items) {
        const std::string domain = item.string_or("domain");
        const bool pass = item.get("reachable") && item.get("reachable")->text == "1";
        steps_.step("check", domain + ": " + (pass ? "PASS" : "FAIL") + " \xE2\x80\x94 " + item.string_or("detail") +
                                 " (" + item.string_or("url") + ")");
        if (!pass) failed.push_back(domain);
    }
    steps_.step("withdraw", o_.webroot.empty() ? "listener stopped" : "answer files removed");
    if (!failed.empty())
        return fail("self-check failed for " + join(failed, ", ") + "; the CA was not asked to validate");
    steps_.say("Check passed: every name serves its answer. The CA was not asked to validate.");
    return finish("checked", 0);
}

int Run::run_deploy_hook(const StoredCert &cert) {
    std::vector<std::string> env = {
        "LUMIVANE_ACME_NAMES=" + join(o_.names, " "),
        "LUMIVANE_ACME_STORAGE=" + o_.storage,
        "LUMIVANE_ACME_FULLCHAIN=" + path("fullchain.pem"),
        "LUMIVANE_ACME_CERT=" + path("cert.pem"),
        "LUMIVANE_ACME_CHAIN=" + path("chain.pem"),
        "LUMIVANE_ACME_KEY=" + path("privkey.pem"),
        "LUMIVANE_ACME_EXPIRES=" + rfc3339(cert.not_after),
        "LUMIVANE_ACME_RULE=" + decision_.rule,
    };
    if (!pfx_files_.empty()) env.push_back("LUMIVANE_ACME_PFX=" + pfx_files_[0]);
    steps_.step("deploy", "running " + o_.deploy_hook);
    int rc = platform::run_shell(o_.deploy_hook, env, o_.json);
    Json hook = Json::object();
    hook.set("command", Json::string(o_.deploy_hook));
    hook.set("exit", Json::number(rc));
    extra_.set("deploy_hook", hook);
    return rc;
}

bool Run::write_pfx() {
    if (o_.pfx_password.empty()) return true;
    std::string why;
    const bool ok = write_pfx_files({o_.storage, o_.names, o_.iis_ccs, o_.pfx_password}, &pfx_files_, &why);
    if (!ok) error_ = one_line(why) + "; the new certificate is stored in " + o_.storage;
    steps_.step("pfx", ok ? std::to_string(pfx_files_.size()) + " .pfx file(s) written" : "FAILED");
    return ok;
}

int Run::emit_iis_config() {
    std::string why;
    if (!log_.start(&why)) return fail(why);
    const bool proxy = o_.webroot.empty();
    std::string backup;
    if (!iis_config::emit(o_.iis_config_path, o_.listen_port, proxy, o_.force, &backup, &why)) return fail(why);
    if (!backup.empty()) steps_.say("kept the old " + o_.iis_config_path + " as " + backup);
    steps_.say("wrote " + o_.iis_config_path + ": " +
               (proxy ? "IIS forwards /.well-known/acme-challenge/ to this tool's listener on 127.0.0.1:" +
                            std::to_string(o_.listen_port)
                      : std::string("IIS serves the answer files from disk")) +
               "; place it in the web root of the site bound to the names");
    extra_.set("iis_config", Json::string(o_.iis_config_path));
    if (!backup.empty()) extra_.set("backup", Json::string(backup));
    extra_.set("variant", Json::string(proxy ? "proxy" : "static"));
    if (proxy) extra_.set("port", Json::number(o_.listen_port));
    return finish("written", 0);
}

int Run::renew_or_check() {
    platform::watch_termination(on_termination);
    if (!platform::make_directories(o_.storage, platform::Readers::owner))
        return fail("cannot create the storage directory " + o_.storage);
    platform::RunLock lock;
    std::string why;
    if (!lock.acquire(o_.storage, o_.lock_timeout_s, &why)) return fail(why);
    log_.on_published(mark_published);
    if (!log_.start(&why)) return fail(why);

    if (!o_.check) {
        StoredCert stored = read_stored_cert(path("fullchain.pem"), path("privkey.pem"));
        decision_ = decide_renewal(o_, stored, read_cert_directory(o_.storage), platform::now_seconds());
        decided_ = true;
        if (!decision_.renew) {
            cert_ = stored;
            return finish("still-valid", 0);
        }
        steps_.say("Obtaining a certificate for " + join(o_.names, ", ") + ": " + decision_.reason);
    }

    if (acme_init(config_json().c_str()) != 0) return fail(acme_last_error());
    // A certificate ordered with a key that was not saved belongs to an
    // account no later run can use: stop while nothing is ordered.
    if (std::optional<Json> status = parse_json(acme_status()); status && status->get("account_key_problem"))
        return fail("stopped before ordering: " + status->string_or("account_key_problem") +
                    " \xE2\x80\x94 a certificate ordered now would belong to an account no later run can use");
    steps_.step("init", "CA " + o_.directory + ", account key " + path("account.key"));
    if (!order(o_.check ? "" : decision_.replaces)) return fail(acme_last_error());
    note_authorizations();
    {
        std::optional<Json> report = parse_json(acme_get_http_challenges());
        size_t n = report ? report->items.size() : 0;
        steps_.step("order", std::to_string(n) + " authorization(s)" +
                                 (decision_.replaces.empty() || o_.check ? "" : ", replacing " + decision_.replaces));
    }
    if (o_.check) return check();

    set_publishing(true);
    const int validated = acme_validate();
    set_publishing(false);
    if (validated != 0) return fail(acme_last_error());
    {
        // acme_validate withdrew the answers itself.
        std::lock_guard<std::mutex> guard(g_interruption.mutex);
        g_interruption.answers.clear();
        g_interruption.storing = true;
    }
    int rc = acme_finalize();
    std::string deferred;
    int deferred_code = 0;
    {
        std::lock_guard<std::mutex> guard(g_interruption.mutex);
        g_interruption.storing = false;
        deferred = g_interruption.deferred_signal;
        deferred_code = g_interruption.deferred_code;
    }
    if (rc != 0) return fail(acme_last_error());
    cert_ = read_stored_cert(path("fullchain.pem"), path("privkey.pem"));
    write_cert_directory(o_.storage, o_.directory);
    steps_.step("finalize", "certificate stored in " + o_.storage);
    const bool pfx_ok = write_pfx();
    if (!deferred.empty()) {
        error_ = "stopped by " + deferred + " after the new certificate was stored";
        return finish("issued", deferred_code);
    }
    if (!pfx_ok) return finish("issued", 1);
    if (!o_.deploy_hook.empty()) {
        log_.finish();  // the hook's children must not hold the log channel open
        int hook = run_deploy_hook(cert_);
        hook_exit_ = hook;
        if (hook != 0) {
            error_ = "the deploy hook failed (exit " + std::to_string(hook) + "); the new certificate is stored in " +
                     o_.storage;
            return finish("issued", 1);
        }
    }
    return finish("issued", 0);
}

}  // namespace
}  // namespace cli

int main(int argc, char **argv) {
    std::vector<std::string> args = platform::arguments(argc, argv);
    std::vector<char *> arg_pointers;
    for (std::string &a : args) arg_pointers.push_back(a.data());
    arg_pointers.push_back(nullptr);
    cli::ParseResult parsed = cli::parse_options((int)args.size(), arg_pointers.data());
    if (!parsed.error.empty()) {
        fprintf(stderr, "lumivane-acme: %s\n", parsed.error.c_str());
        return 2;
    }
    const cli::Options &o = parsed.options;
    if (o.pfx_password_on_command_line)
        fputs("lumivane-acme: warning: --pfx-password is visible to other users in the process list; "
              "prefer --pfx-password-file\n",
              stderr);
    if (o.help) {
        fputs(cli::help_text().c_str(), stdout);
        return 0;
    }
    if (o.version) {
        printf("lumivane-acme %s\nlibrary %s\n", LUMIVANE_TOOL_VERSION, acme_version());
        return 0;
    }
    cli::Run run(o);
    return o.iis_config_path.empty() ? run.renew_or_check() : run.emit_iis_config();
}
