// SPDX-License-Identifier: Apache-2.0
#include "core/chain_check.h"

#include <mbedtls/asn1.h>
#include <mbedtls/error.h>
#include <mbedtls/x509_crt.h>

#include <algorithm>
#include <cstdio>
#include <set>

#include "core/crypto.h"
#include "base/ip_literal.h"

namespace {

constexpr std::string_view kBegin = "-----BEGIN CERTIFICATE-----";
constexpr std::string_view kEnd = "-----END CERTIFICATE-----";
// A dNSName entry of a subjectAltName: context-specific tag 2.
constexpr int kDnsNameTag = MBEDTLS_ASN1_CONTEXT_SPECIFIC | 2;
// An iPAddress entry: tag 7, the 4 or 16 bytes of the address.
constexpr int kIpAddressTag = MBEDTLS_ASN1_CONTEXT_SPECIFIC | 7;

using Crt = MbedOwner<mbedtls_x509_crt, mbedtls_x509_crt_init, mbedtls_x509_crt_free>;

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

std::string tls_text(int rc) {
    char text[128];
    mbedtls_strerror(rc, text, sizeof text);
    return text;
}

// A name from the CA as it may be shown: printable ASCII as it is, any other
// byte as \xHH, so a hostile name cannot write into a log or a terminal.
std::string shown(std::string_view s) {
    std::string out;
    for (unsigned char c : s) {
        if (c >= 0x20 && c < 0x7f && c != '\\') {
            out += (char)c;
        } else {
            char hex[5];
            std::snprintf(hex, sizeof hex, "\\x%02x", c);
            out += hex;
        }
    }
    return out;
}

// DNS names compare without regard to ASCII letter case.
std::string lower(std::string_view s) {
    std::string out(s);
    for (char &c : out)
        if (c >= 'A' && c <= 'Z') c = (char)(c - 'A' + 'a');
    return out;
}

std::string joined(const std::set<std::string> &names) {
    std::string out;
    for (const std::string &n : names) out += (out.empty() ? "" : ", ") + shown(n);
    return out.empty() ? "no name" : out;
}

// The public half of a key in DER; empty when it cannot be written.
std::string public_der(const mbedtls_pk_context *key) {
    unsigned char buf[2048];
    int n = mbedtls_pk_write_pubkey_der(key, buf, sizeof buf);
    if (n <= 0) return {};
    return std::string(reinterpret_cast<const char *>(buf + sizeof buf - n), (size_t)n);
}

// Parses every block of the chain into crt; "" or what is wrong.
std::string parse_blocks(std::string_view chain, mbedtls_x509_crt *crt) {
    int count = 0;
    for (size_t at = 0;;) {
        while (at < chain.size() && is_space(chain[at])) ++at;
        if (at == chain.size()) return count > 0 ? "" : "holds no certificate";
        if (chain.substr(at, kBegin.size()) != kBegin)
            return "holds text outside its certificates at byte " + std::to_string(at);
        ++count;
        size_t end = chain.find(kEnd, at + kBegin.size());
        if (end == std::string_view::npos)
            return "certificate " + std::to_string(count) + " of the chain is cut (it has no END line)";
        end += kEnd.size();
        // The PEM parser wants a terminated text, with the terminator counted.
        const std::string block(chain.substr(at, end - at));
        int rc = mbedtls_x509_crt_parse(crt, reinterpret_cast<const unsigned char *>(block.c_str()), block.size() + 1);
        if (rc != 0)
            return "certificate " + std::to_string(count) + " of the chain does not parse (" +
                   (rc < 0 ? tls_text(rc) : std::string("not a certificate")) + ")";
        at = end;
    }
}

}  // namespace

std::string chain_problem(std::string_view chain, const mbedtls_pk_context *key,
                          const std::vector<std::string_view> &names) {
    Crt crt;
    std::string problem = parse_blocks(chain, crt.get());
    if (!problem.empty()) return problem;
    const mbedtls_x509_crt *leaf = crt.get();

    const std::string want_key = public_der(key);
    if (want_key.empty() || public_der(&leaf->pk) != want_key)
        return "the certificate is not for this order's key (its public key differs)";

    std::set<std::string> ordered, named;
    for (std::string_view n : names) ordered.insert(lower(n));
    for (const mbedtls_x509_sequence *s = &leaf->subject_alt_names; s && s->buf.p; s = s->next) {
        const std::string_view value(reinterpret_cast<const char *>(s->buf.p), s->buf.len);
        // A name of another kind (a directory name, an e-mail address) is
        // never one that was ordered.
        if (s->buf.tag == kDnsNameTag)
            named.insert(lower(value));
        else if (s->buf.tag == kIpAddressTag && (value.size() == 4 || value.size() == 16))
            named.insert(ip::address_text(value));
        else
            named.insert("(a name of another kind)");
    }
    if (named != ordered)
        return "the certificate names " + joined(named) + ", not the names ordered (" + joined(ordered) + ")";
    return "";
}
