// SPDX-License-Identifier: Apache-2.0
#include "base/platform/system_trust.h"

#include <cerrno>

#include "base/platform/files.h"

namespace platform {

int read_system_roots(SystemRoots *out, std::string *why) {
    // Debian and Ubuntu first; then the other families' places of the same
    // bundle (Fedora, openSUSE, Alpine). Only root can change these files.
    static const char *const kBundles[] = {"/etc/ssl/certs/ca-certificates.crt", "/etc/pki/tls/certs/ca-bundle.crt",
                                           "/etc/ssl/ca-bundle.pem", "/etc/ssl/cert.pem"};
    std::string first_problem;
    for (const char *path : kBundles) {
        std::string text, problem;
        if (read_regular_file(path, kMaxTrustBundle, true, &text, &problem) == 0) {
            *out = SystemRoots{path, std::move(text), {}};
            return 0;
        }
        const bool missing = errno == ENOENT;
        if (first_problem.empty() || !missing) first_problem = std::string(path) + ": " + problem;
        if (!missing) break;  // the store is there but unusable: say so, do not look elsewhere
    }
    *why = "cannot read the system's trust store " + first_problem +
           " (Debian's ca-certificates package provides it)";
    return -1;
}

}  // namespace platform
