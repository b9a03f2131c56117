// SPDX-License-Identifier: Apache-2.0
#include "core/chain_choice.h"

#include <mbedtls/oid.h>
#include <mbedtls/x509_crt.h>

#include "core/core.h"
#include "core/crypto.h"
#include "log/log.h"

namespace {

using Crt = MbedOwner<mbedtls_x509_crt, mbedtls_x509_crt_init, mbedtls_x509_crt_free>;

// A chain from the CA is refused above this size, as the default one is.
constexpr size_t kMaxChain = sizeof g_cert_pem - 1;

// The CN of a name from the CA, shown escaped.
std::string quoted(std::string_view cn) { return "\"" + runlog::visible(cn) + "\""; }

}  // namespace

// Clears the field before anything can fail, so neither an absent member nor a refused value
// leaves the preference of an earlier read in force.
int read_chain_preference(const json_doc &doc) {
    g.preferred_chain[0] = '\0';
    int v = doc.top("preferred_chain");
    if (v < 0) return 0;
    if (doc.type(v) != JSON_STRING) {
        acme_set_error("preferred_chain is not a string");
        return -1;
    }
    const std::string name = json_string_text(doc.raw(v));
    // Runs on the decoded text, so a control character written as a JSON escape is caught too; a
    // NUL would end the C string early. Bytes from 0x80 up pass, which lets UTF-8 names through.
    for (char c : name)
        if ((unsigned char)c < 0x20 || c == 0x7F) {
            acme_set_error("preferred_chain holds a control character");
            return -1;
        }
    // Counts bytes, with one kept for the terminator: 255 fit the 256-byte field, 256 are refused.
    // A shortened name could not equal the full issuer name it is compared with later.
    if (name.size() > sizeof g.preferred_chain - 1) {
        acme_set_error("preferred_chain too long: %zu characters, at most %zu", name.size(),
                       sizeof g.preferred_chain - 1);
        return -1;
    }
    set_field(g.preferred_chain, name);
    return 0;
}

void log_chain_preference() {
    if (g.preferred_chain[0]) acme_log(2, "init: preferred chain: top certificate issued by \"%s\"", g.preferred_chain);
}

std::string top_issuer_cn(std::string_view chain) {
    Crt crt;
    const std::string text(chain);  // the PEM parser wants the terminator counted
    // For PEM input a positive result counts the certificates that failed to parse, so testing for
    // anything but 0 also rejects a chain that was read only in part.
    if (mbedtls_x509_crt_parse(crt.get(), reinterpret_cast<const unsigned char *>(text.c_str()), text.size() + 1) != 0)
        return "";
    // The parser links certificates in the order of the text, so the last filled node is the top
    // one. Its issuer is read, not its subject, as the root itself is usually left out of the
    // chain.
    const mbedtls_x509_crt *top = crt.get();
    while (top->next && top->next->raw.p) top = top->next;
    for (const mbedtls_x509_name *n = &top->issuer; n; n = n->next)
        if (n->oid.p && MBEDTLS_OID_CMP(MBEDTLS_OID_AT_CN, &n->oid) == 0)
            return std::string(reinterpret_cast<const char *>(n->val.p), n->val.len);
    return "";
}

namespace {

// One alternate chain, fetched and checked; empty (with a WARN) when it
// cannot be used.
std::string fetch_alternate(const std::string &url, std::string (*problem)(std::string_view)) {
    // The calls below report through g_err, so the caller's text is kept here and put back on
    // every path, success included.
    const std::string error = g_err;
    std::string out;
    ca_response r;
    // The URL is checked before a request goes out. Only this branch can hold a refused URL, hence
    // the escaping in its log line; the later ones print a URL that passed.
    if (!usable_ca_url(url, "certificate \"alternate\" Link") || jws_post(url.c_str(), "", r) != 0) {
        acme_log(1, "finalize: passing over the alternate chain at %s: %s", runlog::visible(url).c_str(), g_err);
    } else if (r.status() != 200 || r.text().find("BEGIN CERTIFICATE") == std::string_view::npos ||
               r.body_len() > kMaxChain) {
        acme_log(1, "finalize: passing over the alternate chain at %s: HTTP %d, not a PEM chain of at most %zu bytes",
                 url.c_str(), r.status(), kMaxChain);
    } else if (const std::string why = problem(r.text()); !why.empty()) {
        acme_log(1, "finalize: passing over the alternate chain at %s: %s", url.c_str(), why.c_str());
    } else {
        out = r.text();
    }
    acme_set_error("%s", error.c_str());  // a chain passed over fails nothing
    return out;
}

}  // namespace

void choose_chain(std::string *chain, const std::vector<std::string> &alternates,
                  std::string (*problem)(std::string_view chain)) {
    const std::string preferred = g.preferred_chain;
    if (preferred.empty()) {
        if (!alternates.empty())
            acme_log(3, "finalize: the CA offers %zu alternate chain(s); storing the default chain, as no chain is "
                        "preferred",
                     alternates.size());
        return;
    }
    // An empty result cannot match, since the preference is known to be non-empty here.
    const std::string default_cn = top_issuer_cn(*chain);
    if (default_cn == preferred) {
        acme_log(2, "finalize: chain chosen: the default chain, its top certificate issued by %s, as preferred",
                 quoted(default_cn).c_str());
        return;
    }
    std::string offered = quoted(default_cn);
    for (size_t i = 0; i < alternates.size(); i++) {
        const std::string pem = fetch_alternate(alternates[i], problem);
        // The reason was already logged by fetch_alternate, and the chain stays out of the offered
        // list.
        if (pem.empty()) continue;
        const std::string cn = top_issuer_cn(pem);
        // The comparison is exact, letter case included. The first match ends the loop, so later
        // alternates are not fetched.
        if (cn == preferred) {
            acme_log(2, "finalize: chain chosen: the alternate chain at %s, its top certificate issued by %s, as "
                        "preferred",
                     alternates[i].c_str(), quoted(cn).c_str());
            *chain = pem;
            return;
        }
        offered += ", " + quoted(cn);
    }
    acme_log(1, "finalize: no chain's top certificate is issued by %s (offered: %s); keeping the default chain",
             quoted(preferred).c_str(), offered.c_str());
}
