// SPDX-License-Identifier: Apache-2.0
// Advice that fits the web server that answered a challenge URL wrongly:
// which server it was (from its Server header and the shape of its error
// page), the most likely cause and the fix, short for default verbosity and
// as the full block for the run log.
#pragma once
#include <string>
#include <string_view>

namespace webserver {

enum class kind { unknown, iis, nginx, apache };

// The Server header decides when it names a known server; otherwise the
// error page's shape does.
kind identify(std::string_view server_header, const char *body);
// "IIS", "nginx", "Apache" or "an unknown server".
const char *kind_name(kind k);

// How the answer is published: by this tool's listener (behind the web
// server), as files under a web root, or not known (an outside caller).
enum class publish { unknown, listener, webroot };

struct situation {
    int status = 0;                 // of the final answer; of the last redirect after too many
    const char *body = nullptr;     // may be null
    std::string_view server_header; // as sent, may be empty
    kind server = kind::unknown;
    bool redirect_loop = false;     // the redirects went round, so no final answer came
    publish how = publish::unknown;
    int listen_port = 0;            // publish::listener
    std::string_view webroot;       // publish::webroot
    std::string_view domain;        // may be empty
};

struct advice {
    std::string cause;
    std::string fix;
};

advice advise(const situation &s);

// Logs the full block at ERROR: IIS's own page mined as it always was when
// IIS answered, otherwise the status, the server and the advice.
void explain(const situation &s);

}  // namespace webserver
