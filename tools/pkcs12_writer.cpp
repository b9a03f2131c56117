// SPDX-License-Identifier: Apache-2.0
#include "pkcs12_writer.h"

#include <mbedtls/asn1write.h>
#include <mbedtls/cipher.h>
#include <mbedtls/ecp.h>
#include <mbedtls/ctr_drbg.h>
#include <mbedtls/entropy.h>
#include <mbedtls/md.h>
#include <mbedtls/oid.h>
#include <mbedtls/pk.h>
#include <mbedtls/pkcs5.h>
#include <mbedtls/platform_util.h>
#include <mbedtls/x509_crt.h>

#include <cstdint>
#include <cstdlib>
#include <initializer_list>
#include <new>

namespace pkcs12 {

namespace {

using Bytes = std::vector<unsigned char>;

// A byte vector that held key material or a password, wiped before it goes.
struct Secret {
    Bytes v;
    Secret() = default;
    explicit Secret(size_t n) : v(n) {}
    // Copying is deleted so that the bytes keep one owner, whose destructor wipes them.
    Secret(const Secret &) = delete;
    Secret &operator=(const Secret &) = delete;
    ~Secret() {
        if (!v.empty()) mbedtls_platform_zeroize(v.data(), v.size());
    }
};

// Ties an Mbed TLS context to its init and free functions. Init runs in the constructor, so a
// Failure thrown at any later step still frees a context that is in a valid state.
template <typename T, void (*Init)(T *), void (*Free)(T *)>
struct Owner {
    T v;
    Owner() { Init(&v); }
    // A copied context would share the original's inner allocations, and both destructors would
    // free them.
    Owner(const Owner &) = delete;
    Owner &operator=(const Owner &) = delete;
    ~Owner() { Free(&v); }
    T *get() { return &v; }
};
using Pk = Owner<mbedtls_pk_context, mbedtls_pk_init, mbedtls_pk_free>;
using Crt = Owner<mbedtls_x509_crt, mbedtls_x509_crt_init, mbedtls_x509_crt_free>;
using Cipher = Owner<mbedtls_cipher_context_t, mbedtls_cipher_init, mbedtls_cipher_free>;
using Md = Owner<mbedtls_md_context_t, mbedtls_md_init, mbedtls_md_free>;

// Once seeded, drbg keeps a pointer to the entropy member. That is why the struct cannot be copied
// and why the destructor frees drbg before entropy.
struct Rng {
    mbedtls_entropy_context entropy;
    mbedtls_ctr_drbg_context drbg;
    Rng() {
        mbedtls_entropy_init(&entropy);
        mbedtls_ctr_drbg_init(&drbg);
    }
    Rng(const Rng &) = delete;
    Rng &operator=(const Rng &) = delete;
    ~Rng() {
        mbedtls_ctr_drbg_free(&drbg);
        mbedtls_entropy_free(&entropy);
    }
    // Has to succeed before fill() or any Mbed TLS call that is handed drbg. The personalization
    // string is passed without its terminating NUL, hence the minus one.
    bool seed() {
        static const char kPers[] = "lumivane-pkcs12";
        return mbedtls_ctr_drbg_seed(&drbg, mbedtls_entropy_func, &entropy,
                                     reinterpret_cast<const unsigned char *>(kPers), sizeof kPers - 1) == 0;
    }
    // Mbed TLS limits the size of one request (1024 bytes by default) and fails beyond it. The
    // salts and IVs drawn here take 16 bytes each.
    bool fill(unsigned char *p, size_t n) { return mbedtls_ctr_drbg_random(&drbg, p, n) == 0; }
};

// Raised inside the builders and turned into the error text at the boundary;
// std::bad_alloc is caught there too.
struct Failure {
    // Only the pointer is kept, so it must refer to a string literal or other static text that
    // outlives the throw.
    const char *what;
};

// --- DER, written with Mbed TLS's ASN.1 writer -----------------------------

constexpr unsigned char kSeq = MBEDTLS_ASN1_SEQUENCE | MBEDTLS_ASN1_CONSTRUCTED;
constexpr unsigned char kSet = MBEDTLS_ASN1_SET | MBEDTLS_ASN1_CONSTRUCTED;
// Evaluates to 0xA0. An explicit tag wraps a complete inner element, so the constructed bit is
// set.
constexpr unsigned char kExplicit0 = MBEDTLS_ASN1_CONTEXT_SPECIFIC | MBEDTLS_ASN1_CONSTRUCTED | 0;
// Evaluates to 0x80. The implicit tag replaces that of a primitive OCTET STRING, so the
// constructed bit stays clear.
constexpr unsigned char kImplicit0 = MBEDTLS_ASN1_CONTEXT_SPECIFIC | 0;

// The writer works backwards from the end of a buffer: run one write call on a
// scratch buffer and keep what it wrote.
template <typename Write>
Bytes written(size_t room, Write write) {
    // room has to cover the whole encoding; when it does not, the writer returns a negative code
    // and Failure is thrown.
    Bytes buf(room);
    unsigned char *p = buf.data() + buf.size();
    // The call moves p down to the first byte it wrote, so the result runs from p to the end of
    // the buffer.
    int n = write(&p, buf.data());
    if (n < 0) throw Failure{"DER encoding failed"};
    return Bytes(p, buf.data() + buf.size());
}

// Takes pointers so that the parts are not copied into the list. They must be named variables that
// live through the call, which is why callers store each piece first.
Bytes cat(std::initializer_list<const Bytes *> parts) {
    Bytes out;
    for (const Bytes *b : parts) out.insert(out.end(), b->begin(), b->end());
    return out;
}

// Only the header goes through the scratch buffer, so 16 bytes suffice whatever the content size.
// A SEQUENCE with 300 bytes of content gets the header 30 82 01 2C, and the content is appended
// after it.
Bytes tlv(unsigned char tag, const Bytes &content) {
    Bytes head = written(16, [&](unsigned char **p, unsigned char *start) {
        // Length before tag, because the writer works backwards and the tag has to end up in
        // front.
        int a = mbedtls_asn1_write_len(p, start, content.size());
        if (a < 0) return a;
        int b = mbedtls_asn1_write_tag(p, start, tag);
        return b < 0 ? b : a + b;
    });
    head.insert(head.end(), content.begin(), content.end());
    return head;
}

Bytes seq(std::initializer_list<const Bytes *> parts) { return tlv(kSeq, cat(parts)); }

Bytes oid(const char *dotted) {
    mbedtls_asn1_buf o{};
    if (mbedtls_oid_from_numeric_string(&o, dotted, std::char_traits<char>::length(dotted)) != 0)
        throw Failure{"DER encoding failed"};
    Bytes content(o.p, o.p + o.len);
    // The conversion allocated o.p, and content holds its own copy by now.
    free(o.p);
    return tlv(MBEDTLS_ASN1_OID, content);
}

Bytes integer(int v) {
    return written(16, [&](unsigned char **p, unsigned char *start) { return mbedtls_asn1_write_int(p, start, v); });
}

Bytes null() {
    return written(4, [](unsigned char **p, unsigned char *start) { return mbedtls_asn1_write_null(p, start); });
}

Bytes octets(const unsigned char *data, size_t len) { return tlv(MBEDTLS_ASN1_OCTET_STRING, Bytes(data, data + len)); }
Bytes octets(const Bytes &data) { return tlv(MBEDTLS_ASN1_OCTET_STRING, data); }

// An AlgorithmIdentifier whose parameters are NULL.
Bytes algorithm(const char *dotted) {
    Bytes o = oid(dotted), n = null();
    return seq({&o, &n});
}

// --- Names of things -------------------------------------------------------

const char kOidData[] = "1.2.840.113549.1.7.1";
const char kOidEncryptedData[] = "1.2.840.113549.1.7.6";
const char kOidPbes2[] = "1.2.840.113549.1.5.13";
const char kOidPbkdf2[] = "1.2.840.113549.1.5.12";
const char kOidHmacSha256[] = "1.2.840.113549.2.9";
const char kOidAes256Cbc[] = "2.16.840.1.101.3.4.1.42";
const char kOidSha256[] = "2.16.840.1.101.3.4.2.1";
const char kOidShroudedKeyBag[] = "1.2.840.113549.1.12.10.1.2";
const char kOidCertBag[] = "1.2.840.113549.1.12.10.1.3";
const char kOidX509Certificate[] = "1.2.840.113549.1.9.22.1";
const char kOidFriendlyName[] = "1.2.840.113549.1.9.20";
const char kOidLocalKeyId[] = "1.2.840.113549.1.9.21";
const char kOidEcPublicKey[] = "1.2.840.10045.2.1";
const char kOidRsaEncryption[] = "1.2.840.113549.1.1.1";

constexpr size_t kSaltLen = 16;
constexpr size_t kAesKeyLen = 32;
constexpr size_t kAesBlock = 16;

// --- Text ------------------------------------------------------------------

// UTF-8 to UTF-16 big-endian (surrogate pairs beyond the BMP, as Windows and
// OpenSSL encode passwords); false for malformed UTF-8.
bool utf16be(std::string_view s, Bytes *out) {
    auto put = [out](uint32_t u) {
        out->push_back((unsigned char)(u >> 8));
        out->push_back((unsigned char)u);
    };
    // The header has no increment: i advances by n at the end of the body, once the whole sequence
    // has been checked.
    for (size_t i = 0; i < s.size();) {
        unsigned char c = (unsigned char)s[i];
        uint32_t cp;
        size_t n;
        if (c < 0x80) cp = c, n = 1;
        else if ((c & 0xE0) == 0xC0) cp = c & 0x1F, n = 2;
        else if ((c & 0xF0) == 0xE0) cp = c & 0x0F, n = 3;
        else if ((c & 0xF8) == 0xF0) cp = c & 0x07, n = 4;
        else return false;
        // A lead byte near the end may announce more bytes than remain; without this test the loop
        // below would read past the view.
        if (i + n > s.size()) return false;
        for (size_t k = 1; k < n; k++) {
            unsigned char d = (unsigned char)s[i + k];
            if ((d & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (d & 0x3F);
        }
        // Indexed by sequence length, this gives the smallest code point that needs that many
        // bytes. C0 80 decodes to 0 in two bytes, which is below 0x80, so the overlong form is
        // refused. Encoded surrogates and values above 0x10FFFF are refused too.
        static const uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
        if (cp < kMin[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
        if (cp >= 0x10000) {
            // For U+1F600 the remainder is 0xF600. Its upper ten bits, 0x3D, give D83D and its
            // lower ten, 0x200, give DE00.
            cp -= 0x10000;
            put(0xD800 | (cp >> 10));
            put(0xDC00 | (cp & 0x3FF));
        } else {
            put(cp);
        }
        i += n;
    }
    return true;
}

// --- Key derivation and encryption -----------------------------------------

// The PKCS#12 key derivation with SHA-256 (RFC 7292 appendix B.2). Mbed TLS
// has one, but it refuses passwords longer than 31 characters.
void pkcs12_kdf(const Bytes &bmp_password, const unsigned char *salt, size_t salt_len, unsigned char id,
                int iterations, unsigned char *out, size_t out_len) {
    const mbedtls_md_info_t *md = mbedtls_md_info_from_type(MBEDTLS_MD_SHA256);
    // v is SHA-256's input block size and u its output size, both in bytes.
    constexpr size_t v = 64, u = 32;
    auto stretch = [](const unsigned char *src, size_t n) {
        // Rounds up to whole blocks and fills them by repeating the source: 16 salt bytes become
        // 64 and a 70-byte password becomes 128. Empty input stays empty, which also avoids the
        // modulo by zero.
        Bytes r(n == 0 ? 0 : v * ((n + v - 1) / v));
        for (size_t i = 0; i < r.size(); i++) r[i] = src[i % n];
        return r;
    };
    Bytes s = stretch(salt, salt_len);
    Secret i_block;
    i_block.v = s;
    Secret p;
    p.v = stretch(bmp_password.data(), bmp_password.size());
    // The hash input is the stretched salt followed by the stretched password. Both are multiples
    // of v, so the update at the end of the loop can walk the block in steps of v.
    i_block.v.insert(i_block.v.end(), p.v.begin(), p.v.end());
    // One block filled with the purpose byte, so the same password and salt give unrelated output
    // for another id.
    const Bytes d(v, id);
    Md ctx;
    if (mbedtls_md_setup(ctx.get(), md, 0) != 0) throw Failure{"SHA-256 unavailable"};
    Secret a(u);
    for (size_t done = 0; done < out_len;) {
        if (mbedtls_md_starts(ctx.get()) || mbedtls_md_update(ctx.get(), d.data(), d.size()) ||
            mbedtls_md_update(ctx.get(), i_block.v.data(), i_block.v.size()) ||
            mbedtls_md_finish(ctx.get(), a.v.data()))
            throw Failure{"SHA-256 failed"};
        // Starts at 1 because the hash over d and i_block above already counts as the first
        // iteration.
        for (int r = 1; r < iterations; r++)
            if (mbedtls_md(md, a.v.data(), u, a.v.data())) throw Failure{"SHA-256 failed"};
        // The last round may need only part of a digest. The MAC key is 32 bytes, so one round
        // fills it and the loop leaves before i_block is changed.
        size_t take = out_len - done < u ? out_len - done : u;
        for (size_t k = 0; k < take; k++) out[done + k] = a.v[k];
        done += take;
        if (done >= out_len) break;
        // I_j = (I_j + B + 1) mod 2^(8v), B being A repeated to v bytes.
        for (size_t j = 0; j < i_block.v.size(); j += v) {
            // Starting the carry at 1 supplies the "+ 1". Bytes are added from the last to the
            // first: FF + FF + 1 is 1FF, which stores FF and carries 1. The carry left after the
            // first byte is dropped, which gives the modulus.
            unsigned carry = 1;
            for (size_t k = v; k-- > 0;) {
                carry += i_block.v[j + k] + a.v[k % u];
                i_block.v[j + k] = (unsigned char)carry;
                carry >>= 8;
            }
        }
    }
}

// The two halves travel together: algorithm holds the salt, iteration count and IV without which
// data cannot be decrypted.
struct Encrypted {
    Bytes algorithm;  // the PBES2 AlgorithmIdentifier
    Bytes data;
};

// PBES2: AES-256-CBC (PKCS#7 padding) under PBKDF2-HMAC-SHA-256 of the UTF-8 password.
Encrypted pbes2_encrypt(std::string_view password, const Bytes &plain, Rng &rng) {
    // Drawn anew on each call, so the certificates and the key are encrypted under different
    // derived keys although the password is the same.
    unsigned char salt[kSaltLen], iv[kAesBlock];
    if (!rng.fill(salt, sizeof salt) || !rng.fill(iv, sizeof iv)) throw Failure{"random generator failed"};
    Secret key(kAesKeyLen);
    if (mbedtls_pkcs5_pbkdf2_hmac_ext(MBEDTLS_MD_SHA256, reinterpret_cast<const unsigned char *>(password.data()),
                                      password.size(), salt, sizeof salt, kIterations, kAesKeyLen,
                                      key.v.data()) != 0)
        throw Failure{"PBKDF2 failed"};
    Cipher c;
    Encrypted e;
    // The padding adds 1 to 16 bytes, so this is the upper bound: 100 bytes become 112, and 96
    // also become 112. The vector is cut to the real length n afterwards.
    e.data.resize(plain.size() + kAesBlock);
    size_t n = 0;
    if (mbedtls_cipher_setup(c.get(), mbedtls_cipher_info_from_type(MBEDTLS_CIPHER_AES_256_CBC)) != 0 ||
        mbedtls_cipher_setkey(c.get(), key.v.data(), (int)(kAesKeyLen * 8), MBEDTLS_ENCRYPT) != 0 ||
        mbedtls_cipher_set_padding_mode(c.get(), MBEDTLS_PADDING_PKCS7) != 0 ||
        mbedtls_cipher_crypt(c.get(), iv, sizeof iv, plain.data(), plain.size(), e.data.data(), &n) != 0)
        throw Failure{"AES-256-CBC encryption failed"};
    e.data.resize(n);

    // The PRF has to be named. PBKDF2 parameters without one mean HMAC-SHA-1, and a reader would
    // then derive a different key.
    Bytes prf = algorithm(kOidHmacSha256);
    Bytes salt_der = octets(salt, sizeof salt), iter = integer(kIterations);
    Bytes kdf_params = seq({&salt_der, &iter, &prf});
    Bytes kdf_oid = oid(kOidPbkdf2);
    Bytes kdf = seq({&kdf_oid, &kdf_params});
    // The IV is stored as the cipher's parameter, not in front of the ciphertext.
    Bytes aes_oid = oid(kOidAes256Cbc), iv_der = octets(iv, sizeof iv);
    Bytes scheme = seq({&aes_oid, &iv_der});
    Bytes params = seq({&kdf, &scheme});
    Bytes pbes2 = oid(kOidPbes2);
    e.algorithm = seq({&pbes2, &params});
    return e;
}

// --- Contents --------------------------------------------------------------

// The bag attributes: localKeyId pairs the leaf with its key; friendlyName is
// what the certificate store shows.
Bytes bag_attributes(const Bytes &key_id, std::string_view friendly_name) {
    // An attribute's values form a SET even when there is a single one, so the octet string is
    // wrapped once more.
    Bytes id_oid = oid(kOidLocalKeyId), id_val = tlv(kSet, octets(key_id));
    Bytes attrs = seq({&id_oid, &id_val});
    // An empty name leaves the attribute out altogether instead of storing an empty string.
    if (!friendly_name.empty()) {
        Bytes name;
        if (!utf16be(friendly_name, &name)) throw Failure{"friendly name is not valid UTF-8"};
        Bytes fn_oid = oid(kOidFriendlyName), fn_val = tlv(kSet, tlv(MBEDTLS_ASN1_BMP_STRING, name));
        Bytes fn = seq({&fn_oid, &fn_val});
        attrs = cat({&fn, &attrs});
    }
    return tlv(kSet, attrs);
}

// Null attributes omit the optional field, as for the chain certificates after the leaf.
Bytes safe_bag(const char *type, const Bytes &value, const Bytes *attributes) {
    Bytes t = oid(type), v = tlv(kExplicit0, value);
    return attributes ? seq({&t, &v, attributes}) : seq({&t, &v});
}

// PrivateKeyInfo (PKCS#8) around the key Mbed TLS writes as SEC1 or PKCS#1.
void private_key_info(mbedtls_pk_context *pk, Secret *out) {
    Secret der(8192);
    int n = mbedtls_pk_write_key_der(pk, der.v.data(), der.v.size());
    if (n <= 0) throw Failure{"cannot encode the private key"};
    Secret inner;
    // Mbed TLS writes the DER at the end of the buffer and returns its length, so the encoding is
    // the last n bytes.
    inner.v.assign(der.v.end() - n, der.v.end());
    Bytes alg;
    mbedtls_pk_type_t type = mbedtls_pk_get_type(pk);
    // The parameters differ by key type: an EC key names its curve there, an RSA key has NULL.
    if (type == MBEDTLS_PK_ECKEY) {
        const char *curve = nullptr;
        size_t curve_len = 0;
        if (mbedtls_oid_get_oid_by_ec_grp(mbedtls_ecp_keypair_get_group_id(mbedtls_pk_ec(*pk)), &curve, &curve_len) != 0)
            throw Failure{"the private key's curve has no name"};
        Bytes ec = oid(kOidEcPublicKey);
        // curve points at the already encoded OID content in Mbed TLS's static table. It therefore
        // needs only a tag and length, not oid(), and nothing is freed.
        Bytes c = tlv(MBEDTLS_ASN1_OID, Bytes(curve, curve + curve_len));
        alg = seq({&ec, &c});
    } else if (type == MBEDTLS_PK_RSA) {
        alg = algorithm(kOidRsaEncryption);
    } else {
        throw Failure{"the private key is neither EC nor RSA"};
    }
    Bytes version = integer(0);
    Secret wrapped;
    wrapped.v = octets(inner.v);
    out->v = seq({&version, &alg, &wrapped.v});
}

// ContentInfo of type data holding der.
Bytes data_content(const Bytes &der) {
    // The OCTET STRING inside the explicit tag makes der opaque to the outer structure. mac_data
    // authenticates the bytes of der without that wrapping.
    Bytes t = oid(kOidData), v = tlv(kExplicit0, octets(der));
    return seq({&t, &v});
}

// ContentInfo of type encryptedData holding der under PBES2.
Bytes encrypted_content(const Bytes &der, std::string_view password, Rng &rng) {
    Encrypted e = pbes2_encrypt(password, der, rng);
    // The implicit tag stands in for the OCTET STRING tag, so e.data is wrapped directly; going
    // through octets() first would add a layer that readers do not expect.
    Bytes version = integer(0), type = oid(kOidData), body = tlv(kImplicit0, e.data);
    Bytes info = seq({&type, &e.algorithm, &body});
    Bytes enc = seq({&version, &info});
    Bytes t = oid(kOidEncryptedData), v = tlv(kExplicit0, enc);
    return seq({&t, &v});
}

// The password takes a different form here: encryption uses its UTF-8 bytes, while the MAC key
// comes from UTF-16. A password that is not valid UTF-8 is therefore rejected only at this step,
// after the encryption is done.
Bytes mac_data(const Bytes &auth_safe, std::string_view password, Rng &rng) {
    Secret bmp;
    if (!utf16be(password, &bmp.v)) throw Failure{"password is not valid UTF-8"};
    // The two-byte terminator is part of the KDF input. "ab" becomes 00 61 00 62 00 00, and
    // leaving the zeros out would give a MAC that other readers fail to verify.
    bmp.v.push_back(0);
    bmp.v.push_back(0);
    unsigned char salt[kSaltLen];
    if (!rng.fill(salt, sizeof salt)) throw Failure{"random generator failed"};
    Secret key(32);
    pkcs12_kdf(bmp.v, salt, sizeof salt, 3 /* MAC key */, kIterations, key.v.data(), key.v.size());
    unsigned char mac[32];
    if (mbedtls_md_hmac(mbedtls_md_info_from_type(MBEDTLS_MD_SHA256), key.v.data(), key.v.size(), auth_safe.data(),
                        auth_safe.size(), mac) != 0)
        throw Failure{"HMAC-SHA-256 failed"};
    Bytes alg = algorithm(kOidSha256), digest = octets(mac, sizeof mac);
    Bytes digest_info = seq({&alg, &digest});
    // Salt and iteration count are stored beside the digest so a reader can derive the same MAC
    // key from the password.
    Bytes salt_der = octets(salt, sizeof salt), iter = integer(kIterations);
    return seq({&digest_info, &salt_der, &iter});
}

// mbedtls wants PEM with its terminating NUL counted.
std::string terminated(std::string_view s) { return std::string(s) + '\0'; }

// Parses and matches the inputs, builds the certificate and key bags, encrypts both, and puts the
// MAC over the result. Any failing step throws, so no partial file is returned.
Bytes assemble(std::string_view chain_pem, std::string_view key_pem, std::string_view password,
               std::string_view friendly_name) {
    Rng rng;
    // Comes first because key parsing, the pair check, the salts and the IVs all draw on this
    // generator.
    if (!rng.seed()) throw Failure{"random generator seed failed"};

    Crt chain;
    std::string chain_text = terminated(chain_pem);
    // A positive result means that some certificates could not be parsed. Comparing with zero
    // rejects such a chain too, instead of writing it with gaps.
    if (mbedtls_x509_crt_parse(chain.get(), reinterpret_cast<const unsigned char *>(chain_text.data()),
                               chain_text.size()) != 0 ||
        chain.get()->raw.len == 0)
        throw Failure{"the certificate chain is not valid PEM"};

    Pk pk;
    // Terminated by hand instead of through terminated(), so that the key text sits in a Secret
    // and is wiped.
    Secret key_text;
    key_text.v.assign(key_pem.begin(), key_pem.end());
    key_text.v.push_back(0);
    if (mbedtls_pk_parse_key(pk.get(), key_text.v.data(), key_text.v.size(), nullptr, 0, mbedtls_ctr_drbg_random,
                             &rng.drbg) != 0)
        throw Failure{"the private key is not a valid unencrypted PEM key"};
    // Also enforces the order of the chain: everything below treats the first certificate as the
    // leaf, so a chain that starts with an intermediate fails here.
    if (mbedtls_pk_check_pair(&chain.get()->pk, pk.get(), mbedtls_ctr_drbg_random, &rng.drbg) != 0)
        throw Failure{"the private key does not belong to the first certificate"};

    // localKeyId: the SHA-256 of the leaf, as stable as the certificate itself.
    const mbedtls_x509_crt *leaf = chain.get();
    Bytes key_id(32);
    if (mbedtls_md(mbedtls_md_info_from_type(MBEDTLS_MD_SHA256), leaf->raw.p, leaf->raw.len, key_id.data()) != 0)
        throw Failure{"SHA-256 failed"};
    // The same attributes go on the leaf's bag and the key's bag; the equal localKeyId is what
    // lets an importer join them.
    Bytes attrs = bag_attributes(key_id, friendly_name);

    Bytes cert_bags;
    // Follows Mbed TLS's linked list, so the bags keep the order of the PEM text.
    for (const mbedtls_x509_crt *c = leaf; c && c->raw.len > 0; c = c->next) {
        Bytes type = oid(kOidX509Certificate), value = tlv(kExplicit0, octets(c->raw.p, c->raw.len));
        Bytes bag = safe_bag(kOidCertBag, seq({&type, &value}), c == leaf ? &attrs : nullptr);
        cert_bags.insert(cert_bags.end(), bag.begin(), bag.end());
    }

    Secret pkcs8;
    private_key_info(pk.get(), &pkcs8);
    // The key is encrypted within its own bag, so that bag goes into a plain data content below.
    // Certificate bags have no encryption of their own and are encrypted as a whole.
    Encrypted shrouded = pbes2_encrypt(password, pkcs8.v, rng);
    Bytes enc_key = octets(shrouded.data);
    Bytes key_bag = safe_bag(kOidShroudedKeyBag, seq({&shrouded.algorithm, &enc_key}), &attrs);

    Bytes certs = encrypted_content(tlv(kSeq, cert_bags), password, rng);
    Bytes keys = data_content(tlv(kSeq, key_bag));
    Bytes auth_safe = seq({&certs, &keys});

    // The content and the MAC must be made from the same auth_safe bytes. Encoding it a second
    // time would draw new salts and IVs, and the MAC would no longer match.
    Bytes version = integer(3), content = data_content(auth_safe), mac = mac_data(auth_safe, password, rng);
    return seq({&version, &content, &mac});
}

}  // namespace

// No Failure or bad_alloc leaves this function: they become -1 and a text in *error, which may be
// null. *out is assigned only after assemble has returned, so it keeps its old value when assembly
// fails.
int build(std::string_view chain_pem, std::string_view key_pem, std::string_view password,
          std::string_view friendly_name, std::vector<unsigned char> *out, std::string *error) {
    try {
        *out = assemble(chain_pem, key_pem, password, friendly_name);
        return 0;
    } catch (const Failure &f) {
        if (error) *error = f.what;
    } catch (const std::bad_alloc &) {
        if (error) *error = "out of memory";
    }
    return -1;
}

}  // namespace pkcs12
