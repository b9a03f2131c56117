// SPDX-License-Identifier: Apache-2.0
// Key files as a storage folder may hold them.
#pragma once

namespace testsupport {

// An account key protected by a password (its PEM header says so; the body is
// no real key): the library must leave such a file alone.
inline constexpr char kPasswordProtectedKeyPem[] =
    "-----BEGIN EC PRIVATE KEY-----\n"
    "Proc-Type: 4,ENCRYPTED\n"
    "DEK-Info: AES-128-CBC,00112233445566778899AABBCCDDEEFF\n"
    "\n"
    "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8gISIjJCUmJygpKissLS4v\n"
    "-----END EC PRIVATE KEY-----\n";

}  // namespace testsupport
