// SPDX-License-Identifier: Apache-2.0
#include "support/windows/pfx_reader.h"

#include <windows.h>
#include <wincrypt.h>

#include "base/platform/windows/win.h"

namespace testsupport {

// Imports the PFX bytes into a certificate store, then walks it once, copying each certificate's
// DER and noting which ones have a key or a friendly name. A failed import sets only the error
// code.
PfxReading read_pfx(const std::string &bytes, const std::string &password) {
    PfxReading r;
    std::wstring wide;
    platform::win::widen(password.c_str(), &wide);
    CRYPT_DATA_BLOB blob{(DWORD)bytes.size(), reinterpret_cast<BYTE *>(const_cast<char *>(bytes.data()))};
    HCERTSTORE store = PFXImportCertStore(&blob, wide.c_str(), CRYPT_USER_KEYSET);
    if (!store) {
        r.error = GetLastError();
        return r;
    }
    r.imported = true;
    // Each call frees the context passed in, so c must not be freed in the body; running the loop
    // to its end leaves no context open.
    for (PCCERT_CONTEXT c = nullptr; (c = CertEnumCertificatesInStore(store, c)) != nullptr;) {
        std::string der(reinterpret_cast<const char *>(c->pbCertEncoded), c->cbCertEncoded);
        r.certs.push_back(der);
        DWORD size = 0;
        if (CertGetCertificateContextProperty(c, CERT_KEY_PROV_INFO_PROP_ID, nullptr, &size)) r.keyed.push_back(der);
        size = 0;
        // size counts bytes including the ending NUL: the name ab takes 6, so the buffer gets 3
        // characters and the resize cuts it to 2.
        if (CertGetCertificateContextProperty(c, CERT_FRIENDLY_NAME_PROP_ID, nullptr, &size) && size >= 2) {
            std::wstring name(size / sizeof(wchar_t), L'\0');
            if (CertGetCertificateContextProperty(c, CERT_FRIENDLY_NAME_PROP_ID, name.data(), &size)) {
                name.resize(wcsnlen(name.c_str(), name.size()));
                r.friendly_names.push_back(platform::win::narrow(name.c_str()));
            }
        }
    }
    CertCloseStore(store, 0);
    return r;
}

}  // namespace testsupport
