// SPDX-License-Identifier: Apache-2.0
#include "core/account_url.h"

#include <string_view>

#include "base/safe_file.h"
#include "core/core.h"

namespace {

// The file's three lines: the URL alone on the first, so people can read it,
// then the CA and the key it belongs to. The same storage folder may serve
// another CA, and a replaced key has another account.
constexpr std::string_view kDirectoryTag = "directory ";
constexpr std::string_view kKeyTag = "thumbprint ";

std::string file_text(const char *url) {
    return std::string(url) + "\n" + std::string(kDirectoryTag) + g.directory_url + "\n" + std::string(kKeyTag) +
           g.thumbprint + "\n";
}

}  // namespace

std::string account_url_path() { return files::directory_of(g.account_key_path) + "/account.url"; }

std::string stored_account_url() {
    const std::string path = account_url_path();
    std::string text, why;
    if (files::read_stored(path.c_str(), 4096, &text, &why) != 0) return "";
    const size_t end = text.find('\n');
    if (end == std::string::npos) return "";
    const std::string url = text.substr(0, end);
    if (text != file_text(url.c_str())) {
        acme_log(3, "init: %s belongs to another account key or CA; not used", path.c_str());
        return "";
    }
    const std::string error = g_err;
    if (!usable_ca_url(url, "account (kept in account.url)", sizeof g.account_kid - 2)) {
        acme_set_error("%s", error.c_str());  // a bad kept URL is not used, and not this call's failure
        return "";
    }
    return url;
}

void store_account_url(const char *url) {
    if (stored_account_url() == url) return;
    const std::string path = account_url_path(), text = file_text(url);
    std::string why;
    if (files::store(path.c_str(), text.data(), text.size(), 0600, &why) != 0)
        acme_log(1, "order: cannot keep the account URL in %s (%s); a CA that does not name it again will not be "
                    "reached with this account",
                 path.c_str(), why.c_str());
    else
        acme_log(3, "order: account URL kept in %s", path.c_str());
}
