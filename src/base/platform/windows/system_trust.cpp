// SPDX-License-Identifier: Apache-2.0
#include "base/platform/system_trust.h"

// windows.h (through win.h) before wincrypt.h, which needs its types.
#include "win.h"

#include <wincrypt.h>

namespace platform {

int read_system_roots(SystemRoots *out, std::string *why) {
    // The machine's store, read-only: what every service of the machine
    // trusts, not the profile of the account the task runs under.
    HCERTSTORE store = CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0,
                                     CERT_SYSTEM_STORE_LOCAL_MACHINE | CERT_STORE_OPEN_EXISTING_FLAG |
                                         CERT_STORE_READONLY_FLAG,
                                     L"ROOT");
    if (!store) {
        *why = "cannot open the machine's ROOT certificate store: " + win::error_text(GetLastError());
        return -1;
    }
    SystemRoots roots;
    roots.source = "the machine's ROOT certificate store";
    PCCERT_CONTEXT cert = nullptr;
    while ((cert = CertEnumCertificatesInStore(store, cert)) != nullptr) {
        if (cert->dwCertEncodingType & X509_ASN_ENCODING)
            roots.der.emplace_back(reinterpret_cast<const char *>(cert->pbCertEncoded), cert->cbCertEncoded);
    }
    CertCloseStore(store, 0);
    *out = std::move(roots);
    return 0;
}

}  // namespace platform
