// SPDX-License-Identifier: Apache-2.0
// What the self-check tells people about the CA and a failing name.
#pragma once
#include <string>

#include "core/core.h"
#include "iis/server_advice.h"

// The CA as people know it here: the host of its directory URL
// ("acme-v02.example.org"), or "the CA" when there is none.
std::string ca_host();

// What the advice needs to know of a failed fetch; it points into a, f and
// the client record.
webserver::situation failure_situation(const acme_authz &a, const challenge_fetch &f);

// The short paragraph, for default verbosity, on why a name failed the
// self-check and what to change; logged as lines that begin "self-check: ".
void log_failure_paragraph(const acme_authz &a, const challenge_fetch &f);
