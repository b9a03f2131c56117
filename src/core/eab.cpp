// SPDX-License-Identifier: Apache-2.0
#include "core/eab.h"

#include <mbedtls/md.h>
#include <mbedtls/platform_util.h>

#include <cstring>

#include "base/json_writer.h"
#include "base/text_buf.h"
#include "core/account_url.h"
#include "core/core.h"
#include "log/log.h"

namespace {

// A key shorter than this is a cut or mistyped value, not one a CA issued.
constexpr size_t kMinMacKey = 16;

// Gives 0 to 63, so 'a' is 26 and '9' is 61. The characters '+', '/' and '=' give -1, which makes
// b64url_to_bytes refuse standard or padded base64.
int alphabet_value(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '-') return 62;
    if (c == '_') return 63;
    return -1;
}

// Any value other than 384 or 512 reads as HS256, even 0, so callers rule out unsupported values
// first.
const char *alg_name(int bits) { return bits == 384 ? "HS384" : bits == 512 ? "HS512" : "HS256"; }

// Member `name` as a string of printable ASCII; absent leaves *out empty.
// 0, or -1 with g_err set.
int read_printable(const json_doc &doc, const char *name, size_t max_len, std::string *out) {
    out->clear();
    int v = doc.top(name);
    if (v < 0) return 0;
    if (doc.type(v) != JSON_STRING) {
        acme_set_error("%s is not a string", name);
        return -1;
    }
    std::string text = json_string_text(doc.raw(v));
    for (char c : text)
        if ((unsigned char)c < 0x21 || (unsigned char)c > 0x7E) {
            acme_set_error("%s holds a blank, a control character or a character that is not ASCII", name);
            return -1;
        }
    // The limit excludes the terminator: for eab_kid the caller passes the field size less one.
    if (text.size() > max_len) {
        acme_set_error("%s too long: %zu characters, at most %zu", name, text.size(), max_len);
        return -1;
    }
    *out = std::move(text);
    return 0;
}

}  // namespace

bool b64url_to_bytes(std::string_view text, std::vector<unsigned char> *out) {
    out->clear();
    // A last group of one character carries 6 bits, too few for a byte.
    if (text.size() % 4 == 1) return false;
    out->reserve(text.size() / 4 * 3 + 2);  // no regrowth leaves copies of a key behind
    unsigned acc = 0;
    int bits = 0;
    for (char c : text) {
        int v = alphabet_value(c);
        // Bytes decoded before the bad character stay in *out, so a caller handling a key must
        // wipe it after false too.
        if (v < 0) return false;
        acc = (acc << 6 | (unsigned)v) & 0xFFFFFF;
        bits += 6;
        // At most 6 bits wait between characters, so each character yields at most one byte. "TWE"
        // is 19, 22, 4: W completes 0x4D, E completes 0x61, and two zero bits remain. "TWF" leaves
        // the bits 01 and is refused.
        if (bits >= 8) {
            bits -= 8;
            out->push_back((unsigned char)(acc >> bits));
        }
    }
    // The bits left over must be zero: otherwise two texts would give one key.
    return (acc & ((1u << bits) - 1)) == 0;
}

// Zero in eab_hash_bits is what marks the binding as not configured for the other functions here;
// the key id stays.
void eab_forget_key() {
    mbedtls_platform_zeroize(g.eab_mac_key, sizeof g.eab_mac_key);
    g.eab_mac_key_len = 0;
    g.eab_hash_bits = 0;
}

int read_eab_config(const json_doc &doc) {
    // Clearing first means a failed read cannot leave the binding of an earlier configuration
    // active.
    eab_forget_key();
    g.eab_kid[0] = '\0';

    std::string kid, key, alg;
    if (read_printable(doc, "eab_kid", sizeof g.eab_kid - 1, &kid) != 0) return -1;
    // The key's text is a secret too: no message quotes it.
    int v = doc.top("eab_hmac_key");
    if (v >= 0 && doc.type(v) != JSON_STRING) {
        acme_set_error("eab_hmac_key is not a string");
        return -1;
    }
    // Taken without json_string_text, so a backslash escape in the value is not decoded and fails
    // the alphabet check.
    if (v >= 0) key = doc.raw(v);
    // Five is the length of each accepted name. The general message is replaced by one that lists
    // the choices.
    if (read_printable(doc, "eab_alg", 5, &alg) != 0) {
        acme_set_error("eab_alg must be HS256, HS384 or HS512");
        return -1;
    }
    // An empty string counts as absent here, for either member.
    if (kid.empty() != key.empty()) {
        acme_set_error(kid.empty() ? "eab_hmac_key given without eab_kid: External Account Binding needs both"
                                   : "eab_kid given without eab_hmac_key: External Account Binding needs both");
        mbedtls_platform_zeroize(key.data(), key.size());
        return -1;
    }
    int bits = 256;
    if (!alg.empty()) {
        if (alg == "HS256")
            bits = 256;
        else if (alg == "HS384")
            bits = 384;
        else if (alg == "HS512")
            bits = 512;
        else {
            acme_set_error("eab_alg must be HS256, HS384 or HS512 (got %s)", alg.c_str());
            return -1;
        }
    }
    // The key is empty too at this point. An eab_alg given alone is still checked above, but turns
    // nothing on.
    if (kid.empty()) return 0;

    std::vector<unsigned char> bytes;
    const bool decoded = b64url_to_bytes(key, &bytes);
    const size_t text_len = key.size();
    mbedtls_platform_zeroize(key.data(), key.size());
    int rc = 0;
    if (!decoded) {
        acme_set_error("eab_hmac_key is not base64url text (letters, digits, - and _, no padding): check the HMAC "
                       "key the CA issued");
        // 20 characters decode to 15 bytes and are refused; 22 give 16, the least accepted.
        rc = -1;
    } else if (bytes.size() < kMinMacKey || bytes.size() > sizeof g.eab_mac_key) {
        acme_set_error("eab_hmac_key decodes to %zu bytes (from %zu characters); a CA's HMAC key has %zu to %zu",
                       bytes.size(), text_len, kMinMacKey, sizeof g.eab_mac_key);
        rc = -1;
    } else {
        memcpy(g.eab_mac_key, bytes.data(), bytes.size());
        g.eab_mac_key_len = bytes.size();
        // Set only once a key of acceptable length is in place, because this field switches the
        // binding on.
        g.eab_hash_bits = bits;
        set_field(g.eab_kid, kid);
    }
    // Success and both failures meet here, so the decoded copy is wiped in each case.
    mbedtls_platform_zeroize(bytes.data(), bytes.size());
    return rc;
}

void log_eab_config() {
    if (g.eab_hash_bits)
        acme_log(2, "init: external account binding kid=%s alg=%s", g.eab_kid, alg_name(g.eab_hash_bits));
}

int check_eab_required() {
    // After eab_forget_key the hash size is 0, so a required binding then depends on the stored
    // account URL.
    if (!g.external_account_required || g.eab_hash_bits) return 0;
    if (!stored_account_url().empty()) {
        acme_log(2, "init: the CA requires External Account Binding for new accounts; this account key's account "
                    "is known, so none is sent");
        return 0;
    }
    acme_set_error("the CA requires External Account Binding (its directory says externalAccountRequired): give "
                   "the key id and HMAC key it issued with --eab-kid and --eab-hmac-key (configuration members "
                   "\"eab_kid\" and \"eab_hmac_key\")");
    acme_log(0, "%s", g_err);
    return -1;
}

std::string eab_jws(int hash_bits, std::string_view kid, std::string_view url, std::string_view jwk,
                    const unsigned char *key, size_t key_len) {
    const mbedtls_md_type_t md = hash_bits == 256   ? MBEDTLS_MD_SHA256
                                 : hash_bits == 384 ? MBEDTLS_MD_SHA384
                                 : hash_bits == 512 ? MBEDTLS_MD_SHA512
                                                    : MBEDTLS_MD_NONE;
    // An unsupported hash_bits maps to MBEDTLS_MD_NONE, for which the lookup returns null.
    const mbedtls_md_info_t *info = mbedtls_md_info_from_type(md);
    if (!info) return "";
    std::string header(kid.size() * 6 + url.size() * 6 + 64, '\0');
    JsonWriter w(header.data(), header.size());
    w.put("{\"alg\":\"");
    w.put(alg_name(hash_bits));
    w.put("\",\"kid\":\"");
    w.escaped(kid);
    w.put("\",\"url\":\"");
    w.escaped(url);
    w.put("\"}");
    header.resize(strlen(header.c_str()));

    TextBuf input;
    input.append_b64url(header.data(), header.size());
    // Remembers where the dot falls, so the text that was signed can be cut into its two members
    // without encoding again.
    const size_t protected_len = input.size();
    input.append(".").append_b64url(jwk.data(), jwk.size());
    if (!input.ok()) return "";
    // Room for the longest digest, SHA-512.
    unsigned char mac[64];
    if (mbedtls_md_hmac(info, key, key_len, reinterpret_cast<const unsigned char *>(input.c_str()), input.size(),
                        mac) != 0)
        return "";
    // 64 bytes encode to 86 characters plus the terminator.
    char signature[90];
    acme_b64url(mac, mbedtls_md_get_size(info), signature);
    std::string_view parts = input.view();
    std::string out = "{\"protected\":\"";
    out.append(parts.substr(0, protected_len));
    out.append("\",\"payload\":\"");
    // The extra one skips the dot, which belongs to the signed text but to neither member.
    out.append(parts.substr(protected_len + 1));
    out.append("\",\"signature\":\"");
    out.append(signature);
    out.append("\"}");
    return out;
}

// Must run before eab_forget_key, after which it returns empty as if no binding had been
// configured.
std::string eab_binding() {
    if (!g.eab_hash_bits) return "";
    return eab_jws(g.eab_hash_bits, g.eab_kid, g.url_new_account, g.jwk_json, g.eab_mac_key, g.eab_mac_key_len);
}
