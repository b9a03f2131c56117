// SPDX-License-Identifier: Apache-2.0
// The IIS error-page explainer on any status and page, and its text helpers.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "fuzz_support.h"
#include "iis/iis.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    quiet_log();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 2) {
        acme_iis_explain(size ? data[0] : 404, nullptr);
        return 0;
    }
    // Two bytes of status (any int16, so also the absurd ones), the rest the page.
    int status = (int16_t)(data[0] | data[1] << 8);
    const std::string body(reinterpret_cast<const char *>(data + 2), size - 2);
    acme_iis_explain(status, body.c_str());

    const char *text = body.c_str();
    for (size_t cap : {(size_t)1, (size_t)2, (size_t)16, (size_t)512}) {
        std::string out(cap, '\x7f');
        if (iis::between(text, "<td>", "</td>", out.data(), cap)) FUZZ_CHECK(strlen(out.c_str()) < cap);
        std::string cell(cap, '\x7f');
        cell[0] = '\0';
        iis::table_field(text, "Module", cell.data(), cap);
        FUZZ_CHECK(strlen(cell.c_str()) < cap);
    }
    // A pattern taken from the page itself is found, at or before where it was taken.
    size_t len = strlen(text);
    if (len >= 4) {
        std::string pattern(text + len / 2, std::min<size_t>(8, len - len / 2));
        const char *at = iis::istr(text, pattern.c_str());
        FUZZ_CHECK(at && at <= text + len / 2);
    }
    return 0;
}
