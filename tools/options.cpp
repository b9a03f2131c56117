// SPDX-License-Identifier: Apache-2.0
#include "options.h"
#include "host_name.h"
#include "lineage.h"
#include "platform.h"
#include "transport_options.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>

namespace cli {

namespace {

// The library takes configuration values as raw JSON text, so a value is
// accepted only when it means the same there as on the command line.
// A path may hold backslashes where they separate its parts: they reach the
// library as slashes (platform::library_path).
bool plain_value(const std::string &v, bool path = false) {
    // In JSON text a backslash starts an escape, so a value such as C:\new would be read there
    // with a line break in place of \n. It passes only when the caller says the value is a path
    // and the platform separates path parts with it.
    const bool backslash_ok = path && platform::backslash_separates();
    // The bytes are read as unsigned, so those of a UTF-8 sequence (0x80 and up) pass. As signed
    // char they would be negative and fail the test against 0x20.
    for (unsigned char c : v)
        if (c == '"' || (c == '\\' && !backslash_ok) || c < 0x20 || c == 0x7f) return false;
    // An empty value gets here and is accepted; an option that needs text tests for that itself
    // after the call.
    return true;
}

// Why an External Account Binding HMAC key cannot be the one a CA issued
// (base64url, no padding, 16 to 256 bytes decoded); "" when it can. Never
// quotes the key.
std::string hmac_key_problem(const std::string &key) {
    // The tests go from the coarse to the fine, and the text returned is the end of a message:
    // option() puts the option's name before it.
    if (key.empty()) return "the key is empty";
    // The cast matters: isalnum has undefined behaviour for a negative char, which a byte above
    // 0x7f can be. A '=' is refused here too, so the length arithmetic below counts data
    // characters alone.
    for (char c : key)
        if (!isalnum((unsigned char)c) && c != '-' && c != '_')
            return "the key is not base64url text (letters, digits, - and _, no padding)";
    // Four characters carry three bytes; a rest of two carries one more and a rest of three
    // carries two. 43 characters give 10 * 3 + 2 = 32 bytes, 22 give 5 * 3 + 1 = 16, the least
    // accepted, and 342 give 85 * 3 + 1 = 256, the most.
    const size_t bytes = key.size() / 4 * 3 + (key.size() % 4 == 0 ? 0 : key.size() % 4 - 1);
    // A rest of one character holds six bits, less than a byte, so no base64url text has such a
    // length. It needs its own test: 45 characters would count as 33 bytes and pass the range, so
    // they are refused and reported as 0 bytes.
    if (key.size() % 4 == 1 || bytes < 16 || bytes > 256)
        return "the key decodes to " + std::to_string(key.size() % 4 == 1 ? 0 : bytes) + " bytes (from " +
               std::to_string(key.size()) + " characters); a CA's HMAC key has 16 to 256";
    return "";
}

// Reads an unsigned decimal number within lo and hi. *out is written on success alone, so a
// refused value leaves the field it was meant for, and with it the default, as it was.
bool parse_int(const std::string &text, long lo, long hi, int *out) {
    // Nine digits reach at most 999999999, which fits a 32-bit long and an int, so strtol cannot
    // overflow and the cast below loses nothing.
    if (text.empty() || text.size() > 9) return false;
    for (char c : text)
        if (c < '0' || c > '9') return false;
    // The loop above has left digits alone, so strtol sees no sign, space or trailing text and
    // needs no end pointer or errno check.
    long v = strtol(text.c_str(), nullptr, 10);
    if (v < lo || v > hi) return false;
    *out = (int)v;
    return true;
}

// True for four decimal parts of 0 to 255 joined by dots. Leading zeros are accepted, up to three
// digits a part. It serves --listen directly and ipv6_text for a dotted tail.
bool ipv4_text(const std::string &s) {
    int parts = 0;
    size_t i = 0;
    // The bound is <= so that a dot at the very end is noticed: for "1.2.3." the last round starts
    // at i == s.size(), takes an empty part and refuses it. The empty string fails in the same way
    // in the first round.
    while (i <= s.size()) {
        size_t dot = s.find('.', i);
        std::string part = s.substr(i, dot == std::string::npos ? std::string::npos : dot - i);
        int v;
        // The size test comes first because parse_int alone would take a longer part such as
        // "0001".
        if (part.empty() || part.size() > 3 || !parse_int(part, 0, 255, &v)) return false;
        parts++;
        if (dot == std::string::npos) break;
        i = dot + 1;
    }
    // The loop does not stop at a fourth part, so both "1.2.3" and "1.2.3.4.5" are turned away
    // here.
    return parts == 4;
}

// An IPv6 address in text form: eight groups of one to four hex digits, a
// run of zero groups written once as "::", the last 32 bits optionally as
// dotted IPv4. No zone index: a listener facing a CA has no use for one.
bool ipv6_text(const std::string &s) {
    // The shortest address is "::". The longest has six groups of four digits, their six colons
    // and a dotted tail of fifteen characters: 24 + 6 + 15 = 45.
    if (s.size() < 2 || s.size() > 45) return false;
    size_t gap = s.find("::");
    // The second search starts one character after the first match, so it finds an overlapping
    // pair as well: ":::" is refused along with "1::2::3".
    if (gap != std::string::npos && s.find("::", gap + 1) != std::string::npos) return false;
    int groups = 0;
    size_t i = 0;
    while (i < s.size()) {
        // With no "::" in the text gap is npos, which i never equals, so this branch is not taken.
        // Skipping the pair counts no group; how many zero groups it stands for is left to the
        // count at the end.
        if (i == gap) {
            i += 2;
            continue;
        }
        size_t end = s.find(':', i);
        std::string part = s.substr(i, end == std::string::npos ? std::string::npos : end - i);
        // Only the last part may be dotted IPv4. An earlier part with a dot falls through to the
        // hex test and fails there, since '.' is not a hex digit.
        if (end == std::string::npos && part.find('.') != std::string::npos) {
            if (!ipv4_text(part)) return false;
            groups += 2;
            break;
        }
        // The empty part is what catches a single colon at the start: ":1" finds its colon at 0
        // and yields "".
        if (part.empty() || part.size() > 4 || part.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
            return false;
        groups++;
        if (end == std::string::npos) break;
        // i stays on the colon for a moment. If that colon opens the "::", the next round skips
        // both characters; otherwise the step below moves past it. For "2001:db8::1" i goes from 0
        // to 4, then to 5, to 8 (the gap), to 10, and the count ends at 3.
        i = end;
        if (i != gap) {
            // A single ':' separates two groups; one at the end leaves the last one empty.
            if (++i == s.size()) return false;
        }
    }
    // Without "::" all eight groups must be written. With it at most seven may be, as it has to
    // stand for at least one zero group: "1:2:3:4:5:6:7::" passes, and the same with eight written
    // groups does not.
    return gap == std::string::npos ? groups == 8 : groups <= 7;
}

// Folds ASCII letters alone and does not ask the locale, as tolower would; other bytes are kept as
// they are.
std::string lower(std::string s) {
    for (char &c : s)
        if (c >= 'A' && c <= 'Z') c = (char)(c - 'A' + 'a');
    return s;
}

// The state of one pass over the command line. i is the word being read; an option that takes its
// value from the next word moves i onto it, and the loop in run() then steps past. An error is
// kept in r.error and stops that loop, so the methods pass back false and do not throw.
struct Parser {
    int argc;
    char **argv;
    int i = 1;
    ParseResult r;

    // The first message is kept and later ones are dropped, so the user sees the earliest cause.
    // The constant false lets a caller report and leave with a single return.
    bool fail(const std::string &message) {
        if (r.error.empty()) r.error = message;
        return false;
    }
    // The value of option at argv[i] (as --opt VALUE or --opt=VALUE).
    bool value(const std::string &opt, const char *inline_value, std::string *out, bool path = false) {
        // A null pointer means no '=' was given, while "--opt=" gives a pointer to an empty
        // string, which counts as a value that is present and empty.
        if (inline_value) {
            *out = inline_value;
        } else {
            // takes_value() compares this message word for word, here and in the options below
            // that read their value themselves. Another wording would make options_in() treat the
            // option as a flag and its value as a name. The next word is taken even when it begins
            // with '-'.
            if (i + 1 >= argc) return fail(opt + " needs a value");
            *out = argv[++i];
        }
        // *out is already filled when this test fails, but the error ends the parse, so the
        // refused value is not acted on.
        if (!plain_value(*out, path))
            return fail(opt + (path && platform::backslash_separates()
                                   ? ": the path may not contain a double quote or a control character"
                                   : ": the value may not contain a double quote, a backslash or a control character"));
        return true;
    }
    // Adds one name in the form it is compared in; where is the option, or "name" for a plain
    // word, and opens each message. The messages show the name as typed, not the lowered form.
    bool add_name(const std::string &raw, const std::string &where) {
        if (!plain_value(raw))
            return fail(where + ": the name may not contain a double quote, a backslash or a control character");
        std::string name = lower(raw);
        // One final dot, that of a fully qualified name, is dropped, so "Example.com." and
        // "example.com" become one entry.
        if (!name.empty() && name.back() == '.') name.pop_back();
        std::string why = host_name_problem(name, hook_given);
        if (!why.empty()) return fail(where + ": \"" + shown_name(raw) + "\" " + why);
        name = ordered_form(name);
        Options &o = r.options;
        // A repeated name is accepted without a second entry. The search stands before the limit
        // so that a repeat is still accepted when the list is full, and after ordered_form so that
        // it compares names in the form they are stored in.
        if (std::find(o.names.begin(), o.names.end(), name) != o.names.end()) return true;
        if ((int)o.names.size() == kMaxNames)
            return fail(where + ": at most " + std::to_string(kMaxNames) + " names fit one certificate");
        o.names.push_back(name);
        return true;
    }
    bool listen(const std::string &text) {
        Options &o = r.options;
        std::string addr, port = text;
        // Remembered apart from addr because addr can be empty although a colon was given: ":80"
        // then fails the IPv4 test below and is not taken for a port alone.
        bool has_addr = text.find(':') != std::string::npos;
        bool bracketed = !text.empty() && text[0] == '[';
        if (bracketed) {
            // The bracket must be followed by a colon, and the size test before it keeps the index
            // inside the text for "[::1]".
            size_t close = text.find(']');
            if (close == std::string::npos || close + 1 >= text.size() || text[close + 1] != ':')
                return fail("--listen: \"" + text + "\" needs a port after the IPv6 address, as [ADDR]:PORT");
            addr = text.substr(1, close - 1);
            port = text.substr(close + 2);
        } else if (size_t colon = text.rfind(':'); colon != std::string::npos) {
            addr = text.substr(0, colon);
            port = text.substr(colon + 1);
            // The cut is at the last colon, so one left in addr means an IPv6 address without
            // brackets. Its last group could not be told from a port: "::1:80" may be either.
            if (addr.find(':') != std::string::npos)
                return fail("--listen: \"" + text + "\" needs brackets around an IPv6 address, as [ADDR]:PORT");
        }
        if (!parse_int(port, 1, 65535, &o.listen_port))
            return fail("--listen: \"" + text + "\" needs a port from 1 to 65535, as PORT, ADDR:PORT or [ADDR]:PORT");
        if (has_addr && !(bracketed ? ipv6_text(addr) : ipv4_text(addr)))
            return fail("--listen: \"" + addr + "\" is not an " + (bracketed ? "IPv6" : "IPv4") + " address");
        // A port alone faces the CA directly, on every address of both
        // families, so a name with an AAAA record is reached too.
        o.listen_addr = has_addr ? addr : "::";
        // Set apart from the address and port because run() must tell a --listen that was given
        // from the defaults when it checks for --webroot.
        o.listen_given = true;
        return true;
    }

    // Handles the option at argv[i] and, where the value is a separate word, leaves i on that
    // word. The return value says whether it was accepted; run() goes by r.error instead.
    bool option(const std::string &arg) {
        Options &o = r.options;
        std::string opt = arg;
        const char *inline_value = nullptr;
        size_t eq = arg.find('=');
        // Only long options are split, so "-d=example.com" stays whole and is reported as unknown.
        // The first '=' is the one that counts, so a value may contain more of them, as the query
        // of a URL does.
        if (arg.rfind("--", 0) == 0 && eq != std::string::npos) {
            opt = arg.substr(0, eq);
            // Points into argv itself, not into the local copies, and is taken before value() can
            // move i to another word.
            inline_value = argv[i] + eq + 1;
        }
        std::string v;
        // For an option without a value: "--yes=no" is an error and does not quietly switch the
        // option on.
        auto flag = [&](bool &field) {
            if (inline_value) return fail(opt + " takes no value");
            field = true;
            return true;
        };
        // The range appears in the message from the same two numbers that are tested, so the two
        // cannot drift apart.
        auto number = [&](long lo, long hi, int *field) {
            if (!value(opt, inline_value, &v)) return false;
            if (!parse_int(v, lo, hi, field))
                return fail(opt + ": \"" + v + "\" is not a number from " + std::to_string(lo) + " to " +
                            std::to_string(hi));
            return true;
        };
        // A place for flag() to write to: --staging has no field of its own, but still has to
        // refuse an inline value.
        bool staging = false;
        if (opt == "-d" || opt == "--domain") return value(opt, inline_value, &v) && add_name(v, opt);
        if (opt == "--directory") {
            if (!value(opt, inline_value, &v)) return false;
            if (v.rfind("https://", 0) != 0) return fail("--directory: \"" + v + "\" is not an https:// URL");
            // The flag is shared with --staging, so a second --directory is refused as well, even
            // when it names the same CA.
            if (directory_set) return fail("--directory and --staging name the CA twice");
            directory_set = true;
            o.directory = v;
            return true;
        }
        if (opt == "--staging") {
            if (!flag(staging)) return false;
            if (directory_set) return fail("--directory and --staging name the CA twice");
            directory_set = true;
            o.directory = kStagingDirectory;
            return true;
        }
        if (opt == "--email") {
            if (!value(opt, inline_value, &v)) return false;
            // An empty address is allowed and leaves the account without a contact. Otherwise the
            // test is a light one: an '@' and no space.
            if (!v.empty() && (v.find('@') == std::string::npos || v.find(' ') != std::string::npos))
                return fail("--email: \"" + v + "\" is not an e-mail address");
            o.email = v;
            return true;
        }
        if (opt == "--storage") {
            // The last argument lets backslashes through where they separate the parts of a path;
            // the other options that name a file or directory pass it too.
            if (!value(opt, inline_value, &v, true)) return false;
            if (v.empty()) return fail("--storage: the directory may not be empty");
            o.storage = v;
            o.storage_given = true;
            return true;
        }
        if (opt == "--storage-root") {
            if (!value(opt, inline_value, &v, true)) return false;
            if (v.empty()) return fail("--storage-root: the directory may not be empty");
            o.storage_root = v;
            o.storage_root_given = true;
            return true;
        }
        if (opt == "--cert-name") {
            if (!value(opt, inline_value, &v)) return false;
            if (std::string why = cert_name_problem(v); !why.empty())
                return fail("--cert-name: \"" + shown_name(v) + "\" " + why);
            o.cert_name = v;
            o.cert_name_given = true;
            return true;
        }
        if (opt == "--break-my-certs") return flag(o.break_my_certs);
        if (opt == "--yes") return flag(o.yes);
        if (opt == "--revoke") return flag(o.revoke_first);
        // Stored without a check against the list of reasons. run() treats an empty reason as none
        // given, and ties the option to delete and --revoke.
        if (opt == "--reason") return value(opt, inline_value, &o.revoke_reason);
        if (opt == "--listen") return value(opt, inline_value, &v) && listen(v);
        if (opt == "--webroot") {
            if (!value(opt, inline_value, &v, true)) return false;
            if (v.empty()) return fail("--webroot: the directory may not be empty");
            o.webroot = v;
            return true;
        }
        if (opt == "--skip-preflight") return flag(o.skip_preflight);
        if (opt == "--insecure") return flag(o.insecure);
        if (opt == "--eab-kid" || opt == "--eab-alg" || opt == "--preferred-chain") {
            if (!value(opt, inline_value, &v)) return false;
            if (v.empty()) return fail(opt + ": the value may not be empty");
            if (opt == "--eab-alg") {
                // Upper case is applied before the comparison, so "hs256" is accepted and stored
                // as HS256.
                for (char &c : v) c = (char)toupper((unsigned char)c);
                if (v != "HS256" && v != "HS384" && v != "HS512") return fail("--eab-alg: give HS256, HS384 or HS512");
            }
            (opt == "--eab-kid" ? o.eab_kid : opt == "--eab-alg" ? o.eab_alg : o.preferred_chain) = v;
            return true;
        }
        if (opt == "--eab-hmac-key" || opt == "--eab-hmac-key-file") {
            // An empty key is refused below, so a stored one that is not empty means that either
            // option has been given before.
            if (!o.eab_hmac_key.empty()) return fail("--eab-hmac-key and --eab-hmac-key-file give the key twice");
            // The key is never shown: no message quotes it.
            if (opt == "--eab-hmac-key") {
                if (!value(opt, inline_value, &v)) return false;
                o.eab_key_on_command_line = true;
            } else {
                // why is filled by read_file but not shown: the message names the file and leaves
                // it at that. A directory gets the same answer as a file that cannot be read.
                std::string text, why, file;
                if (!value(opt, inline_value, &file, true)) return false;
                if (platform::is_directory(file) || platform::read_file(file, &text, &why) != platform::ReadResult::ok)
                    return fail("--eab-hmac-key-file: cannot read \"" + file + "\"");
                // Without a line break find returns npos and substr takes the whole text. Carriage
                // returns and spaces at the end then go, since a line ended by CR LF would
                // otherwise fail the base64url test.
                v = text.substr(0, text.find('\n'));
                while (!v.empty() && (v.back() == '\r' || v.back() == ' ')) v.pop_back();
            }
            // The same test for both sources, so an empty file is refused as an empty key.
            const std::string why = hmac_key_problem(v);
            if (!why.empty()) return fail(opt + ": " + why);
            o.eab_hmac_key = v;
            return true;
        }
        if (opt == "--ca-bundle") {
            if (!value(opt, inline_value, &v, true)) return false;
            if (v.empty()) return fail("--ca-bundle: the file name may not be empty");
            o.ca_bundle = v;
            return true;
        }
        if (opt == "--system-trust") return flag(o.system_trust);
        if (opt == "--proxy") {
            // The URL may hold a password: a refusal never repeats it.
            std::string url;
            // Reads the value itself, as value() would, with the same "needs a value" text that
            // takes_value() looks for.
            if (inline_value) {
                url = inline_value;
            } else {
                if (i + 1 >= argc) return fail(opt + " needs a value");
                url = argv[++i];
            }
            if (!plain_value(url)) return fail("--proxy: the URL may not contain a double quote, a backslash or a control character");
            o.proxy = url;
            // An empty URL is a choice of its own, no proxy at all, so the fact that the option
            // was given is kept beside the text.
            o.proxy_given = true;
            return true;
        }
        if (opt == "--log") {
            if (!value(opt, inline_value, &v, true)) return false;
            if (v.empty()) return fail("--log: the file name may not be empty");
            o.log_file = v;
            return true;
        }
        if (opt == "--log-level") return number(0, 4, &o.log_level);
        if (opt == "-v" || opt == "--verbose") {
            bool b = false;
            if (!flag(b)) return false;
            // -v and -q write one field, so whichever stands last on the command line decides.
            o.verbosity = 1;
            return true;
        }
        if (opt == "-q" || opt == "--quiet") {
            bool b = false;
            if (!flag(b)) return false;
            o.verbosity = -1;
            return true;
        }
        if (opt == "--json") return flag(o.json);
        if (opt == "--days") {
            // Marks the limit as the user's own, which the number alone cannot show when it equals
            // the default. If number() then fails, the error ends the parse and the mark has no
            // effect.
            o.days_given = true;
            return number(0, 3650, &o.days);
        }
        if (opt == "--profile") {
            if (!value(opt, inline_value, &v)) return false;
            if (v.empty() || v.size() > 63 ||
                v.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789._-") !=
                    std::string::npos)
                return fail("--profile: \"" + v + "\" is not a profile name (letters, digits, '.', '_', '-'; at most 63)");
            o.profile = v;
            return true;
        }
        if (opt == "--profile-fallback") return flag(o.profile_fallback);
        if (opt == "--force") return flag(o.force);
        if (opt == "--no-ari") {
            // The option switches a field off, so flag() writes to a throwaway and serves to
            // refuse "--no-ari=...".
            bool b = false;
            if (!flag(b)) return false;
            o.use_ari = false;
            return true;
        }
        if (opt == "--deploy-hook") {
            // A shell command: it never enters the library's JSON, so any text is fine.
            if (inline_value) {
                v = inline_value;
            } else {
                if (i + 1 >= argc) return fail(opt + " needs a value");
                v = argv[++i];
            }
            if (v.empty()) return fail("--deploy-hook: the command may not be empty");
            o.deploy_hook = v;
            // Keeps run() from replacing this command with the one in the environment.
            hook_given = true;
            return true;
        }
        if (opt == "--pfx-password" || opt == "--pfx-password-file") {
            // Never enters the library's JSON, so any text is fine.
            if (inline_value) {
                v = inline_value;
            } else {
                if (i + 1 >= argc) return fail(opt + " needs a value");
                v = argv[++i];
            }
            // Checked after the value is read: takes_value() needs the missing value reported
            // first, and i has by then moved past the value.
            if (pfx_password_set) return fail("--pfx-password and --pfx-password-file give the password twice");
            pfx_password_set = true;
            if (opt == "--pfx-password") {
                o.pfx_password = v;
                // Records where the password came from, as the help text promises a warning for
                // this form.
                o.pfx_password_on_command_line = true;
            } else {
                std::string text, why;
                if (platform::is_directory(v) || platform::read_file(v, &text, &why) != platform::ReadResult::ok)
                    return fail("--pfx-password-file: cannot read \"" + v + "\"");
                o.pfx_password = text.substr(0, text.find('\n'));  // the first line; an empty file leaves it empty
                // Removes the carriage return of a CR LF line. Spaces at the end stay, unlike in
                // the HMAC key file, because they may belong to the password.
                while (!o.pfx_password.empty() && (o.pfx_password.back() == '\r' || o.pfx_password.back() == '\n'))
                    o.pfx_password.pop_back();
            }
            // Covers both forms: an empty argument, and a file that is empty or starts with a line
            // break.
            if (o.pfx_password.empty()) return fail(opt + ": the password is empty; an empty password protects nothing");
            return true;
        }
        if (opt == "--iis-ccs") {
            if (!value(opt, inline_value, &v, true)) return false;
            if (v.empty()) return fail("--iis-ccs: the directory may not be empty");
            o.iis_ccs = v;
            return true;
        }
        if (opt == "--key-type" || opt == "--account-key-type") {
            // The account key signs ES256 or RS256, so it is P-256 or RSA.
            const bool account = opt == "--account-key-type";
            // The same text is searched for the value and shown in the message, so a new type is
            // added in one place for each option.
            const char *types = account ? "ec256, rsa2048, rsa3072, rsa4096" : "ec256, ec384, rsa2048, rsa3072, rsa4096";
            if (!value(opt, inline_value, &v)) return false;
            const std::string listed = std::string(", ") + types + ",";
            if (v.empty() || listed.find(", " + v + ",") == std::string::npos)
                return fail(opt + ": \"" + v + "\" is not one of " + types);
            (account ? o.account_key_type : o.key_type) = v;
            return true;
        }
        if (opt == "--reuse-key") return flag(o.reuse_key);
        if (opt == "--lock-timeout") return number(0, 86400, &o.lock_timeout_s);
        if (opt == "--check") return flag(o.check);
        if (opt == "--emit-iis-config") {
            if (!value(opt, inline_value, &v, true)) return false;
            if (v.empty()) return fail("--emit-iis-config: the path may not be empty");
            o.iis_config_path = v;
            return true;
        }
        if (opt == "-h" || opt == "--help") return flag(o.help);
        if (opt == "--version") return flag(o.version);
        // takes_value() also ends up here for an option it does not know, and the different
        // message makes it answer that no value follows.
        return fail("unknown option " + opt + " (see --help)");
    }

    // These three hold what the options alone cannot tell: that a choice was made, whatever value
    // it has. They follow r and have initialisers, so parse_options() can leave them out of its
    // list.
    bool directory_set = false;
    bool pfx_password_set = false;
    bool hook_given = false;

    // "list" and "delete NAME" stand first among the words that are not options.
    bool action(const std::string &arg) {
        Options &o = r.options;
        // The two words count as actions only while no action and no name has been taken. After
        // "example.com" the word "list" is handed to add_name() like another name.
        if (o.action.empty() && o.names.empty() && (arg == "list" || arg == "delete")) {
            o.action = arg;
            return true;
        }
        if (o.action == "list") return fail("list takes no names (see --help)");
        // False without an error means "not mine": run() then adds the word as a name. False with
        // an error set means the word was refused.
        if (o.action != "delete") return false;
        // --cert-name fills the same field, so "delete --cert-name a b" is refused as well, while
        // "delete --cert-name a" is complete without a further word.
        if (!o.cert_name.empty()) return fail("delete takes one certificate name");
        if (std::string why = cert_name_problem(arg); !why.empty())
            return fail("delete: \"" + shown_name(arg) + "\" " + why);
        o.cert_name = arg;
        o.cert_name_given = true;
        return true;
    }

    // Two stages: read the words from left to right until one fails, then check the choices
    // against each other. Checks across options belong in the second stage, since in the first a
    // later word may still supply what is absent.
    void run() {
        bool names_only = false;
        // Copied before the parse, which stops at the first error, so the list is complete either
        // way. The program's name is left out; this is the form options_in() takes.
        for (int a = 1; a < argc; a++) r.options.arguments.push_back(argv[a]);
        for (; i < argc && r.error.empty(); i++) {
            std::string arg = argv[i];
            // Only the first "--" is a separator; a second one is treated as a word like the rest.
            if (!names_only && arg == "--") {
                // The size test leaves a lone "-" to the branch for names, where add_name() judges
                // it.
                names_only = true;
            } else if (!names_only && arg.size() > 1 && arg[0] == '-') {
                // The result can be dropped because a failure has set r.error, which the loop
                // condition reads.
                option(arg);
            } else if (!action(arg) && r.error.empty()) {
                add_name(arg, "name");
            }
        }
        if (!r.error.empty()) return;
        Options &o = r.options;
        // Asking for help or the version ends here, so neither needs a name. A mistake in reading
        // the words has already been reported above.
        if (o.help || o.version) return;
        // Without names a run takes its lineage's (resolve_lineage).
        const bool lineage_named = o.cert_name_given || o.storage_given;
        // One chain, so at most one message results and the order decides which. The checks for
        // delete, --revoke and --reason come before the return for actions; those on modes, names,
        // .pfx and account binding come after it, as list and delete have no use for them.
        if (o.action == "delete" && o.cert_name.empty()) fail("delete needs the certificate's name (see --help)");
        else if ((o.revoke_first || !o.revoke_reason.empty()) && o.action != "delete")
            fail(std::string(o.revoke_first ? "--revoke" : "--reason") +
                 " goes with delete (lumivane-acme revoke takes --reason itself)");
        else if (!o.revoke_reason.empty() && !o.revoke_first) fail("--reason needs --revoke");
        else if (!o.action.empty()) return;
        else if (!o.webroot.empty() && o.listen_given) fail("--listen and --webroot choose two modes; give one");
        else if (o.check && !o.iis_config_path.empty()) fail("--check and --emit-iis-config are two actions; give one");
        else if (o.iis_config_path.empty() && o.names.empty() && !lineage_named) fail("no names given (see --help)");
        else if (!o.iis_ccs.empty() && o.pfx_password.empty())
            fail("--iis-ccs needs the .pfx password: give --pfx-password-file or --pfx-password");
        else if (o.eab_kid.empty() != o.eab_hmac_key.empty())
            fail(o.eab_kid.empty() ? "--eab-hmac-key needs --eab-kid: External Account Binding takes both"
                                   : "--eab-kid needs --eab-hmac-key (or --eab-hmac-key-file): External Account "
                                     "Binding takes both");
        else if (!o.eab_alg.empty() && o.eab_kid.empty())
            fail("--eab-alg needs --eab-kid and --eab-hmac-key");
        if (r.error.empty()) {
            // The environment is passed in as a function, and a returned text that is not empty is
            // the error. It runs after the checks above, so it works on options that agree with
            // each other.
            std::string why = complete_transport(&o, [](const char *name) { return getenv(name); });
            if (!why.empty()) fail(why);
        }
        if (r.error.empty() && !hook_given) {
            // The variable is a fallback for an absent --deploy-hook. Set but empty, it gives an
            // empty command, the same as no hook.
            const char *hook = getenv(kDeployHookVariable);
            if (hook) o.deploy_hook = hook;
        }
    }
};

}  // namespace

// Parses the whole command line, argv[0] being the program's name. Failure shows as text in the
// result's error. The options may then be half filled, so a caller has to look at the error first.
ParseResult parse_options(int argc, char **argv) {
    // The four values follow the order in which the fields are declared; a field put before r
    // would shift them.
    Parser p{argc, argv, 1, {}};
    p.run();
    // A member of a local is not moved by itself on return, so without std::move the strings and
    // lists would be copied.
    return std::move(p.r);
}

namespace {

// The options that take a value, as separate words: the parser itself
// says so, asking for the value of an option given last, so no list of them
// can fall behind a new option.
bool takes_value(const std::string &option) {
    // A value after '=' is part of the same word, so the next word does not belong to the option.
    if (option.find('=') != std::string::npos) return false;
    std::string program = "lumivane-acme", word = option;
    // The parser takes char **, hence the local copies whose data() can be written to. The null
    // ends the array as it does in main's argv.
    char *argv[] = {program.data(), word.data(), nullptr};
    // With the option as the last word, reading its value fails before a file is opened or a
    // setting made. "--days" gives "--days needs a value" and is a match; "--force" gets as far as
    // the complaint about absent names and is not.
    return parse_options(2, argv).error == option + " needs a value";
}

}  // namespace

std::vector<Argument> options_in(const std::vector<std::string> &arguments) {
    std::vector<Argument> out;
    bool names_only = false;
    for (size_t i = 0; i < arguments.size(); i++) {
        const std::string &arg = arguments[i];
        if (!names_only && arg == "--") {
            names_only = true;
            out.push_back({"--", {arg}});
        } else if (!names_only && arg.size() > 1 && arg[0] == '-') {
            // Split as in option(): long options alone, at the first '='. The token keeps the
            // whole word and only the entry's name is shortened.
            const size_t eq = arg.rfind("--", 0) == 0 ? arg.find('=') : std::string::npos;
            Argument a{eq == std::string::npos ? arg : arg.substr(0, eq), {arg}};
            // The word after such an option is taken even when it begins with '-', as value()
            // does. An option that stands last without its value keeps a single token.
            if (eq == std::string::npos && takes_value(arg) && i + 1 < arguments.size())
                a.tokens.push_back(arguments[++i]);
            out.push_back(std::move(a));
        } else {
            // An empty name marks a plain word. same_setting() counts on that and treats it like
            // -d. The words "list" and "delete" come out in this form too.
            out.push_back({"", {arg}});
        }
    }
    return out;
}

// Expects the bare name that options_in() gives, as the comparison is exact: "--json" matches and
// "--json=x" would not. For the same reason both spellings of an option are listed. --pfx-password
// is in the list and --pfx-password-file is not, so the two forms are treated differently. --jobs
// belongs to renew.
bool one_shot_option(const std::string &option) {
    static const char *const kOneShot[] = {"--force", "--break-my-certs", "--json",    "--check", "-v",
                                           "--verbose", "-q",             "--quiet",   "--yes",   "-h",
                                           "--help",  "--version",        "--jobs",    "--pfx-password",
                                           "--emit-iis-config", "--eab-hmac-key", "--eab-hmac-key-file"};
    for (const char *o : kOneShot)
        if (option == o) return true;
    return false;
}

// Tells whether two names from options_in() set the same thing, so that one can take the place of
// the other. Equal names always do; different ones do when they share a group.
bool same_setting(const std::string &a, const std::string &b) {
    // 0 means no group. It must not count as a match, or "--days" and "--email", both 0, would
    // pass for one setting. Two options that option() or run() treats as alternatives belong in
    // one group.
    auto group = [](const std::string &o) -> int {
        if (o == "-d" || o == "--domain" || o.empty()) return 1;
        if (o == "--listen" || o == "--webroot") return 2;
        if (o == "--directory" || o == "--staging") return 3;
        if (o == "--pfx-password" || o == "--pfx-password-file") return 4;
        if (o == "-v" || o == "--verbose" || o == "-q" || o == "--quiet") return 5;
        return 0;
    };
    return a == b || (group(a) != 0 && group(a) == group(b));
}

// The directories and the storage root come from their constants. The other defaults and limits,
// such as 16 names, 60 seconds or port 8080, are typed into the text and have to be changed by
// hand along with the code.
std::string help_text() {
    // The first piece is made a std::string so that + can join the constants to it; the literals
    // between them are joined by the compiler.
    return std::string(
               "Usage: lumivane-acme [OPTION]... NAME...\n"
               "       lumivane-acme revoke|account [OPTION]... [NAME]\n"
               "       lumivane-acme [OPTION]... --cert-name CERT   (the names and settings\n"
               "                                                   of its last run)\n"
               "       lumivane-acme list [--json] [--storage-root DIR]\n"
               "       lumivane-acme delete CERT [--yes] [--revoke [--reason R]] [--json] [--storage-root DIR]\n"
               "       lumivane-acme renew [OPTION]...\n"
               "Obtains or renews a TLS certificate for the NAMEs from an ACME CA, proving\n"
               "control of each name with HTTP-01. Run it twice a day: it renews only when due.\n"
               "\n"
               "Names and CA:\n"
               "  NAME, -d, --domain NAME  a name the certificate covers (repeatable, at most 16):\n"
               "                           a host name, or an IP address (192.0.2.1, 2001:db8::1;\n"
               "                           Let's Encrypt: only with --profile shortlived)\n"
               "  --directory URL          the CA's ACME directory\n"
               "                           (default: ") +
           kProductionDirectory +
           ")\n"
           "  --staging                Let's Encrypt's staging directory\n"
           "                           (" +
           kStagingDirectory +
           ")\n"
           "  --email ADDR             contact address of the ACME account (default: none)\n"
           "  --ca-bundle FILE         also trust the CA certificates in FILE (PEM), for a CA\n"
           "                           whose root is not built in (an internal CA)\n"
           "  --system-trust           also trust the system's store of root certificates\n"
           "                           (default for a CA other than Let's Encrypt when no\n"
           "                           --ca-bundle is given)\n"
           "  --proxy URL              reach the CA through this HTTP proxy, as\n"
           "                           http://[USER:PASSWORD@]HOST:PORT (default:\n"
           "                           $HTTPS_PROXY, unless $NO_PROXY names the CA; \"\": none)\n"
           "  --insecure               do not verify the CA's TLS certificate; for test CAs\n"
           "                           only (such as Pebble), never for a real CA; warns,\n"
           "                           and is refused with Let's Encrypt's production CA\n"
           "  --eab-kid KID            External Account Binding: the key id the CA issued,\n"
           "                           for a CA that ties ACME accounts to its own accounts\n"
           "  --eab-hmac-key-file FILE ... and its base64url HMAC key, the first line of FILE\n"
           "  --eab-hmac-key KEY       the same with KEY; warns, as the process list shows it\n"
           "  --eab-alg ALG            the MAC: HS256 (default), HS384 or HS512\n"
           "  --preferred-chain NAME   of the chains the CA offers, store the one whose top\n"
           "                           certificate is issued by NAME (a root's common name);\n"
           "                           the CA's default chain when none is\n"
           "  --cert-name CERT         the certificate's name, which names its folder under\n"
           "                           the storage root (default: the lineage already\n"
           "                           holding these names, else the first NAME)\n"
           "  --storage-root DIR       where the certificates and the shared accounts\n"
           "                           (DIR/accounts/<CA host>/<hash>) live\n"
           "                           (default: " +
           kStorageRoot +
           ")\n"
           "  --storage DIR            the certificate's folder itself (default: the\n"
           "                           storage root's CERT; an IPv6 address with '-' for\n"
           "                           ':', as 2001-db8--1); its parent holds the accounts\n"
           "  --break-my-certs         let a certificate move to another CA (so does --force)\n"
           "\n"
           "Answering the challenge (standalone unless --webroot):\n"
           "  --listen [ADDR:]PORT     the tool's own HTTP listener (default: 127.0.0.1:8080,\n"
           "                           behind the web server that owns port 80); ADDR is IPv4\n"
           "                           (0.0.0.0) or IPv6 in brackets ([::], [2001:db8::1]);\n"
           "                           a PORT alone listens on every IPv6 and IPv4 address\n"
           "                           (80: facing the CA itself)\n"
           "  --webroot DIR            write the answers as files under\n"
           "                           DIR/.well-known/acme-challenge for the web server\n"
           "  --skip-preflight         do not check that every name serves its answer before\n"
           "                           the CA is asked (default: check)\n"
           "\n"
           "Renewal:\n"
           "  --days N                 renew when the certificate has N days or fewer left, in\n"
           "                           place of the default: when a third of its lifetime is\n"
           "                           left (half for lifetimes under ten days); both stand\n"
           "                           behind the CA's renewal window\n"
           "  --profile NAME           order with the CA's profile NAME (one its directory\n"
           "                           lists; default: the CA's choice)\n"
           "  --profile-fallback       when the CA refuses or does not offer the --profile,\n"
           "                           order without one (warns) instead of failing\n"
           "  --force                  renew even when the stored certificate is still good;\n"
           "                           with --emit-iis-config, replace a web.config this tool\n"
           "                           did not write, keeping the old one as a dated backup\n"
           "  --no-ari                 ignore the CA's renewal window (RFC 9773) and decide by\n"
           "                           --days alone, without contacting the CA\n"
           "  --deploy-hook CMD        run CMD with /bin/sh after a new certificate is stored;\n"
           "                           LUMIVANE_ACME_* variables name the files and names\n"
           "                           (default: $LUMIVANE_ACME_DEPLOY_HOOK, if set and not\n"
           "                           empty; else none)\n"
           "  --pfx-password-file FILE also write certificate.pfx (PKCS#12: chain and key)\n"
           "                           beside the PEM files, encrypted with the first line of\n"
           "                           FILE as its password (default: no .pfx)\n"
           "  --pfx-password PASS      the same with PASS; warns, as the process list shows it\n"
           "  --iis-ccs DIR            also write DIR/<NAME>.pfx for every NAME, for IIS's\n"
           "                           Centralized Certificate Store (needs a .pfx password)\n"
           "  --key-type TYPE          the certificate key: ec256 (default), ec384, rsa2048,\n"
           "                           rsa3072 or rsa4096\n"
           "  --reuse-key              keep the stored certificate key when renewing (a new\n"
           "                           key of --key-type when none is stored yet); a stored\n"
           "                           key of another type than --key-type is an error\n"
           "  --account-key-type TYPE  a new account key: ec256 (default), rsa2048, rsa3072\n"
           "                           or rsa4096; an existing account.key is kept whatever\n"
           "                           its type (a warning says so)\n"
           "  --lock-timeout S         wait at most S seconds for another run on the same\n"
           "                           storage directory (default: 60)\n"
           "\n"
           "Other actions:\n"
           "  list                     one line per certificate under the storage root: names,\n"
           "                           CA, expiry, renewal window, last result, back-off\n"
           "  delete CERT              remove the certificate's folder (not the shared\n"
           "                           account) after asking on the terminal\n"
           "  --yes                    delete without asking\n"
           "  --revoke [--reason R]    delete: revoke the certificate first (as revoke\n"
           "                           does); nothing is deleted when that fails\n"
           "  --check                  dry run: order, publish the answers, print the challenge\n"
           "                           report with the live self-check, withdraw; the CA is not\n"
           "                           asked to validate, and the order's pending\n"
           "                           authorizations are deactivated at the CA\n"
           "  --emit-iis-config PATH   write the IIS web.config for the chosen mode (proxy to\n"
           "                           the listener's port, or static files for --webroot)\n"
           "                           and exit; an existing web.config that this tool did\n"
           "                           not write is refused (merge the rule by hand, or --force)\n"
           "\n"
           "Account and revocation, on one storage folder (--storage DIR, or a NAME):\n"
           "  revoke [--reason R] [--with-cert-key]\n"
           "                           revoke the stored certificate, signed with the account\n"
           "                           key (with the certificate's own key when the account\n"
           "                           is gone, or with --with-cert-key), and mark the stored\n"
           "                           set so that the next run replaces it; R is an RFC 5280\n"
           "                           name: unspecified (default), keyCompromise, superseded,\n"
           "                           cessationOfOperation, affiliationChanged, cACompromise,\n"
           "                           privilegeWithdrawn, aACompromise\n"
           "  account                  show the ACME account: URL, status, contact, key type\n"
           "                           and thumbprint\n"
           "  account --rollover       change the account key; the old key stays until the\n"
           "                           CA has confirmed the new one\n"
           "  account --deactivate     deactivate the account for good; asks at a terminal,\n"
           "                           or give --yes\n"
           "\n"
           "Every certificate at once (lumivane-acme renew [OPTION]...):\n"
           "  renew                    renew every due certificate under the storage root,\n"
           "                           each with the settings kept in its folder, each in a\n"
           "                           process of its own; with --force, --json, -v, -q and:\n"
           "  --storage-root DIR       the certificates' folders\n"
           "                           (default: " + std::string(kStorageRoot) + ")\n"
           "  --jobs N                 at most N at once, 1 to 64 (default: 4)\n"
           "  --max-failures N         pause a certificate after N failures in a row\n"
           "                           (default: 20); --force tries it again\n"
           "  --failure-hook CMD       run CMD once per failed certificate (see renew --help)\n"
           "\n"
           "Output:\n"
           "  --json                   one JSON object on standard output, for scripts\n"
           "  -v, --verbose            show the library's narration as well\n"
           "  -q, --quiet              print errors only\n"
           "  --log FILE               append the run log to FILE (default: no log file)\n"
           "  --log-level N            0 ERROR, 1 WARN, 2 INFO, 3 DEBUG, 4 TRACE (default: 2)\n"
           "  -h, --help               this text\n"
           "  --version                the tool's and the library's version\n"
           "\n"
           "Exit status: 0 issued, still valid or check passed; 1 failure (the reason on\n"
           "standard error); 2 usage error; 130 or 143 when stopped by SIGINT or SIGTERM.\n";
}

}  // namespace cli
