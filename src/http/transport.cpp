// SPDX-License-Identifier: Apache-2.0
#include "http/transport.h"

#include <mbedtls/x509.h>

#include <algorithm>
#include <mutex>

#include "base/platform/files.h"
#include "base/platform/system_trust.h"
#include "http/http.h"
#include "lumivane_acme.h"

namespace http {

namespace {

// Keeps the transport in force for the process: the trust anchors, the configuration they came
// from and an optional proxy. configure_transport falls back to the built-in default, builds a new
// transport aside and installs it once every step has succeeded. Users take a shared pointer from
// current_transport, so one they hold outlives its replacement. g_mu guards the pointer and the
// generation counter. verification_advice turns the flags of a failed certificate check into text
// that also names the anchors' sources.
std::mutex g_mu;
std::shared_ptr<const Transport> g_transport;
// Raised by install for each transport it publishes. A first configure_transport that succeeds
// uses two numbers: 1 for the reset, 2 for the result.
unsigned g_generation = 0;

size_t chain_length(const mbedtls_x509_crt *c) {
    size_t n = 0;
    // An initialised but empty chain still has its head node, with raw.len 0, so the length test
    // makes it count as 0 rather than 1.
    for (; c && c->raw.len > 0; c = c->next) ++n;
    return n;
}

std::shared_ptr<TrustAnchors> builtin_anchors(bool with_builtin) {
    auto anchors = std::make_shared<TrustAnchors>();
    size_t unreadable = 0;
    // The last byte is left out of the string because add counts the string's own terminator when
    // it calls the parser.
    if (with_builtin) anchors->add(std::string(ACME_CA_PEM, ACME_CA_PEM_LEN - 1), false, "the built-in roots", &unreadable);
    return anchors;
}

std::shared_ptr<const Transport> default_transport() {
    auto t = std::make_shared<Transport>();
    t->anchors = builtin_anchors(true);
    return t;
}

// "a", "a and b", "a, b and c".
std::string joined(const std::vector<std::string> &parts) {
    std::string out;
    for (size_t i = 0; i < parts.size(); ++i) {
        if (i > 0) out += i + 1 == parts.size() ? " and " : ", ";
        out += parts[i];
    }
    return out;
}

// Takes a transport that is still writable, since the generation has to be stamped before readers
// can see it as const. The mutex is not recursive, so a caller must not hold g_mu.
void install(std::shared_ptr<Transport> t) {
    std::lock_guard<std::mutex> lock(g_mu);
    t->generation = ++g_generation;
    g_transport = std::move(t);
}

// Control characters of a certificate's name written visibly: the name is
// the peer's text and ends up on a terminal.
std::string shown_name(const std::string &name) {
    std::string out;
    for (unsigned char c : name) {
        // Bytes from 0x80 up pass unchanged, which keeps UTF-8 names readable; a line feed (0x0a)
        // becomes the four characters \x0a.
        if (c < 0x20 || c == 0x7f) {
            static const char hex[] = "0123456789abcdef";
            out += "\\x";
            out += hex[c >> 4];
            out += hex[c & 15];
        } else {
            out += (char)c;
        }
    }
    return out;
}

}  // namespace

TrustAnchors::TrustAnchors() { mbedtls_x509_crt_init(&chain_); }
TrustAnchors::~TrustAnchors() { mbedtls_x509_crt_free(&chain_); }

size_t TrustAnchors::add(const std::string &data, bool der, const std::string &source, size_t *unreadable) {
    const size_t before = chain_length(&chain_);
    if (der) {
        if (mbedtls_x509_crt_parse_der(&chain_, reinterpret_cast<const unsigned char *>(data.data()), data.size()) != 0)
            ++*unreadable;
    } else {
        // The PEM reader wants the terminator counted; a text without any PEM
        // block is tried as one DER certificate.
        int rc = mbedtls_x509_crt_parse(&chain_, reinterpret_cast<const unsigned char *>(data.c_str()), data.size() + 1);
        // A positive result counts the certificates that failed while others were added. A
        // negative one is not counted here; configure_transport notices it because add returns 0.
        if (rc > 0) *unreadable += (size_t)rc;
    }
    const size_t added = chain_length(&chain_) - before;
    count_ += added;
    // A source is named once and only if it gave a certificate, so a store read as a hundred DER
    // entries appears a single time in the description.
    if (added > 0 && !source.empty() && std::find(sources_.begin(), sources_.end(), source) == sources_.end()) {
        sources_.push_back(source);
        description_ = joined(sources_);
    }
    return added;
}

int configure_transport(const TransportConfig &config, std::vector<std::string> *notes) {
    // Done before anything can fail, so every error return below leaves the built-in roots in
    // force, without a proxy, rather than the previous configuration.
    reset_transport();
    auto t = std::make_shared<Transport>();
    auto anchors = builtin_anchors(!config.ca_bundle_only);
    if (config.ca_bundle_only && config.ca_bundle.empty()) {
        acme_set_error("ca_bundle_only needs a ca_bundle: without one no CA could be trusted");
        return -1;
    }
    if (!config.ca_bundle.empty()) {
        std::string text, why;
        if (platform::read_regular_file(config.ca_bundle.c_str(), platform::kMaxTrustBundle, true, &text, &why) != 0) {
            acme_set_error("ca_bundle: cannot read %s: %s", config.ca_bundle.c_str(), why.c_str());
            return -1;
        }
        size_t unreadable = 0;
        const size_t added = anchors->add(text, false, config.ca_bundle, &unreadable);
        // A partly readable bundle is accepted: two good blocks and one bad give a note of 2
        // certificates, 1 unreadable. Only a bundle that adds nothing fails.
        if (added == 0) {
            acme_set_error("ca_bundle: %s holds no certificate the library can read (PEM, \"-----BEGIN "
                           "CERTIFICATE-----\" blocks)",
                           config.ca_bundle.c_str());
            return -1;
        }
        notes->push_back("ca_bundle " + config.ca_bundle + ": " + std::to_string(added) + " certificate(s)" +
                         (unreadable ? ", " + std::to_string(unreadable) + " unreadable and not trusted" : ""));
    }
    if (config.system_trust) {
        platform::SystemRoots roots;
        std::string why;
        if (platform::read_system_roots(&roots, &why) != 0) {
            acme_set_error("system_trust: %s", why.c_str());
            return -1;
        }
        size_t unreadable = 0, added = 0;
        const std::string source = "the system's trust store (" + roots.source + ")";
        if (!roots.pem.empty()) added += anchors->add(roots.pem, false, source, &unreadable);
        // Each DER entry is a call of its own, so one that cannot be parsed is counted and the
        // rest still get in.
        for (const std::string &der : roots.der) added += anchors->add(der, true, source, &unreadable);
        if (added == 0) {
            acme_set_error("system_trust: %s holds no certificate the library can read", roots.source.c_str());
            return -1;
        }
        notes->push_back("system_trust " + roots.source + ": " + std::to_string(added) + " certificate(s)" +
                         (unreadable ? ", " + std::to_string(unreadable) + " unreadable and not trusted" : ""));
    }
    t->anchors = std::move(anchors);
    t->config = config;
    if (!config.proxy.empty()) {
        ProxyUrl proxy;
        std::string why;
        if (!parse_proxy_url(config.proxy, &proxy, &why)) {
            acme_set_error("proxy: %s", why.c_str());
            return -1;
        }
        notes->push_back("proxy " + proxy.shown() + (proxy.has_credentials ? " (with a user name and password)" : ""));
        t->proxy = std::move(proxy);
    }
    // The only point where the new transport becomes visible; until here an error return simply
    // drops it.
    install(std::move(t));
    return 0;
}

void reset_transport() {
    auto t = std::make_shared<Transport>();
    // Built here rather than taken from default_transport, whose result is const and could not be
    // given a generation.
    t->anchors = builtin_anchors(true);
    install(std::move(t));
}

std::shared_ptr<const Transport> current_transport() {
    std::lock_guard<std::mutex> lock(g_mu);
    // Created on first use under the lock, so threads arriving together share one default. It does
    // not pass through install and leaves g_generation alone.
    if (!g_transport) g_transport = default_transport();
    return g_transport;
}

std::string transport_members() {
    // A copy, because the temporary shared pointer is gone after this statement and another thread
    // may replace the transport meanwhile.
    const TransportConfig c = current_transport()->config;
    // Each member brings its own leading comma, so the result can only follow an existing member;
    // it is empty when nothing differs from the defaults.
    std::string out;
    // The texts are the raw JSON texts they were read as.
    if (!c.ca_bundle.empty()) out += ",\"ca_bundle\":\"" + c.ca_bundle + "\"";
    if (c.ca_bundle_only) out += ",\"ca_bundle_only\":true";
    if (c.system_trust) out += ",\"system_trust\":true";
    if (!c.proxy.empty()) out += ",\"proxy\":\"" + c.proxy + "\"";
    return out;
}

std::string verification_advice(unsigned flags, const std::string &issuer, const std::string &host,
                                const TrustAnchors &anchors) {
    std::vector<std::string> what;
    // The flags are a bit set, so several reasons can apply at once: a wrong name and an expiry
    // are joined with "and".
    if (flags & MBEDTLS_X509_BADCERT_CN_MISMATCH) what.push_back("its certificate is not for the name " + host);
    if (flags & MBEDTLS_X509_BADCERT_EXPIRED) what.push_back("its certificate has expired");
    if (flags & MBEDTLS_X509_BADCERT_FUTURE) what.push_back("its certificate is not valid yet (check the clock)");
    if (flags & MBEDTLS_X509_BADCERT_REVOKED) what.push_back("its certificate is revoked");
    std::string trust;
    // Kept apart from the other reasons because this text has commas and advice of its own; it
    // goes last, after a semicolon.
    if (flags & MBEDTLS_X509_BADCERT_NOT_TRUSTED) {
        trust = "its certificate chain ends at one issued by " +
                (issuer.empty() ? std::string("an unknown CA") : "\"" + shown_name(issuer) + "\"") +
                ", which is not among the trusted roots (" + (anchors.count() ? anchors.description() : "none") +
                ") \xE2\x80\x94 give that CA's root certificate in PEM with --ca-bundle FILE (\"ca_bundle\"), or "
                "trust the system's store with --system-trust (\"system_trust\")";
    }
    // Reached only when none of the flags above was set. The library writes one line per problem,
    // so line ends become semicolons and the trailing ones are removed.
    if (what.empty() && trust.empty()) {
        char info[512];
        if (mbedtls_x509_crt_verify_info(info, sizeof info, "", flags) > 0) {
            std::string text(info);
            for (char &c : text)
                if (c == '\n') c = ';';
            while (!text.empty() && (text.back() == ';' || text.back() == ' ')) text.pop_back();
            what.push_back(text);
        }
    }
    std::string out = joined(what);
    if (!trust.empty()) out += (out.empty() ? "" : "; ") + trust;
    return out;
}

}  // namespace http
