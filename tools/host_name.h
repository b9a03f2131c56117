// SPDX-License-Identifier: Apache-2.0
// Whether a name given on the command line is one a CA can be asked to
// certify by HTTP-01 (a host name or an IP address), and if not, what the
// administrator should give instead.
#pragma once
#include <string>

namespace cli {

// The RFC 3492 punycode of one label of Unicode code points (without the
// "xn--" prefix); empty when the label is empty or the encoding overflows.
std::string punycode(const std::u32string &label);

// name: lower-case ASCII letters as given, without a final dot. Empty when it
// is a host name or an IP address HTTP-01 can prove; otherwise the words that follow the quoted
// name in the error ("is a URL, not a host name: ..."). after_deploy_hook: the
// command line gave --deploy-hook before this name, so a stray word of an
// unquoted hook command is a likely cause of a single-label name.
std::string host_name_problem(const std::string &name, bool after_deploy_hook);

// The form a checked name is ordered and compared in: an IP address in its
// canonical text (RFC 5952 for IPv6), a host name as it is.
std::string ordered_form(const std::string &name);

// The name as a folder or file name on any file system: an IPv6 address
// with '-' for ':' ("2001:db8::1" becomes "2001-db8--1").
std::string storage_folder_name(const std::string &name);

// name as an error message can show it: bytes that are not UTF-8 text and
// C1 control characters escaped (\xNN, \u00NN).
std::string shown_name(const std::string &name);

}  // namespace cli
