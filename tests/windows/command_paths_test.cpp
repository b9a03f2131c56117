// SPDX-License-Identifier: Apache-2.0
// The command's path options on Windows: backslashes separate, quotes and
// control characters stay refused, and what reaches the library's
// configuration holds slashes that Windows reads as the same path.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "options.h"
#include "platform.h"

namespace {

cli::ParseResult parse(std::vector<std::string> args) {
    args.insert(args.begin(), "lumivane-acme");
    std::vector<char *> argv;
    for (std::string &a : args) argv.push_back(a.data());
    return cli::parse_options((int)argv.size(), argv.data());
}

}  // namespace

TEST(CommandPaths, BackslashesAreSeparatorsInPathOptionsOnly) {
    cli::ParseResult r = parse({"--storage", "C:\\ProgramData\\acme", "--webroot", "C:\\inetpub\\site", "--log",
                                "\\\\server\\share\\acme.log", "a.example"});
    ASSERT_EQ(r.error, "");
    EXPECT_EQ(r.options.storage, "C:\\ProgramData\\acme");
    EXPECT_EQ(r.options.webroot, "C:\\inetpub\\site");
    EXPECT_EQ(r.options.log_file, "\\\\server\\share\\acme.log");
    r = parse({"--emit-iis-config", "C:\\inetpub\\site\\web.config"});
    ASSERT_EQ(r.error, "");
    EXPECT_EQ(r.options.iis_config_path, "C:\\inetpub\\site\\web.config");

    struct Case {
        std::vector<std::string> args;
        std::string error;
    };
    const Case refused[] = {
        {{"--storage", "C:\\a\"b", "a.example"}, "--storage: the path may not contain a double quote or a control character"},
        {{"--webroot", "C:\\site\n", "a.example"}, "--webroot: the path may not contain a double quote or a control character"},
        // Not a path: a backslash there would mean something else to the library.
        {{"--email", "a\\b@example.com", "a.example"},
         "--email: the value may not contain a double quote, a backslash or a control character"},
    };
    for (const Case &c : refused) {
        SCOPED_TRACE(c.error);
        EXPECT_EQ(parse(c.args).error, c.error);
    }
}

TEST(CommandPaths, TheLibrarySeesSlashes) {
    EXPECT_EQ(platform::library_path("C:\\inetpub\\site"), "C:/inetpub/site");
    EXPECT_EQ(platform::library_path("\\\\server\\share\\acme"), "//server/share/acme");
    EXPECT_EQ(platform::library_path("C:/mixed\\path"), "C:/mixed/path");
}
