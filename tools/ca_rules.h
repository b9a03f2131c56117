// SPDX-License-Identifier: Apache-2.0
// Rules a known CA publishes that its answers would only tell after the
// order: said before it, so the administrator knows what to change.
#pragma once
#include <string>
#include <vector>

namespace cli {

// Let's Encrypt certifies IP addresses only under its "shortlived" profile.
// For a run against its directory (production or staging) whose names hold
// an address and whose profile is another (or none, ""): the sentence that
// says so; else "".
std::string ip_certificate_note(const std::string &directory, const std::vector<std::string> &names,
                                const std::string &profile);

}  // namespace cli
