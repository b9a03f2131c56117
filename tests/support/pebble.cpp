#include "support/pebble.h"
#include "support/mbedtls_owners.h"

#include <mbedtls/ctr_drbg.h>
#include <mbedtls/entropy.h>
#include <mbedtls/pk.h>
#include <mbedtls/x509_crt.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <vector>

namespace testsupport {

namespace {


std::string utc_stamp(time_t t) {
    struct tm tm;
    gmtime_r(&t, &tm);
    char buf[32];
    strftime(buf, sizeof buf, "%Y%m%d%H%M%S", &tm);
    return buf;
}

bool write_text(const std::string &path, const std::string &text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    return static_cast<bool>(out);
}

// A self-signed P-256 server certificate for localhost and 127.0.0.1.
bool make_tls_identity(const std::string &cert_path, const std::string &key_path, std::string *problem) {
    RngOwner rng;
    const char pers[] = "pebble-fixture";
    if (mbedtls_ctr_drbg_seed(&rng.drbg, mbedtls_entropy_func, &rng.entropy,
                              reinterpret_cast<const unsigned char *>(pers), sizeof pers - 1) != 0) {
        *problem = "drbg seed failed";
        return false;
    }
    PkOwner key;
    if (mbedtls_pk_setup(&key.v, mbedtls_pk_info_from_type(MBEDTLS_PK_ECKEY)) != 0 ||
        mbedtls_ecp_gen_key(MBEDTLS_ECP_DP_SECP256R1, mbedtls_pk_ec(key.v), mbedtls_ctr_drbg_random, &rng.drbg) != 0) {
        *problem = "key generation failed";
        return false;
    }

    CrtWriterOwner w;
    mbedtls_x509write_crt_set_version(&w.v, MBEDTLS_X509_CRT_VERSION_3);
    mbedtls_x509write_crt_set_md_alg(&w.v, MBEDTLS_MD_SHA256);
    mbedtls_x509write_crt_set_subject_key(&w.v, &key.v);
    mbedtls_x509write_crt_set_issuer_key(&w.v, &key.v);
    unsigned char serial[8];
    mbedtls_ctr_drbg_random(&rng.drbg, serial, sizeof serial);
    serial[0] &= 0x7f;
    serial[0] |= 0x01;
    time_t now = time(nullptr);
    std::string not_before = utc_stamp(now - 86400), not_after = utc_stamp(now + 365L * 86400);

    unsigned char loopback[4] = {127, 0, 0, 1};
    const char localhost[] = "localhost";
    mbedtls_x509_san_list ip{}, dns{};
    dns.node.type = MBEDTLS_X509_SAN_DNS_NAME;
    dns.node.san.unstructured_name.p = reinterpret_cast<unsigned char *>(const_cast<char *>(localhost));
    dns.node.san.unstructured_name.len = sizeof localhost - 1;
    dns.next = &ip;
    ip.node.type = MBEDTLS_X509_SAN_IP_ADDRESS;
    ip.node.san.unstructured_name.p = loopback;
    ip.node.san.unstructured_name.len = sizeof loopback;
    ip.next = nullptr;

    if (mbedtls_x509write_crt_set_serial_raw(&w.v, serial, sizeof serial) != 0 ||
        mbedtls_x509write_crt_set_subject_name(&w.v, "CN=localhost") != 0 ||
        mbedtls_x509write_crt_set_issuer_name(&w.v, "CN=localhost") != 0 ||
        mbedtls_x509write_crt_set_validity(&w.v, not_before.c_str(), not_after.c_str()) != 0 ||
        mbedtls_x509write_crt_set_basic_constraints(&w.v, 0, -1) != 0 ||
        mbedtls_x509write_crt_set_subject_alternative_name(&w.v, &dns) != 0) {
        *problem = "certificate fields rejected";
        return false;
    }
    std::vector<unsigned char> pem(8192);
    if (mbedtls_x509write_crt_pem(&w.v, pem.data(), pem.size(), mbedtls_ctr_drbg_random, &rng.drbg) != 0) {
        *problem = "certificate PEM write failed";
        return false;
    }
    std::string cert_text(reinterpret_cast<const char *>(pem.data()));
    std::fill(pem.begin(), pem.end(), 0);
    if (mbedtls_pk_write_key_pem(&key.v, pem.data(), pem.size()) != 0) {
        *problem = "key PEM write failed";
        return false;
    }
    std::string key_text(reinterpret_cast<const char *>(pem.data()));
    if (!write_text(cert_path, cert_text) || !write_text(key_path, key_text)) {
        *problem = "cannot write the TLS identity";
        return false;
    }
    return true;
}

}  // namespace

Pebble::Pebble(PebbleOptions options) : options_(std::move(options)) {
    // Both ports were free a moment ago; a rare clash with another test
    // shows up as pebble exiting, so try again with new ports.
    for (int attempt = 0; attempt < 3 && !ok_; attempt++) ok_ = start();
}

Pebble::~Pebble() {
    if (process_) process_->stop();
}

bool Pebble::start() {
    if (process_) process_->stop();
    process_ = std::make_unique<ChildProcess>();
    const std::string cert = dir_.file("cert.pem"), key = dir_.file("key.pem");
    if (!make_tls_identity(cert, key, &problem_)) return false;

    port_ = free_port();
    management_port_ = free_port();
    while (management_port_ == port_) management_port_ = free_port();
    if (options_.http_port == 0) options_.http_port = free_port();
    if (options_.tls_port == 0) options_.tls_port = free_port();

    char config[2048];
    snprintf(config, sizeof config,
             "{\"pebble\":{\"listenAddress\":\"127.0.0.1:%d\",\"managementListenAddress\":\"127.0.0.1:%d\","
             "\"certificate\":\"%s\",\"privateKey\":\"%s\",\"httpPort\":%d,\"tlsPort\":%d,"
             "\"ocspResponderURL\":\"\",\"externalAccountBindingRequired\":false}}\n",
             port_, management_port_, cert.c_str(), key.c_str(), options_.http_port, options_.tls_port);
    const std::string config_path = dir_.file("pebble-config.json");
    if (!write_text(config_path, config)) {
        problem_ = "cannot write the pebble configuration";
        return false;
    }

    std::vector<std::string> argv = {"/usr/bin/pebble", "-config", config_path};
    if (!options_.dns_server.empty()) {
        argv.push_back("-dnsserver");
        argv.push_back(options_.dns_server);
    }
    std::vector<std::string> env = {"PEBBLE_VA_NOSLEEP=1", "PEBBLE_AUTHZREUSE=0",
                                    "PEBBLE_WFE_NONCEREJECT=" + std::to_string(options_.nonce_reject_percent)};
    if (options_.always_valid) env.push_back("PEBBLE_VA_ALWAYS_VALID=1");
    if (!process_->start(argv, env, dir_.file("pebble.log"))) {
        problem_ = "cannot start /usr/bin/pebble";
        return false;
    }
    // Poll both listeners; give up early when pebble has exited.
    for (int i = 0; i < 150; i++) {
        if (!process_->running()) {
            problem_ = "pebble exited during start-up";
            return false;
        }
        if (wait_for_port("127.0.0.1", port_, 100) && wait_for_port("127.0.0.1", management_port_, 100)) {
            problem_.clear();
            return true;
        }
    }
    problem_ = "pebble did not answer within 15 seconds";
    return false;
}

std::string Pebble::output() const {
    std::string out = read_file(dir_.file("pebble.log"));
    if (!problem_.empty()) out += "\n[fixture] " + problem_ + "\n";
    return out;
}

}  // namespace testsupport
