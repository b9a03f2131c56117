// SPDX-License-Identifier: Apache-2.0
#include "stored_cert.h"

#include "base/ip_literal.h"

#include <mbedtls/ctr_drbg.h>
#include <mbedtls/entropy.h>
#include <mbedtls/pk.h>
#include <mbedtls/platform_util.h>
#include <mbedtls/x509_crt.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "lumivane_acme.h"
#include "mbedtls_owners.h"
#include "platform.h"

namespace cli {

namespace {

// Files are read by the command (paths are UTF-8, which Mbed TLS's own file
// reading does not take on Windows) and parsed from memory; a PEM text is
// handed over with its terminating NUL, as Mbed TLS does for its files.
size_t parse_length(const std::string &data) {
    // DER data must be passed with its exact length, and PEM text with one byte more for the NUL.
    // The search ends at the first NUL byte, which does no harm with binary data.
    return data.size() + (strstr(data.c_str(), "-----BEGIN ") ? 1 : 0);
}

// A certificate beside the wrong key (restored by hand, say) would be kept
// as "still valid" for ever; the pair is checked so that it is renewed.
bool key_matches(const mbedtls_x509_crt &crt, const std::string &key_path) {
    RngOwner rng;
    static const unsigned char pers[] = "lumivane-acme-keycheck";
    // As with the other failures in this function, false means "no match", so a key that cannot be
    // checked is treated like a wrong one.
    if (mbedtls_ctr_drbg_seed(&rng.drbg, mbedtls_entropy_func, &rng.entropy, pers, sizeof pers - 1) != 0) return false;
    std::string text, why;
    if (platform::read_file(key_path, &text, &why) != platform::ReadResult::ok) return false;
    PkOwner key;
    // No password is given, so an encrypted key file fails to parse and counts as not matching.
    const int rc = mbedtls_pk_parse_key(&key.v, reinterpret_cast<const unsigned char *>(text.c_str()),
                                        parse_length(text), nullptr, 0, mbedtls_ctr_drbg_random, &rng.drbg);
    // Wiped before rc is looked at, so that the key text is cleared on the failure path too.
    mbedtls_platform_zeroize(text.data(), text.size());
    if (rc != 0) return false;
    return mbedtls_pk_check_pair(&crt.pk, &key.v, mbedtls_ctr_drbg_random, &rng.drbg) == 0;
}

std::string b64url(const unsigned char *p, size_t n) {
    // Room for four characters per started group of three bytes, plus a NUL: 20 bytes give 4 * 7 +
    // 1 = 29. The resize then cuts the string to the length the encoder returns.
    std::string out(4 * ((n + 2) / 3) + 1, '\0');
    out.resize(acme_b64url(p, n, out.data()));
    return out;
}

long long x509_seconds(const mbedtls_x509_time &t) {
    return utc_seconds(t.year, t.mon, t.day, t.hour, t.min, t.sec);
}

}  // namespace

long long utc_seconds(int year, int mon, int day, int hour, int min, int sec) {
    // Days from 1970-01-01 of a proleptic Gregorian date (H. Hinnant's algorithm).
    long long y = year - (mon <= 2);
    // Years are counted from March, which puts the leap day last, and grouped into eras of 400
    // years. The 399 makes the division round down for negative years. For 1970-01-01, y is 1969,
    // era 4 and yoe 369.
    long long era = (y >= 0 ? y : y - 399) / 400;
    long long yoe = y - era * 400;
    // Day of the March-based year, from 0. For 1 January: (153 * 10 + 2) / 5 + 1 - 1 = 306. That
    // makes doe 135080, and 4 * 146097 + 135080 - 719468 = 0, the epoch.
    long long doy = (153 * (mon + (mon > 2 ? -3 : 9)) + 2) / 5 + day - 1;
    long long doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    long long days = era * 146097 + doe - 719468;
    return days * 86400 + hour * 3600 + min * 60 + sec;
}

std::string utc_text(long long t) {
    // Rounds down before 1970 as well, so that rest stays within 0 to 86399: t = -1 gives day -1
    // and rest 86399, printed as 1969-12-31 23:59:59.
    long long days = t >= 0 ? t / 86400 : -((-t + 86399) / 86400);
    long long rest = t - days * 86400;
    long long z = days + 719468;
    long long era = (z >= 0 ? z : z - 146096) / 146097;
    long long doe = z - era * 146097;
    // The steps of utc_seconds() in reverse. The corrections take out the leap days before
    // dividing: doe 135080 gives (135080 - 92 + 3 - 0) / 365 = 369.
    long long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    long long y = yoe + era * 400;
    long long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    // Month counted from March as 0, so 10 and 11 are January and February of the next calendar
    // year, which is why y is raised below. doy 306 gives mp 10: month 1, day 1.
    long long mp = (5 * doy + 2) / 153;
    long long d = doy - (153 * mp + 2) / 5 + 1;
    long long m = mp < 10 ? mp + 3 : mp - 9;
    if (m <= 2) y++;
    char out[96];
    snprintf(out, sizeof out, "%04lld-%02lld-%02lld %02lld:%02lld:%02lld UTC", y, m, d, rest / 3600, rest / 60 % 60,
             rest % 60);
    return out;
}

bool parse_rfc3339(const std::string &s, long long *out) {
    int Y, M, D, h, m, sec;
    char T;
    int used = 0;
    // %n is not counted among the seven conversions. Requiring 19 characters refuses short forms
    // such as "2025-1-2T04:00:00Z", which sscanf alone would take.
    if (sscanf(s.c_str(), "%4d-%2d-%2d%c%2d:%2d:%2d%n", &Y, &M, &D, &T, &h, &m, &sec, &used) != 7 || used != 19)
        return false;
    if (T != 'T' && T != 't' && T != ' ') return false;
    // Second 60 is let through for leap seconds; utc_seconds() simply adds it, so 23:59:60 equals
    // 00:00:00 of the next day.
    if (M < 1 || M > 12 || D < 1 || D > 31 || h > 23 || m > 59 || sec > 60) return false;
    size_t i = 19;
    if (i < s.size() && s[i] == '.') {
        // Fraction digits are skipped, not rounded: the result has whole seconds.
        i++;
        while (i < s.size() && s[i] >= '0' && s[i] <= '9') i++;
    }
    long long offset = 0;
    if (i < s.size() && (s[i] == 'Z' || s[i] == 'z')) {
        i++;
    } else if (i + 6 == s.size() && (s[i] == '+' || s[i] == '-') && s[i + 3] == ':') {
        // The zone is a sign, two digits, a colon and two digits, six characters in all. "+02:00"
        // gives 7200, which is subtracted at the end, so 06:00:00+02:00 is 04:00:00 UTC.
        int oh = atoi(s.substr(i + 1, 2).c_str()), om = atoi(s.substr(i + 4, 2).c_str());
        offset = (oh * 3600 + om * 60) * (s[i] == '+' ? 1 : -1);
        i += 6;
    } else {
        return false;
    }
    if (i != s.size()) return false;
    *out = utc_seconds(Y, M, D, h, m, sec) - offset;
    return true;
}

StoredCert read_stored_cert(const std::string &path, const std::string &key_path) {
    StoredCert out;
    std::string text, why;
    const platform::ReadResult read = platform::read_file(path, &text, &why);
    // Only a file that cannot be opened counts as absent. Other read failures leave present set
    // and end in problem, with Mbed TLS's file error code standing in for a parse result.
    if (read == platform::ReadResult::cannot_open) return out;
    out.present = true;
    CrtOwner crt;
    int rc = read == platform::ReadResult::ok
                 ? mbedtls_x509_crt_parse(&crt.v, reinterpret_cast<const unsigned char *>(text.c_str()),
                                          parse_length(text))
                 : MBEDTLS_ERR_PK_FILE_IO_ERROR;
    // A positive rc (some later certificates unreadable) is no problem as long as the first one
    // was read. On this return the names, times and key_matches keep their defaults.
    if (rc < 0 || crt.v.raw.len == 0) {
        char text[128];
        snprintf(text, sizeof text, "%s holds no readable certificate (Mbed TLS -0x%04x)", path.c_str(),
                 (unsigned)-rc);
        out.problem = text;
        return out;
    }
    const mbedtls_x509_crt &leaf = crt.v;  // the end-entity certificate comes first
    // The list's first node is part of the certificate structure itself, so a certificate without
    // alternative names shows as a null buf.p, not as a null pointer.
    for (const mbedtls_x509_sequence *s = &leaf.subject_alt_names; s && s->buf.p; s = s->next) {
        std::string name(reinterpret_cast<const char *>(s->buf.p), s->buf.len);
        // An address in the canonical text the names are asked for in.
        if (s->buf.tag == (MBEDTLS_ASN1_CONTEXT_SPECIFIC | MBEDTLS_X509_SAN_IP_ADDRESS)) {
            // The entry holds raw address bytes, not text. When no text can be made of them the
            // entry is dropped.
            name = ip::address_text(name);
            if (!name.empty()) out.names.push_back(name);
            continue;
        }
        if (s->buf.tag != (MBEDTLS_ASN1_CONTEXT_SPECIFIC | MBEDTLS_X509_SAN_DNS_NAME)) continue;
        for (char &c : name)
            if (c >= 'A' && c <= 'Z') c = (char)(c - 'A' + 'a');
        out.names.push_back(name);
    }
    std::sort(out.names.begin(), out.names.end());
    out.not_before = x509_seconds(leaf.valid_from);
    out.not_after = x509_seconds(leaf.valid_to);
    const mbedtls_x509_buf &aki = leaf.authority_key_id.keyIdentifier;
    // Both parts are required; without either one ari_id stays empty rather than holding half an
    // identifier.
    if (aki.p && aki.len && leaf.serial.p && leaf.serial.len)
        out.ari_id = b64url(aki.p, aki.len) + "." + b64url(leaf.serial.p, leaf.serial.len);
    out.key_matches = key_matches(leaf, key_path);
    return out;
}

}  // namespace cli
