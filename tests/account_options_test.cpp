// SPDX-License-Identifier: Apache-2.0
// The command's External Account Binding and chain options: how they are
// read, and a run against a CA that requires the binding, in which the
// HMAC key shows up nowhere.
#include <gtest/gtest.h>
#include <mbedtls/x509_crt.h>

#include <fstream>
#include <string>
#include <vector>

#include "options.h"
#include "support/command.h"
#ifndef _WIN32
#include "support/e2e_env.h"
#endif
#include "support/mbedtls_owners.h"
#include "support/pebble.h"

using namespace testsupport;

namespace {

constexpr char kKey[] = "zWNDZM6eQGHWpSRTPal5eIUYFTu7EajVIoguysqZ9wG44nMEtx3MUAsUDkMTQ12W";

// Puts the program name in front, where argv[0] belongs, and a domain at the end, so that a case
// fails for its own options and not for a missing domain.
cli::ParseResult parse(std::vector<std::string> args) {
    args.insert(args.begin(), "lumivane-acme");
    args.push_back("a.example");
    // The pointers lead into the strings of args, so args may not grow or shrink once they are
    // taken.
    std::vector<char *> argv;
    for (std::string &a : args) argv.push_back(a.data());
    return cli::parse_options((int)argv.size(), argv.data());
}

// Binary mode keeps "\r\n" as written on every platform. The stream is a temporary, so the file is
// closed and complete when the function returns.
void write_text(const std::string &path, const std::string &text) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

}  // namespace

TEST(AccountOptions, ReadAndRefusedWithoutQuotingTheKey) {
    TempDir tmp;
    // Only the first line is the key: the CRLF and the line after it must not end up in the
    // option's value.
    write_text(tmp.file("key"), std::string(kKey) + "\r\nsecond line\n");
    // The algorithm is given in lower case and comes back as HS512.
    cli::ParseResult r = parse({"--eab-kid", "kid-1", "--eab-hmac-key-file", tmp.file("key"), "--eab-alg", "hs512",
                                "--preferred-chain", "ISRG Root X1"});
    ASSERT_EQ(r.error, "");
    EXPECT_EQ(r.options.eab_kid, "kid-1");
    EXPECT_EQ(r.options.eab_hmac_key, kKey);
    EXPECT_EQ(r.options.eab_alg, "HS512");
    // The options record where the key came from: false for a key file, true below for a key given
    // as an argument.
    EXPECT_FALSE(r.options.eab_key_on_command_line);
    EXPECT_EQ(r.options.preferred_chain, "ISRG Root X1");
    EXPECT_TRUE(parse({"--eab-kid", "k", "--eab-hmac-key", kKey}).options.eab_key_on_command_line);

    const std::string short_key = "c2VjcmV0LWhtYWM";  // 11 bytes
    // Each case pairs arguments with the complete error text. The messages name the option and at
    // most the key's lengths, so a quoted key would break the comparison.
    const std::pair<std::vector<std::string>, std::string> refused[] = {
        {{"--eab-kid", "k"}, "--eab-kid needs --eab-hmac-key (or --eab-hmac-key-file): External Account Binding takes both"},
        {{"--eab-hmac-key", kKey}, "--eab-hmac-key needs --eab-kid: External Account Binding takes both"},
        {{"--eab-kid", "k", "--eab-hmac-key", std::string(kKey) + "="},
         "--eab-hmac-key: the key is not base64url text (letters, digits, - and _, no padding)"},
        {{"--eab-kid", "k", "--eab-hmac-key", short_key},
         "--eab-hmac-key: the key decodes to 11 bytes (from 15 characters); a CA's HMAC key has 16 to 256"},
        {{"--eab-kid", "k", "--eab-hmac-key", kKey, "--eab-hmac-key-file", tmp.file("key")},
         "--eab-hmac-key and --eab-hmac-key-file give the key twice"},
        {{"--eab-kid", "k", "--eab-hmac-key-file", tmp.file("absent")},
         "--eab-hmac-key-file: cannot read \"" + tmp.file("absent") + "\""},
        {{"--eab-kid", "k", "--eab-hmac-key", kKey, "--eab-alg", "HS1"}, "--eab-alg: give HS256, HS384 or HS512"},
        {{"--eab-alg", "HS256"}, "--eab-alg needs --eab-kid and --eab-hmac-key"},
        {{"--preferred-chain", ""}, "--preferred-chain: the value may not be empty"},
    };
    for (const auto &[args, message] : refused) EXPECT_EQ(parse(args).error, message) << args[0];
}

#ifndef _WIN32
namespace {

// Follows the chain to its last certificate and returns that one's whole issuer name as text. A
// chain file usually ends before the root, so this issuer tells which root the chain leads to.
std::string issuer_cn_of_top(const std::string &pem) {
    CrtOwner crt;
    // The length includes the terminating zero, which mbedTLS needs to recognise PEM. A positive
    // result, meaning that some certificates could not be read, counts as a failure too.
    if (mbedtls_x509_crt_parse(crt.get(), reinterpret_cast<const unsigned char *>(pem.c_str()), pem.size() + 1) != 0)
        return "(not a chain)";
    const mbedtls_x509_crt *top = crt.get();
    while (top->next && top->next->raw.p) top = top->next;
    char dn[512];
    mbedtls_x509_dn_gets(dn, sizeof dn, &top->issuer);
    return dn;
}

}  // namespace

// Runs the real command twice against a CA that requires a binding, first without the key and then
// with it, and searches what the second run leaves behind for the key.
TEST(AccountOptions, CommandBindsTheAccountAndShowsTheKeyNowhere) {
    PebbleOptions options;
    options.always_valid = true;
    options.eab_required = true;
    options.eab_keys = {{"kid-cmd", kKey}};
    // A second root gives --preferred-chain a real choice. Its certificate is read below, and the
    // issued chain has to lead to it.
    options.alternate_roots = 1;
    Pebble pebble(options);
    ASSERT_TRUE(pebble.ok()) << pebble.output();
    CrtOwner root;
    const std::string root_pem = pebble.root_pem(1);
    ASSERT_EQ(mbedtls_x509_crt_parse(root.get(), reinterpret_cast<const unsigned char *>(root_pem.c_str()),
                                     root_pem.size() + 1),
              0);
    char root_dn[512];
    mbedtls_x509_dn_gets(root_dn, sizeof root_dn, &root.get()->subject);
    // Takes what follows "CN=", so "CN=Some Root" gives "Some Root". This relies on the common
    // name being the last part of the subject.
    const std::string root_cn = std::string(root_dn).substr(std::string(root_dn).find("CN=") + 3);

    TempDir tmp;
    const std::string store = tmp.file("store"), log = tmp.file("run.log");
    write_text(tmp.file("key"), std::string(kKey) + "\n");
    std::vector<std::string> args = {LUMIVANE_ACME_TOOL, "--directory", pebble.directory_url()};
    for (const std::string &a : pebble.trust_args()) args.push_back(a);
    // Level 4 is the TRACE level, so the search for the key further down covers the most detailed
    // entries as well.
    for (const std::string &a : std::vector<std::string>{"--storage", store, "--listen",
                                                         "127.0.0.1:" + std::to_string(free_port()), "--skip-preflight",
                                                         "--log", log, "--log-level", "4", "--json"})
        args.push_back(a);
    args.push_back("a.lumivane.test");

    CommandResult without = run_command(args);
    EXPECT_EQ(without.exit_code, 1);
    EXPECT_NE(without.err.find("--eab-kid and --eab-hmac-key"), std::string::npos) << without.err;

    std::vector<std::string> with = args;
    // Inserted before the last element, which is the domain, so the options stay ahead of it.
    with.insert(with.end() - 1, {"--eab-kid", "kid-cmd", "--eab-hmac-key-file", tmp.file("key"), "--preferred-chain",
                                 root_cn});
    CommandResult issued = run_command(with);
    ASSERT_EQ(issued.exit_code, 0) << issued.err << issued.out << pebble.output();
    // Compares full names, not just the common name that was passed to --preferred-chain.
    EXPECT_EQ(issuer_cn_of_top(read_file(store + "/fullchain.pem")), root_dn);

    EXPECT_EQ(issued.out.find(kKey), std::string::npos);
    EXPECT_EQ(issued.err.find(kKey), std::string::npos);
    EXPECT_EQ(read_file(log).find(kKey), std::string::npos);
    // Shows that the log does hold the binding's entry, so the key isn't absent merely because
    // nothing was logged.
    EXPECT_NE(read_file(log).find("external account binding kid=kid-cmd alg=HS256"), std::string::npos);
    for (const std::string &name : files_in(store))
        EXPECT_EQ(read_file(store + "/" + name).find(kKey), std::string::npos) << name;
}
#endif
