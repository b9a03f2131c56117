// SPDX-License-Identifier: Apache-2.0
// Challenge publication (listener or token files in the web root), its
// withdrawal, and the challenge report with the optional self-check.

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/core.h"
#include "base/json_writer.h"
#include "base/platform/answer_folder.h"

namespace {

// Where the answers go below the web root: "/.well-known/acme-challenge".
const std::vector<std::string> kChallengeFolders = {".well-known", "acme-challenge"};
// Escaped characters of a self-check detail in the report.
constexpr size_t kDetailCut = 598;

// A token file this process wrote and has not withdrawn yet. The folder stays
// open until then, so withdrawal works in the folder the file was written to,
// whatever was renamed above it since.
struct WrittenAnswer {
    std::shared_ptr<platform::AnswerFolder> folder;
    std::string name, path;
    platform::FileIdentity id;
};
// Touched on the caller's thread only, like the rest of the client record.
std::vector<WrittenAnswer> g_written;

void remember_written(const std::shared_ptr<platform::AnswerFolder> &folder, const std::string &name,
                      const std::string &path, const platform::FileIdentity &id) {
    for (WrittenAnswer &w : g_written)
        if (w.path == path) {
            w = {folder, name, path, id};
            return;
        }
    g_written.push_back({folder, name, path, id});
}

int fail_token_file(const std::string &path) {
    acme_set_error(
        "cannot write challenge file %s \xE2\x80\x94 check the webroot path and that this process may write there",
        path.c_str());
    acme_log(0, "%s", g_err);
    return -1;
}

int refuse(const std::string &why) {
    acme_set_error("%s", why.c_str());
    acme_log(0, "%s", g_err);
    return -1;
}

int publish_webroot() {
    auto folder = std::make_shared<platform::AnswerFolder>();
    std::string why;
    const platform::AnswerOutcome opened = folder->open(g.webroot, kChallengeFolders, &why);
    if (opened == platform::AnswerOutcome::refused) return refuse(why);
    if (opened != platform::AnswerOutcome::ok) acme_log(3, "publish: %s", why.c_str());
    for (int i = 0; i < authz_entries(); ++i) {
        acme_authz &a = g.authz[i];
        if (!a.token[0]) continue;
        // RFC 8555 tokens are base64url; anything else could name a path
        // outside the challenge directory once it becomes a file name.
        if (!base64url_only(a.token)) {
            acme_set_error("refusing the challenge token for %s: it contains characters outside base64url", a.domain);
            acme_log(0, "%s", g_err);
            return -1;
        }
        const std::string path = folder->path() + "/" + a.token;
        // Reported only once written: a caller removes what `file` names.
        a.file[0] = '\0';
        // A cut path would name some other file; never write there.
        if (opened != platform::AnswerOutcome::ok || path.size() >= sizeof a.file) return fail_token_file(path);
        platform::FileIdentity id;
        switch (folder->write(a.token, a.key_authorization, &id, &why)) {
            case platform::AnswerOutcome::ok:
                break;
            case platform::AnswerOutcome::refused:
                return refuse(why);
            case platform::AnswerOutcome::failed:
                acme_log(3, "publish: %s: %s", path.c_str(), why.c_str());
                return fail_token_file(path);
        }
        remember_written(folder, a.token, path, id);
        set_field(a.file, path);
        acme_log(2, "publish: wrote %s (%lu bytes)", a.file, (unsigned long)strlen(a.key_authorization));
    }
    acme_log(1,
             "publish: webroot mode needs IIS to serve EXTENSIONLESS files \xE2\x80\x94 if the preflight returns "
             "404, add the mimeMap from --emit-iis-config");
    return 0;
}

int publish_listener() {
    if (!acme_http01_running()) {
        acme_log(2, "publish: starting standalone listener on %s:%d", g.listen_addr, g.listen_port);
        if (acme_http01_start(g.listen_addr, g.listen_port) != 0) return -1;
    }
    acme_http01_clear_tokens();
    for (int i = 0; i < authz_entries(); ++i) {
        const acme_authz &a = g.authz[i];
        if (!a.token[0]) continue;
        if (acme_http01_add_token(a.token, a.key_authorization) != 0) return -1;
    }
    acme_log(2, "publish: %d token(s) registered with listener on port %d", g.authz_count, acme_http01_port());
    return 0;
}

// Removes what this process wrote, and only while it is still that file.
void withdraw_webroot() {
    for (const WrittenAnswer &w : g_written) {
        std::string why;
        if (w.folder->remove(w.name, w.id, &why))
            acme_log(3, "cleanup: removed %s", w.path.c_str());
        else
            acme_log(3, "cleanup: could not remove %s (harmless): %s", w.path.c_str(), why.c_str());
    }
    g_written.clear();
}

// ---- Report ----

// What a self-check found for one entry.
struct check_result {
    bool pass = false;
    char detail[1024] = "";
    int family = 0;  // of the connection that answered, 0 when none did
    std::string address;
};

// Probes one challenge URL; pass when the CA would accept the answer, with
// the explanation in detail. A failed probe is reported, not an error: the
// prober's message is taken into the detail and g_err is restored.
check_result self_check(const acme_authz &a, const challenge_fetch &f) {
    std::string saved_err(g_err);
    check_result r;
    f.record.replay();
    r.family = f.conn.family;
    r.address = f.conn.address;
    if (f.rc != 0) {
        snprintf(r.detail, sizeof r.detail, "%.400s", g_err);
    } else if (f.status == 299) {
        r.pass = true;
        snprintf(r.detail, sizeof r.detail, "redirected to https (accepted by CA)");
    } else if (accepted_by_ca(f, a)) {
        r.pass = true;
        snprintf(r.detail, sizeof r.detail, "200 and body matches key authorization");
    } else if (f.status == 200) {
        snprintf(r.detail, sizeof r.detail, "200 but body does NOT match: got '%.120s'", f.body ? f.body.get() : "");
    } else {
        acme_iis_explain(f.status, f.body.get());
        snprintf(r.detail, sizeof r.detail, "HTTP %d", f.status);
    }
    // What IPv6 did goes after the usual text, so readers of that text keep working.
    std::string note;
    if (!r.pass && f.over_ipv6())
        note = " \xE2\x80\x94 over IPv6 from " + f.conn.address + "; " + ipv4_second_opinion(a);
    else if (!f.conn.ipv6_unreachable.empty())
        note = " \xE2\x80\x94 IPv6 did not accept the connection (" + unreachable_ipv6(f) + ")" +
               (f.over_ipv6() ? "" : "; the CA falls back to IPv4");
    size_t used = strlen(r.detail);
    snprintf(r.detail + used, sizeof r.detail - used, "%s", note.c_str());
    set_field(g_err, saved_err);
    acme_log(2, "preflight %s: %s", a.domain, r.pass ? "PASS" : "FAIL");
    acme_log(2, "preflight %s: %s", a.domain, r.detail);
    if (r.family) acme_log(2, "preflight %s: checked over %s from %s", a.domain, family_name(r.family), r.address.c_str());
    return r;
}

}  // namespace

int publish_challenges() { return g.mode == 1 ? publish_webroot() : publish_listener(); }

void withdraw_challenges() {
    if (g.mode == 1) {
        withdraw_webroot();
    } else if (acme_http01_running()) {
        acme_http01_stop();
    }
}

const char *challenges_to_json(int with_preflight) {
    JsonWriter out(g_json_out, sizeof g_json_out);
    // The values are the CA's raw JSON text; one that would not read back as
    // a string (a bare quote, a control character, a cut escape) is escaped.
    auto member = [&out](const char *name, const char *value) {
        out.putf(",\"%s\":\"", name);
        out.raw_string(value);
        out.put('"');
    };
    // Every name is fetched at once; the report and the log keep their order.
    std::vector<std::string> urls;
    for (int i = 0; with_preflight && i < authz_entries(); ++i)
        if (g.authz[i].fetch_url[0]) urls.emplace_back(g.authz[i].fetch_url);
    std::vector<challenge_fetch> fetched = fetch_challenges(urls);
    size_t next_fetch = 0;
    out.put("[");
    for (int i = 0; i < authz_entries(); ++i) {
        const acme_authz &a = g.authz[i];
        out.put(i ? ",{\"domain\":\"" : "{\"domain\":\"");
        out.raw_string(a.domain);
        out.put('"');
        member("token", a.token);
        member("key_authorization", a.key_authorization);
        member("url", a.fetch_url);
        member("status", a.status);
        if (a.file[0]) member("file", a.file);
        if (with_preflight) {
            check_result r;
            if (a.fetch_url[0]) r = self_check(a, fetched[next_fetch++]);
            out.putf(",\"reachable\":%d,\"detail\":\"", r.pass ? 1 : 0);
            out.escaped(r.detail, kDetailCut);  // the self-check detail is cut, the other texts are not
            // Numeric addresses and fixed names: nothing to escape.
            out.putf("\",\"address_family\":\"%s\",\"address\":\"%s\"", family_name(r.family), r.address.c_str());
        }
        out.put('}');
    }
    out.put(']');
    return g_json_out;
}

extern "C" {

const char *acme_get_http_challenges(void) {
    g_err[0] = '\0';
    return guard_entry<const char *>("[]", [] { return challenges_to_json(0); });
}

const char *acme_check_http(void) {
    g_err[0] = '\0';
    if (g.authz_count <= 0) {
        acme_set_error("no active order");
        return "[]";
    }
    return guard_entry<const char *>("[]", [] { return publish_challenges() != 0 ? "[]" : challenges_to_json(1); });
}

}  // extern "C"
