// SPDX-License-Identifier: Apache-2.0
// The TLS identity of the test servers: a fresh self-signed P-256
// certificate for localhost and 127.0.0.1, as PEM texts.
#pragma once
#include <optional>
#include <string>

namespace testsupport {

struct TlsIdentity {
    std::string cert_pem;
    std::string key_pem;
};

enum class KeyKind { p256, p384, rsa2048 };

// Empty, with the reason in *problem, when Mbed TLS refuses a step.
std::optional<TlsIdentity> make_localhost_identity(std::string *problem, KeyKind kind = KeyKind::p256);

// One P-256 identity for the whole test process, made on first use: the
// test CAs (Pebble, the scripted servers, the relays) all present it, so a
// client trusts all of them through one bundle holding its certificate.
std::optional<TlsIdentity> shared_localhost_identity(std::string *problem);
// A PEM file holding that identity's certificate, written once per process:
// the bundle a client trusts the test CAs through.
std::string shared_identity_bundle();

}  // namespace testsupport
