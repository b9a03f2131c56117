// SPDX-License-Identifier: Apache-2.0
// An acme_http_resp whose body is freed whatever the test outcome.
#pragma once
#include <cstdlib>
#include <string>

#include "lumivane_acme.h"

namespace testsupport {

struct Response : acme_http_resp {
    Response() : acme_http_resp{} {}
    Response(const Response &) = delete;
    Response &operator=(const Response &) = delete;
    ~Response() { std::free(body); }
    std::string text() const { return body ? std::string(body, body_len) : std::string(); }
};

}  // namespace testsupport
