// SPDX-License-Identifier: Apache-2.0
// The lumivane-acme command without a CA: what it refuses, what it prints
// about itself, the web.config it writes, and a CA it cannot reach.
#include <gtest/gtest.h>
#include <sys/stat.h>
#ifndef _WIN32
#include <sys/wait.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>
#endif

#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <set>
#include <string>
#include <vector>

#include "ca_rules.h"
#include "host_name.h"
#include "lineage.h"
#include "options.h"
#include "support/command.h"
#include "support/e2e_env.h"
#include "support/fake_ca.h"
#include "support/idle_listener.h"
#include "support/key_fixtures.h"
#include "support/file_access.h"
#include "support/process.h"
#include "support/json_doc.h"

using namespace testsupport;

namespace {

// The path comes from a macro the build defines. run_command starts it through tool(), and the
// user-switching test hands it to execl directly.
const std::string kTool = LUMIVANE_ACME_TOOL;

#ifdef _WIN32
// Backslashes separate a Windows path's parts: path options refuse only
// quotes and control characters there.
const std::string kStorageRefused = "C:\\acme\"";
// Each refusal constant starts at the colon, so a case puts the option in front: "--storage" +
// kPathRefusal gives the whole message.
const std::string kPathRefusal = ": the path may not contain a double quote or a control character";
#else
// The C++ escape leaves one backslash in the value, C:\acme, and that single character is what
// gets it refused here.
const std::string kStorageRefused = "C:\\acme";
// This is the same wording the table of refusals expects for --email and --directory on every
// platform; on Windows just the path options differ.
const std::string kPathRefusal = ": the value may not contain a double quote, a backslash or a control character";
#endif

// Runs the built program, so a test sees its exit code, standard output and standard error as a
// shell would. args is taken by value because the program's path is put in front of it; the
// caller's list stays as it was.
CommandResult tool(std::vector<std::string> args) {
    args.insert(args.begin(), kTool);
    return run_command(args);
}

// True for files and folders alike, following symbolic links. Any failure of stat counts as
// absent, so a path this process may not look up also gives false.
bool exists(const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

// Binary mode keeps line ends as given on Windows too, which the tests with "\r\n" texts and byte
// comparisons need. The stream closes on return, so a command started afterwards reads the whole
// text.
void write_file(const std::string &path, const std::string &text) {
    std::ofstream f(path, std::ios::binary);
    f << text;
}

// The options a text names: "--word" tokens (and -d -v -q -h).
std::set<std::string> options_named(const std::string &text) {
    std::set<std::string> out;
    // An option counts when it starts the text or follows a blank, a comma, "[" or "(", so a
    // hyphen inside a word is passed over. The final \b lets "--listen=PORT" give --listen, and
    // keeps a word such as "-days" from being taken for -d. Group 1 leaves out the character in
    // front.
    std::regex option(R"((?:^|[\s,\[(])(--[a-z][a-z-]*|-[dvqh])\b)");
    for (auto it = std::sregex_iterator(text.begin(), text.end(), option); it != std::sregex_iterator(); ++it)
        out.insert((*it)[1]);
    // As a set, the result ignores how often and in which order a text names its options, so help
    // and man page can be compared directly.
    return out;
}

// The command's own reading of a command line.
cli::ParseResult parse(std::vector<std::string> args) {
    // The program name has to go in before the pointers below are taken: inserting later could
    // move the strings and leave argv dangling.
    args.insert(args.begin(), "lumivane-acme");
    std::vector<char *> argv;
    // data() gives a writable, null-terminated buffer, as an argv of char * needs. The pointers
    // hold for as long as args is neither changed nor destroyed, that is, until this function
    // returns.
    for (std::string &a : args) argv.push_back(a.data());
    return cli::parse_options((int)argv.size(), argv.data());
}

#ifndef _WIN32
// An environment file as systemd's EnvironmentFile= reads it: KEY=VALUE lines,
// # and ; comments; in a value, quotes group and are removed ('...' takes all
// literally, "..." lets a backslash escape " \ ` $), a backslash outside them
// escapes the next character, and trailing blanks go. The last assignment wins.
std::map<std::string, std::string> read_environment_file(const std::string &text) {
    std::map<std::string, std::string> env;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        size_t start = line.find_first_not_of(" \t");
        // A comment mark counts just as the first character that is not blank. In "KEY=a#b" the #
        // belongs to the value.
        if (start == std::string::npos || line[start] == '#' || line[start] == ';') continue;
        size_t eq = line.find('=', start);
        if (eq == std::string::npos) continue;
        std::string key = line.substr(start, eq - start);
        // Turns "KEY =" into "KEY". For a key of blanks alone find_last_not_of gives npos, and
        // npos + 1 wraps to 0, so the whole key is erased rather than an out-of-range position
        // used.
        key.erase(key.find_last_not_of(" \t") + 1);
        std::string value;
        size_t kept = 0;  // length without trailing blanks outside quotes
        // Blanks after the "=" are skipped. When nothing else follows, i is npos, the loop does
        // not run, and the key gets an empty value.
        size_t i = line.find_first_not_of(" \t", eq + 1);
        for (; i != std::string::npos && i < line.size(); ++i) {
            char c = line[i];
            if (c == '\'' || c == '"') {
                // Starts by stepping over the opening quote and stops on the closing one, which
                // the outer loop's ++i then passes. A quote left open runs to the end of the line.
                for (++i; i < line.size() && line[i] != c; ++i) {
                    // Within double quotes the backslash is dropped before one of the four listed
                    // characters and kept before anything else: "a\"b" gives a"b, while "a\nb"
                    // keeps its backslash and n.
                    if (c == '"' && line[i] == '\\' && i + 1 < line.size() &&
                        std::string("\"\\`$").find(line[i + 1]) != std::string::npos)
                        ++i;
                    value += line[i];
                }
                // Blanks inside quotes count as part of the value, so 'a ' keeps both characters
                // even at the end of the line.
                kept = value.size();
            } else if (c == '\\' && i + 1 < line.size()) {
                // Takes the next character as it is, so an escaped blank at the end survives. A
                // backslash that ends the line has nothing to escape and falls to the branch
                // below, which keeps it.
                value += line[++i];
                kept = value.size();
            } else {
                value += c;
                // A bare blank is added but not counted yet; the next other character counts it
                // in. For "a b" followed by two blanks, value grows to 5 characters while kept
                // stays at 3.
                if (c != ' ' && c != '\t') kept = value.size();
            }
        }
        // Cuts the uncounted blanks off. Assigning through [] replaces an earlier value of the
        // same key, which lets the tests override a setting by appending a line.
        env[key] = value.substr(0, kept);
    }
    return env;
}

// The arguments after the program in the unit's ExecStart=, with $NAME words
// replaced by the blank-separated words of the variable's value.
std::vector<std::string> exec_start_args(const std::string &unit, const std::map<std::string, std::string> &env) {
    std::smatch m;
    // The leading newline ties the match to the start of a line, so the setting cannot be found on
    // the unit's very first line. A unit without it gives no arguments, and the parser then
    // reports that no names were given.
    if (!std::regex_search(unit, m, std::regex("\nExecStart=([^\n]*)"))) return {};
    std::istringstream words(m[1].str());
    std::vector<std::string> args;
    std::string word;
    // parse() puts a program name in front itself, so this one is read and dropped.
    words >> word;  // the program
    while (words >> word) {
        std::smatch v;
        // regex_match covers the whole word: $NAME and ${NAME} are expanded, while a word that
        // merely contains a reference is passed on as written.
        if (!std::regex_match(word, v, std::regex(R"(\$\{?([A-Za-z_][A-Za-z0-9_]*)\}?)"))) {
            args.push_back(word);
            continue;
        }
        auto it = env.find(v[1].str());
        // An unknown variable is treated like an empty one and adds no argument at all, not an
        // empty one.
        std::istringstream parts(it == env.end() ? "" : it->second);
        // Splitting at blanks is what lets one variable carry several names or options. Quotes
        // have no meaning at this stage.
        for (std::string part; parts >> part;) args.push_back(part);
    }
    return args;
}
#endif

}  // namespace

// Behind a web server the listener needs loopback only; a port alone is the
// listener facing the CA, on every address of both families ("::", which the
// library binds dual-stack); 0.0.0.0 stays IPv4 only.
TEST(Cli, ListenAddressByOption) {
    struct Case {
        std::vector<std::string> args;
        std::string addr;
        int port;
    };
    // Both spellings, "--listen X" and "--listen=X", must give the same result, and brackets are
    // not part of the address handed on. The row with eight groups is the full form without "::".
    // The counterparts that must be refused, such as seven or nine groups, stand in the table of
    // usage errors.
    const Case cases[] = {
        {{}, "127.0.0.1", 8080},
        {{"--listen", "80"}, "::", 80},
        {{"--listen=8081"}, "::", 8081},
        {{"--listen", "0.0.0.0:8080"}, "0.0.0.0", 8080},
        {{"--listen", "0.0.0.0:80"}, "0.0.0.0", 80},
        {{"--listen", "192.0.2.10:9000"}, "192.0.2.10", 9000},
        {{"--listen", "[::]:80"}, "::", 80},
        {{"--listen", "[2001:db8::1]:8080"}, "2001:db8::1", 8080},
        {{"--listen=[::1]:8080"}, "::1", 8080},
        {{"--listen", "[1:2:3:4:5:6:7:8]:80"}, "1:2:3:4:5:6:7:8", 80},
        {{"--listen", "[::ffff:192.0.2.1]:80"}, "::ffff:192.0.2.1", 80},
        {{"--listen", "[fe80::]:80"}, "fe80::", 80},
    };
    for (const Case &c : cases) {
        // The case is const, so the name is added to a copy. It is needed because a command line
        // without names is refused, and it goes last so that front() shows the option in the
        // trace.
        std::vector<std::string> args = c.args;
        args.push_back("a.example");
        SCOPED_TRACE(args.front());
        cli::ParseResult r = parse(args);
        // The fields are worth comparing only after a successful parse. A failed ASSERT leaves the
        // whole test, so the remaining cases are not run then.
        ASSERT_EQ(r.error, "");
        EXPECT_EQ(r.options.listen_addr, c.addr);
        EXPECT_EQ(r.options.listen_port, c.port);
    }
}

#ifndef _WIN32
// The packaged unit runs the example environment file's command line as
// systemd splits it; the deploy hook has a variable of its own, so a hook
// command with blanks and quotes arrives whole, and the example names no hook
// file that is not there.
TEST(Cli, PackagedUnitRunsTheExampleEnvironmentFile) {
    const std::string unit = read_file(std::string(LUMIVANE_SOURCE_DIR) + "/packaging/lumivane-acme@.service.in");
    const std::string example = read_file(std::string(LUMIVANE_SOURCE_DIR) + "/packaging/example.env");
    // Checked first so that an unreadable file is reported as such and not as a confusing parse
    // error further down.
    ASSERT_FALSE(unit.empty());
    ASSERT_FALSE(example.empty());
    std::smatch documented;  // the hook the example's comment offers
    // The captured group starts after the "#", so appending it to the file turns the commented
    // suggestion into a real assignment. documented points into example, which therefore has to
    // outlive it.
    ASSERT_TRUE(std::regex_search(example, documented, std::regex("\n#\\s*(LUMIVANE_ACME_DEPLOY_HOOK=[^\n]+)")));
    struct Case {
        const char *what;
        std::string env_file;
        std::string hook;
    };
    // Each variant is the shipped file plus at most one line at its end, which wins over an
    // earlier assignment. In the last case the single quotes go and all inside them stays, so the
    // hook keeps its double quotes, its $ and the blank in "/srv/a b".
    const Case cases[] = {
        {"as shipped", example, ""},
        {"with the hook its comment offers", example + documented[1].str() + "\n", "systemctl reload nginx"},
        {"with a hook quoted whole", example + "LUMIVANE_ACME_DEPLOY_HOOK='cp \"$LUMIVANE_ACME_FULLCHAIN\" \"/srv/a b\"'\n",
         "cp \"$LUMIVANE_ACME_FULLCHAIN\" \"/srv/a b\""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const std::map<std::string, std::string> env = read_environment_file(c.env_file);
        // systemd hands the file's variables to the command.
        for (const auto &[k, v] : env) setenv(k.c_str(), v.c_str(), 1);
        cli::ParseResult r = parse(exec_start_args(unit, env));
        // Removed before the first assertion, because a failing ASSERT returns at once and would
        // leave the variables set for later tests in this process and for the commands they start.
        for (const auto &[k, v] : env) unsetenv(k.c_str());
        ASSERT_EQ(r.error, "");
        EXPECT_EQ(r.options.names, (std::vector<std::string>{"example.com", "www.example.com"}));
        EXPECT_EQ(r.options.webroot, "/var/www/html");
        // The shipped example points at the staging CA, so a trial with the file unchanged does
        // not go to the production one.
        EXPECT_EQ(r.options.directory, cli::kStagingDirectory);
        EXPECT_EQ(r.options.deploy_hook, c.hook);
    }
}
#endif

// Every refusal names the option or the value, exits 2 and touches nothing.
TEST(Cli, UsageErrorsNameTheOptionAndChangeNothing) {
    TempDir tmp;
    // Just a path: nothing creates it here, so its existence after a run means the refused command
    // made it.
    const std::string store = tmp.file("store");
    struct Case {
        std::vector<std::string> args;
        std::string message;
    };
    // One name more than the limit of 16: n0.example to n16.example.
    std::vector<std::string> seventeen = {"--storage", store};
    for (int i = 0; i < 17; i++) seventeen.push_back("n" + std::to_string(i) + ".example");
    const std::string pass_file = tmp.file("pass"), empty_file = tmp.file("empty");
    write_file(pass_file, "pw\n");
    // The first line is a bare CR LF. The CR has to go together with the line end; a reader that
    // dropped the LF alone would get a password of one character and accept it.
    write_file(empty_file, "\r\nsecond line\n");  // the first line is the password
    // Some rows depend on how the command line is split. "-bad-.example" is read as an option, and
    // "--" makes "-bad.example" a name. "-1" after --days is taken as its value and fails on the
    // range, not as an unknown option. The message calls a bare argument "name" and one given with
    // -d "-d".
    const std::vector<Case> cases = {
        {{}, "no names given (see --help)"},
        {{"--storage", store}, "no names given (see --help)"},
        {{"--bogus", "a.example"}, "unknown option --bogus (see --help)"},
        {{"a.example", "--email"}, "--email needs a value"},
        {{"--email", "a\"b@example.com", "a.example"},
         "--email: the value may not contain a double quote, a backslash or a control character"},
        {{"--storage", kStorageRefused, "a.example"}, "--storage" + kPathRefusal},
        {{"--webroot", "/srv/www\n", "a.example"}, "--webroot" + kPathRefusal},
        {{"--directory=https://ca.example/dir\x01", "a.example"},
         "--directory: the value may not contain a double quote, a backslash or a control character"},
        {{"--directory", "http://ca.example/dir", "a.example"},
         "--directory: \"http://ca.example/dir\" is not an https:// URL"},
        {{"--staging", "--directory", "https://ca.example/dir", "a.example"},
         "--directory and --staging name the CA twice"},
        {{"--email", "nobody", "a.example"}, "--email: \"nobody\" is not an e-mail address"},
        {{"a\"b.example"}, "name: the name may not contain a double quote, a backslash or a control character"},
        {{"-d", "a b.example"},
         "-d: \"a b.example\" is not a host name: it holds ' ', and only letters, digits, '-' and '.' may appear in "
         "one"},
        {{"*.example.com"},
         "name: \"*.example.com\" is a wildcard name; HTTP-01 cannot prove wildcards (they need DNS-01), list the "
         "exact names instead"},
        {{"-bad-.example"}, "unknown option -bad-.example (see --help)"},
        {{"--", "-bad.example"}, "name: \"-bad.example\" has a label that begins or ends with '-'"},
        {{"a..example"}, "name: \"a..example\" has an empty label"},
        {seventeen, "name: at most 16 names fit one certificate"},
        {{"--listen", "0", "a.example"},
         "--listen: \"0\" needs a port from 1 to 65535, as PORT, ADDR:PORT or [ADDR]:PORT"},
        {{"--listen", "127.0.0.1:65536", "a.example"},
         "--listen: \"127.0.0.1:65536\" needs a port from 1 to 65535, as PORT, ADDR:PORT or [ADDR]:PORT"},
        {{"--listen", "[::]:0", "a.example"},
         "--listen: \"[::]:0\" needs a port from 1 to 65535, as PORT, ADDR:PORT or [ADDR]:PORT"},
        {{"--listen", "localhost:80", "a.example"}, "--listen: \"localhost\" is not an IPv4 address"},
        {{"--listen", ":80", "a.example"}, "--listen: \"\" is not an IPv4 address"},
        {{"--listen", "[::]", "a.example"},
         "--listen: \"[::]\" needs a port after the IPv6 address, as [ADDR]:PORT"},
        {{"--listen", "[::]80", "a.example"},
         "--listen: \"[::]80\" needs a port after the IPv6 address, as [ADDR]:PORT"},
        {{"--listen", "2001:db8::1:8080", "a.example"},
         "--listen: \"2001:db8::1:8080\" needs brackets around an IPv6 address, as [ADDR]:PORT"},
        {{"--listen", "[192.0.2.1]:80", "a.example"}, "--listen: \"192.0.2.1\" is not an IPv6 address"},
        {{"--listen", "[localhost]:80", "a.example"}, "--listen: \"localhost\" is not an IPv6 address"},
        {{"--listen", "[1::2::3]:80", "a.example"}, "--listen: \"1::2::3\" is not an IPv6 address"},
        {{"--listen", "[1:2:3:4:5:6:7:8:9]:80", "a.example"},
         "--listen: \"1:2:3:4:5:6:7:8:9\" is not an IPv6 address"},
        {{"--listen", "[1:2:3:4:5:6:7]:80", "a.example"}, "--listen: \"1:2:3:4:5:6:7\" is not an IPv6 address"},
        {{"--listen", "[12345::]:80", "a.example"}, "--listen: \"12345::\" is not an IPv6 address"},
        {{"--listen", "[1:]:80", "a.example"}, "--listen: \"1:\" is not an IPv6 address"},
        {{"--listen", "[fe80::1%eth0]:80", "a.example"}, "--listen: \"fe80::1%eth0\" is not an IPv6 address"},
        {{"--listen", "80", "--webroot", "/srv", "a.example"}, "--listen and --webroot choose two modes; give one"},
        {{"--days", "-1", "a.example"}, "--days: \"-1\" is not a number from 0 to 3650"},
        {{"--days", "30x", "a.example"}, "--days: \"30x\" is not a number from 0 to 3650"},
        {{"--log-level", "5", "a.example"}, "--log-level: \"5\" is not a number from 0 to 4"},
        {{"--lock-timeout", "", "a.example"}, "--lock-timeout: \"\" is not a number from 0 to 86400"},
        {{"--force=yes", "a.example"}, "--force takes no value"},
        {{"--check", "--emit-iis-config", "web.config", "a.example"},
         "--check and --emit-iis-config are two actions; give one"},
        {{"--deploy-hook", "", "a.example"}, "--deploy-hook: the command may not be empty"},
        {{"a.example", "--pfx-password"}, "--pfx-password needs a value"},
        {{"a.example", "--pfx-password-file"}, "--pfx-password-file needs a value"},
        {{"--pfx-password", "pw", "--pfx-password-file", pass_file, "a.example"},
         "--pfx-password and --pfx-password-file give the password twice"},
        {{"--pfx-password-file", tmp.file("missing"), "a.example"},
         "--pfx-password-file: cannot read \"" + tmp.file("missing") + "\""},
        {{"--pfx-password-file", tmp.path(), "a.example"},
         "--pfx-password-file: cannot read \"" + tmp.path() + "\""},
        {{"--pfx-password-file", empty_file, "a.example"},
         "--pfx-password-file: the password is empty; an empty password protects nothing"},
        {{"--pfx-password=", "a.example"}, "--pfx-password: the password is empty; an empty password protects nothing"},
        {{"--iis-ccs", tmp.file("ccs"), "a.example"},
         "--iis-ccs needs the .pfx password: give --pfx-password-file or --pfx-password"},
        {{"--iis-ccs", "", "--pfx-password", "pw", "a.example"}, "--iis-ccs: the directory may not be empty"},
    };
    for (const Case &c : cases) {
        std::string shown;
        for (const std::string &a : c.args) shown += a + " ";
        SCOPED_TRACE(shown);
        CommandResult r = tool(c.args);
        EXPECT_EQ(r.exit_code, 2);
        // The whole of standard error is compared, so a second line, a usage text or a warning
        // would fail the case too.
        EXPECT_EQ(r.err, "lumivane-acme: " + c.message + "\n");
        EXPECT_EQ(r.out, "");
        // Checked after every case, also those that do not mention the folder. The cases share one
        // temporary directory, so a folder one of them made would show up at once and in all that
        // follow.
        EXPECT_FALSE(exists(store));
        EXPECT_FALSE(exists(tmp.file("ccs")));
    }
}

// The key options: the types each takes, as the library's configuration names them.
TEST(Cli, KeyTypeOptions) {
    struct Case {
        std::vector<std::string> args;
        std::string error, key_type, account_key_type;
        bool reuse;
    };
    // An empty string in the type columns means that the option was not given and the parser chose
    // nothing itself. The two options take different lists: ec384 is accepted for the
    // certificate's key and refused for the account's.
    const Case cases[] = {
        {{"a.example"}, "", "", "", false},
        {{"--key-type", "rsa3072", "--reuse-key", "a.example"}, "", "rsa3072", "", true},
        {{"--key-type=ec384", "--account-key-type=rsa4096", "a.example"}, "", "ec384", "rsa4096", false},
        {{"--account-key-type", "ec256", "a.example"}, "", "", "ec256", false},
        {{"--key-type", "rsa1024", "a.example"},
         "--key-type: \"rsa1024\" is not one of ec256, ec384, rsa2048, rsa3072, rsa4096", "", "", false},
        {{"--key-type", "", "a.example"},
         "--key-type: \"\" is not one of ec256, ec384, rsa2048, rsa3072, rsa4096", "", "", false},
        {{"--key-type", "ec", "a.example"}, "--key-type: \"ec\" is not one of ec256, ec384, rsa2048, rsa3072, rsa4096",
         "", "", false},
        {{"--account-key-type", "ec384", "a.example"},
         "--account-key-type: \"ec384\" is not one of ec256, rsa2048, rsa3072, rsa4096", "", "", false},
        {{"a.example", "--key-type"}, "--key-type needs a value", "", "", false},
        {{"--reuse-key=yes", "a.example"}, "--reuse-key takes no value", "", "", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.args.front());
        cli::ParseResult r = parse(c.args);
        EXPECT_EQ(r.error, c.error);
        // After a refusal the remaining columns are fillers, so they are not compared.
        if (!c.error.empty()) continue;
        EXPECT_EQ(r.options.key_type, c.key_type);
        EXPECT_EQ(r.options.account_key_type, c.account_key_type);
        EXPECT_EQ(r.options.reuse_key, c.reuse);
    }
}

// A name that is no host name says what it is and, where there is one, the
// name to give instead: the host inside a URL, the punycode form of an
// internationalised name. Accepted names reach the CA as ASCII lower case.
TEST(Cli, NameErrorsSayWhatIsWrongAndWhatToGive) {
    const std::string url = "is a URL, not a host name: give the host name inside it, ";
    // Expected just where --deploy-hook was given: the same stray word "reload" without that
    // option gets the plain message about a single label.
    const std::string hook_hint =
        "; an unquoted --deploy-hook command leaves its words after the first as names: quote the whole command, as "
        "in --deploy-hook \"systemctl reload nginx\"";
    const std::string single = "is a single label: a CA certifies only a full host name such as www.example.com";
    // 60 is below the limit of 63 and 66 above it, so the case fails if the length is measured
    // before encoding instead of after.
    std::string long_label;  // 60 code points whose punycode form is 66 characters long
    for (int i = 0; i < 60; ++i) long_label += "ü";
    long_label += ".example";
    struct Case {
        std::vector<std::string> args;
        std::string message;
    };
    const Case cases[] = {
        {{"https://shop.example.com/"}, "name: \"https://shop.example.com/\" " + url + "shop.example.com"},
        {{"-d", "HTTP://ops@Shop.Example.com.:8443/x?y#z"},
         "-d: \"HTTP://ops@Shop.Example.com.:8443/x?y#z\" " + url + "shop.example.com"},
        {{"https://bücher.example/"}, "name: \"https://bücher.example/\" " + url + "xn--bcher-kva.example"},
        {{"https:///path"}, "name: \"https:///path\" is a URL, not a host name: give only the host name inside it"},
        {{"http://192.0.2.1/"}, "name: \"http://192.0.2.1/\" " + url + "192.0.2.1"},
        {{"http://[2001:DB8::0:1]:80/"}, "name: \"http://[2001:DB8::0:1]:80/\" " + url + "2001:db8::1"},
        {{"http://1.2.3.04/"}, "name: \"http://1.2.3.04/\" is a URL, not a host name, and the host inside it, "
                               "\"1.2.3.04\", is not an IPv4 address: a part has a leading zero (04)"},
        {{"ünï.example.com"}, "name: \"ünï.example.com\" is not ASCII: give its punycode form, xn--n-nga1b.example.com"},
        {{"ÜNÏ.Example.COM"}, "name: \"ÜNÏ.Example.COM\" is not ASCII: give its punycode form, xn--n-nga1b.example.com"},
        {{"例え。テスト"}, "name: \"例え。テスト\" is not ASCII: give its punycode form, xn--r8jz45g.xn--zckzah"},
        {{"-d", "a\xff.example"},
         "-d: \"a\\xff.example\" is not UTF-8 text: give the name in ASCII, an internationalised one in its "
         "punycode form (xn--...)"},
        {{"a\xc2\xa0" "b.example"}, "name: \"a\xc2\xa0" "b.example\" is not a host name: it holds U+00A0, which may "
                                    "not appear in one"},
        {{"a\xc2\x9b" "b.example"}, "name: \"a\\u009bb.example\" is not a host name: it holds U+009B, which may "
                                    "not appear in one"},
        {{long_label}, "name: \"" + long_label + "\" has a label longer than 63 characters in its punycode form"},
        {{"a_b.example"}, "name: \"a_b.example\" is not a host name: it holds '_', and only letters, digits, '-' and "
                          "'.' may appear in one"},
        {{"shop.example.com/x"}, "name: \"shop.example.com/x\" is not a host name: it holds '/', and only letters, "
                                 "digits, '-' and '.' may appear in one"},
        {{"shop.example.com:8443"}, "name: \"shop.example.com:8443\" is not a host name: it holds ':', and only "
                                    "letters, digits, '-' and '.' may appear in one"},
        {{"1.2.3.04"}, "name: \"1.2.3.04\" is not an IPv4 address: a part has a leading zero (04)"},
        {{"1.2.3"}, "name: \"1.2.3\" is not an IPv4 address: it needs four decimal parts from 0 to 255"},
        {{"-d", "::FFFF:1.2.3.4"},
         "-d: \"::FFFF:1.2.3.4\" is an IPv4-mapped IPv6 address: give the IPv4 address, 1.2.3.4"},
        {{"fe80::1%eth0"}, "name: \"fe80::1%eth0\" has a zone index (%eth0): a certificate names an address without "
                           "one"},
        {{"[::1]"}, "name: \"[::1]\" is an IPv6 address in brackets: give it without them, as ::1"},
        {{"reload"}, "name: \"reload\" " + single},
        {{"--deploy-hook", "systemctl", "reload", "nginx", "example.com"}, "name: \"reload\" " + single + hook_hint},
        {{"localhost."}, "name: \"localhost.\" " + single},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.args.back());
        // Accepted input would give an empty error, so this one comparison also proves that the
        // name was refused.
        EXPECT_EQ(parse(c.args).error, c.message);
    }

    // What the shell shows: C1 controls escaped there too.
    CommandResult r = tool({"a\xc2\x9b" "b.example"});
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_EQ(r.err, "lumivane-acme: name: \"a\\u009bb.example\" is not a host name: it holds U+009B, which may not "
                     "appear in one\n");

    // The final dot is dropped and the capitals are lowered. "true" is the hook's value and must
    // not turn up as a name, while the argument after it is a name again; the order given is kept.
    cli::ParseResult ok = parse({"xn--n-nga1b.Example.COM.", "a-b.c0.example", "--deploy-hook", "true", "x.example"});
    ASSERT_EQ(ok.error, "");
    EXPECT_EQ(ok.options.names, (std::vector<std::string>{"xn--n-nga1b.example.com", "a-b.c0.example", "x.example"}));
}

// The encoder against RFC 3492's samples: code points above the BMP, basic
// code points kept as they are, and labels of one script.
TEST(Cli, PunycodeOfALabel) {
    // The labels are UTF-32, so each element is one code point. The results carry no "xn--", which
    // is not the encoder's part. In "3B-ww4c..." the basic characters come first, unchanged in
    // case, and a hyphen ends them; a label without any, like the single emoji, gets no hyphen.
    // U+10FFFF is the highest code point there is.
    const std::pair<std::u32string, std::string> cases[] = {
        {U"他们为什么不说中文", "ihqwcrb4cv8a8dqg056pqjye"},
        {U"почемужеонинеговорятпорусски", "b1abfaaepdrnnbgefbadotcwatmq2g4l"},
        {U"3年B組金八先生", "3B-ww4c5e180e575a65lsy2b"},
        {U"\U0001F600", "e28h"},
        {U"a\U0010FFFFb", "ab-ke24y"},
    };
    for (const auto &[label, encoded] : cases) {
        SCOPED_TRACE(encoded);
        EXPECT_EQ(cli::punycode(label), encoded);
    }
}

// IP addresses are names like host names: compared (and kept once) in their
// canonical form, and stored in a folder whose name any file system takes.
TEST(Cli, IpAddressNamesAreCanonicalAndStoredSafely) {
    // The first and the third address are one address in two spellings. Both become 2001:db8::1,
    // so four arguments give three names, and the name keeps the place of its first appearance.
    cli::ParseResult r = parse({"2001:DB8:0::1", "192.0.2.1", "-d", "2001:db8::1", "www.example.com"});
    ASSERT_EQ(r.error, "");
    EXPECT_EQ(r.options.names, (std::vector<std::string>{"2001:db8::1", "192.0.2.1", "www.example.com"}));
    // The certificate's folder under the storage root is named by its first name.
    EXPECT_EQ(cli::lineage_folder_name(r.options.names[0]), "2001-db8--1");
    // An IPv4 address has no colon, and its dots stay.
    EXPECT_EQ(cli::lineage_folder_name(parse({"192.0.2.1"}).options.names[0]), "192.0.2.1");
    // The function beneath works on one name at a time. A leading or trailing "::" is replaced in
    // the same way, and host names pass through unchanged.
    const std::pair<const char *, const char *> folders[] = {
        {"::", "--"}, {"::1", "--1"}, {"fe80::", "fe80--"}, {"2001:db8:0:1::1", "2001-db8-0-1--1"},
        {"192.0.2.1", "192.0.2.1"}, {"www.example.com", "www.example.com"}};
    for (const auto &[name, folder] : folders) EXPECT_EQ(cli::storage_folder_name(name), folder) << name;
}

// Pointed at Let's Encrypt, an order with an address says before it that
// the shortlived profile is needed; other CAs and host names alone hear nothing.
TEST(Cli, LetsEncryptsRuleForAddressesIsExplained) {
    // The list has a host name among the addresses, and the note must name just the two addresses.
    const std::string note = cli::ip_certificate_note(cli::kProductionDirectory, {"www.example.com", "192.0.2.1",
                                                                                  "2001:db8::1"}, "");
    EXPECT_EQ(note, "Let's Encrypt certifies IP addresses (192.0.2.1, 2001:db8::1) only with its shortlived profile "
                    "(certificates of about six days, renewed every few days): ask for it with --profile shortlived, "
                    "or it refuses the order");
    // Naming some other profile is not enough to silence the note. The staging CA is under the
    // same rule as the production one.
    EXPECT_NE(cli::ip_certificate_note(cli::kStagingDirectory, {"192.0.2.1"}, "classic"), "");
    EXPECT_EQ(cli::ip_certificate_note(cli::kStagingDirectory, {"192.0.2.1"}, "shortlived"), "");
    EXPECT_EQ(cli::ip_certificate_note(cli::kProductionDirectory, {"www.example.com"}, ""), "");
    EXPECT_EQ(cli::ip_certificate_note("https://127.0.0.1:14000/dir", {"192.0.2.1"}, ""), "");
    // The CA has to be recognised by its whole host name: this one begins with letsencrypt.org but
    // belongs to another domain.
    EXPECT_EQ(cli::ip_certificate_note("https://letsencrypt.org.example/dir", {"192.0.2.1"}, ""), "");
}

// --help lists every option with its default, and the man page documents
// exactly the options --help lists.
TEST(Cli, HelpAndManPageAgree) {
    CommandResult help = tool({"--help"});
    ASSERT_EQ(help.exit_code, 0);
    // These texts tie the help to the defaults the program uses. The last one includes a line
    // break and its indentation, so it also fixes how a long description is wrapped.
    for (const char *text : {"(default: https://acme-v02.api.letsencrypt.org/directory)",
                             "https://acme-staging-v02.api.letsencrypt.org/directory", "(default: 127.0.0.1:8080",
                             "when a third of its lifetime is", "(default: 60)", "(default: 2)", "(default: /var/lib/lumivane-acme)",
                             "test CAs\n                           only"})
        EXPECT_NE(help.out.find(text), std::string::npos) << text;

    const std::string man = read_file(std::string(LUMIVANE_SOURCE_DIR) + "/tools/lumivane-acme.1");
    ASSERT_FALSE(man.empty());
    // Manual page source writes a hyphen as "\-" and a font change as "\fB" or "\fR". With both
    // removed, "\fB\-\-listen\fR" reads "--listen". If the font codes stayed, the option would
    // follow a letter and options_named would not see it.
    std::string man_plain = std::regex_replace(man, std::regex(R"(\\-)"), "-");
    man_plain = std::regex_replace(man_plain, std::regex(R"(\\f[BIRP])"), "");
    std::set<std::string> in_help = options_named(help.out), in_man = options_named(man_plain);
    // A lower bound, because two empty sets are equal: if the pattern stopped matching, the
    // comparison below would pass without having compared anything.
    EXPECT_GE(in_help.size(), 25u);
    // Set equality works in both directions: an option the manual lacks fails it, and so does one
    // the help no longer lists.
    EXPECT_EQ(in_man, in_help);
    for (const char *text : {"https://acme-v02.api.letsencrypt.org/directory",
                             "https://acme-staging-v02.api.letsencrypt.org/directory", "127.0.0.1:8080",
                             "/var/lib/lumivane-acme/"})
        EXPECT_NE(man_plain.find(text), std::string::npos) << text;

    CommandResult version = tool({"--version"});
    EXPECT_EQ(version.exit_code, 0);
    // regex_match spans the whole output, so nothing may come before or after the two lines. The
    // platform note is joined into the pattern and is therefore read as part of a regular
    // expression.
    EXPECT_TRUE(std::regex_match(version.out, std::regex("lumivane-acme 1\\.2\\.0\nlibrary 1\\.2\\.0 \\([0-9a-f]{7}\\)" LUMIVANE_PLATFORM_NOTE "\n")))
        << version.out;
}

// The file is the library's, byte for byte, for the mode the options choose.
TEST(Cli, EmitIisConfigWritesTheVariantOfTheMode) {
    TempDir tmp;
    const std::string fixtures = std::string(LUMIVANE_SOURCE_DIR) + "/tests/fixtures/iis/";
    struct Case {
        std::vector<std::string> args;
        std::string fixture, said;
    };
    // The first two rows expect the same file: naming the default listener changes nothing. They
    // also show that this action needs no host name, unlike a normal run.
    const Case cases[] = {
        {{}, "web.config.proxy-8080", "IIS forwards /.well-known/acme-challenge/ to this tool's listener on 127.0.0.1:8080"},
        {{"--listen", "127.0.0.1:8080"}, "web.config.proxy-8080", "127.0.0.1:8080"},
        {{"--webroot", "/srv/www", "a.example"}, "web.config.static", "IIS serves the answer files from disk"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.fixture);
        // All rows write to the same path without --force, so from the second on the tool also has
        // to replace a file it wrote itself.
        std::vector<std::string> args = {"--emit-iis-config", tmp.file("web.config")};
        args.insert(args.end(), c.args.begin(), c.args.end());
        CommandResult r = tool(args);
        EXPECT_EQ(r.exit_code, 0) << r.err;
        EXPECT_NE(r.out.find(c.said), std::string::npos) << r.out;
        // Both sides are read back as bytes, so a difference in line ends or a missing final
        // newline counts too.
        EXPECT_EQ(read_file(tmp.file("web.config")), read_file(fixtures + c.fixture));
    }
    CommandResult r = tool({"--emit-iis-config", tmp.file("web.config"), "--listen", "9000", "--json"});
    EXPECT_EQ(r.exit_code, 0);
    std::optional<Json> out = parse_json_doc(r.out);
    ASSERT_TRUE(out) << r.out;
    EXPECT_EQ(member_text(*out, "result"), "written");
    EXPECT_EQ(member_text(*out, "variant"), "proxy");
    // Compared with a number, so the port must not be written as a string.
    EXPECT_EQ(out->at("port"), 9000);
    // {R:1} is a back-reference of the IIS rewrite module to the first group of the rule's
    // pattern. It has to reach the file literally, braces included.
    EXPECT_NE(read_file(tmp.file("web.config")).find("http://127.0.0.1:9000/.well-known/acme-challenge/{R:1}"),
              std::string::npos);

    // The parent folder does not exist and is not created. The command line itself is fine, so the
    // exit code is 1 and not the 2 of a usage error.
    r = tool({"--emit-iis-config", tmp.file("missing/web.config")});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, "lumivane-acme: cannot write IIS config to " + tmp.file("missing/web.config") + "\n");
}

// A web.config this tool did not write may hold the site's own settings: it
// is refused, or with --force kept beside the new one; a file of its own
// (also as an editor saved it) is replaced.
TEST(Cli, EmitIisConfigKeepsAnAdministratorsFile) {
    const std::string fixtures = std::string(LUMIVANE_SOURCE_DIR) + "/tests/fixtures/iis/";
    const std::string ours = read_file(fixtures + "web.config.static");
    // These three bytes are U+FEFF in UTF-8. They push the tool's marker away from the start of
    // the file, so a comparison from the first byte would not recognise it.
    std::string edited = "\xEF\xBB\xBF";  // a byte-order mark and CR LF line ends
    for (char ch : ours) edited += ch == '\n' ? std::string("\r\n") : std::string(1, ch);
    const std::string site = "<?xml version=\"1.0\"?>\n<configuration>\n  <connectionStrings>\n"
                             "    <add name=\"db\" connectionString=\"Server=db;Password=s3cret\" />\n"
                             "  </connectionStrings>\n</configuration>\n";
    // Starts like the tool's files but is not one of them.
    const std::string marker_later = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<configuration>\n<!--\n"
                                     "  Generated by lumivane-acme-http01.\n-->\n</configuration>\n";
    struct Case {
        const char *what;
        std::string old_text;
        bool force;
        // A backup is expected in one combination only: the old file is not the tool's and --force
        // was given. Its own files are replaced without one.
        bool replaced, backup;
    };
    const Case cases[] = {
        {"the site's own file", site, false, false, false},
        {"the marker below the top", marker_later, false, false, false},
        {"the site's own file, --force", site, true, true, true},
        {"the tool's own file", ours, false, true, false},
        {"the tool's own file as an editor saved it", edited, false, true, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh folder for each case, so whatever lies beside web.config afterwards was left by
        // this one run.
        TempDir tmp;
        const std::string path = tmp.file("web.config");
        write_file(path, c.old_text);
        std::vector<std::string> args = {"--emit-iis-config", path, "--webroot", "/srv/www", "--json"};
        if (c.force) args.push_back("--force");
        CommandResult r = tool(args);
        // A refusal also prints its JSON object, which is why the output is parsed before the two
        // outcomes part.
        std::optional<Json> out = parse_json_doc(r.out);
        ASSERT_TRUE(out) << r.out << r.err;
        std::set<std::string> entries = dir_entries(tmp.path());
        // What remains is a backup or a leftover such as a temporary file, and the checks below
        // count either.
        entries.erase("web.config");
        if (!c.replaced) {
            EXPECT_EQ(r.exit_code, 1);
            EXPECT_EQ(r.err, "lumivane-acme: refusing to replace " + path +
                                 ": lumivane-acme did not write it, and it may hold the site's own settings. Write "
                                 "the file elsewhere with --emit-iis-config and merge its <rewrite> rule into the "
                                 "<system.webServer> section of " +
                                 path + ", or give --force to replace it and keep the old file beside it\n");
            // The refusal must come before the file is opened for writing; otherwise the old text
            // would already be cut off.
            EXPECT_EQ(read_file(path), c.old_text);
            EXPECT_TRUE(entries.empty());
            continue;
        }
        EXPECT_EQ(r.exit_code, 0) << r.err;
        // --webroot selects the static variant, the one ours was read from. The edited copy
        // thereby returns to its form without the byte-order mark and with the fixture's line
        // ends.
        EXPECT_EQ(read_file(path), ours);
        // An ASSERT, because begin() of an empty set may not be dereferenced below.
        ASSERT_EQ(entries.size(), c.backup ? 1u : 0u);
        EXPECT_EQ(out->contains("backup"), c.backup);
        if (!c.backup) continue;
        const std::string name = *entries.begin();
        // The stamp is in UTC, as its Z says, and the name still ends in .config, a type that IIS
        // by default does not serve to visitors.
        EXPECT_TRUE(std::regex_match(name, std::regex(R"(web\.backup-\d{8}T\d{6}Z\.config)"))) << name;
        EXPECT_EQ(member_text(*out, "backup"), tmp.file(name));
        EXPECT_EQ(read_file(tmp.file(name)), c.old_text);
    }

    // Not a file at all: refused, --force or not.
    TempDir tmp;
    // A folder in the file's place cannot be kept as a backup and replaced like a file, so --force
    // must not apply to it.
    ASSERT_EQ(mkdir(tmp.file("web.config").c_str(), 0755), 0);
    CommandResult r = tool({"--emit-iis-config", tmp.file("web.config"), "--force"});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, "lumivane-acme: cannot write IIS config to " + tmp.file("web.config") + ": it is not a regular file\n");
    // The folder is still there under its own name: it was neither renamed nor given a new file
    // beside it.
    EXPECT_EQ(dir_entries(tmp.path()), std::set<std::string>{"web.config"});
}

// A CA that cannot be reached: exit 1, one line on standard error, and with
// --json one object saying so; the folder it made goes again.
TEST(Cli, UnreachableCaFailsWithTheLibrarysError) {
    TempDir tmp;
    // A port nobody is expected to listen on, so the connection is refused at once and the test
    // waits for no timeout.
    const int port = free_port();
    const std::string dir = "https://127.0.0.1:" + std::to_string(port) + "/dir";
    CommandResult r = tool({"--directory", dir, "--storage", tmp.file("store"), "--json", "a.example"});
    EXPECT_EQ(r.exit_code, 1);
    // Counted with ASSERT because the checks below rely on the message being one line.
    ASSERT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    // rfind with position 0 tests for a beginning. The rest of the line holds the system's own
    // error text, which differs between platforms.
    EXPECT_EQ(r.err.rfind("lumivane-acme: connect 127.0.0.1:" + std::to_string(port) + " failed", 0), 0u) << r.err;
    std::optional<Json> out = parse_json_doc(r.out);
    ASSERT_TRUE(out) << r.out;
    EXPECT_EQ(member_text(*out, "result"), "failed");
    // The JSON member and the line on standard error carry the same text, apart from the program's
    // prefix and the final newline.
    EXPECT_EQ("lumivane-acme: " + member_text(*out, "error") + "\n", r.err);
    EXPECT_EQ(member_text(*out, "rule"), "no-certificate");
    // A first run that stored nothing leaves no folder, nor an account no CA saw.
    EXPECT_FALSE(exists(tmp.file("store")));
    // Looked for beside the store, not in it, as both paths lie directly under the temporary
    // directory.
    EXPECT_FALSE(exists(tmp.file("accounts")));
}

// A port another program holds is found before the CA is asked for an
// order, and the message says what to look at; --check orders too.
TEST(Cli, TakenListenerPortCostsNoOrder) {
    int port = 0;
    // The socket has to live until the end of the test: once it is closed, the port is free and
    // the tool could bind it.
    net::Socket held = idle_listener(&port);
    ASSERT_TRUE(held.valid());
    const std::string p = std::to_string(port);
#ifdef _WIN32
    // The hint names the command of the platform the tool runs on, so the expected text has to
    // follow.
    const std::string who = "netstat -ano | findstr :" + p;
#else
    const std::string who = "ss -ltnp 'sport = :" + p + "'";
#endif
    for (bool check : {false, true}) {
        SCOPED_TRACE(check ? "--check" : "a run");
        // A new CA for each round starts with an empty record of requests, so an order from the
        // first round could not be blamed on the second.
        FakeCa ca;
        TempDir tmp;
        // The address is given in full, so the tool wants exactly the pair that is already held,
        // whatever else this machine has bound.
        std::vector<std::string> args = {"--directory", ca.directory_url(), "--ca-bundle", ca.bundle_path(), "--storage",
                                         tmp.file("store"), "--listen", "127.0.0.1:" + p, "a.example"};
        if (check) args.push_back("--check");
        CommandResult r = tool(args);
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_EQ(r.err, "lumivane-acme: http01: bind 127.0.0.1:" + p +
                             " failed (Address already in use); nothing was ordered \xE2\x80\x94 another program "
                             "listens on port " + p + " (" + who +
                             " shows which): stop it; or, when it is the web server of these names, give --webroot "
                             "with its web root, or have it forward /.well-known/acme-challenge/ to a free port given "
                             "with --listen\n");
        // Other requests, such as the one for the directory, are not ruled out here. What must not
        // happen is an order, since it would use up the CA's allowance for a run that cannot
        // answer the challenge.
        EXPECT_TRUE(ca.requests_to("POST /order").empty());
    }
}

#ifndef _WIN32
// A storage directory that cannot be made says why; a user other than root
// is told how to go on.
TEST(Cli, StorageDirectoryThatCannotBeMadeSaysWhy) {
    TempDir tmp;
    write_file(tmp.file("file"), "x");
    // The parent is a regular file, so the system refuses the folder to everyone, root included,
    // and this part works for whichever user runs the tests.
    const std::string under_file = tmp.file("file") + "/store";
    // The CA cannot be reached either. If the storage were looked at after the network, the
    // message would be about the connection.
    const std::string unreachable = "https://127.0.0.1:" + std::to_string(free_port()) + "/dir";
    CommandResult r = tool({"--directory", unreachable, "--storage", under_file, "a.example"});
    EXPECT_EQ(r.exit_code, 1);
    const std::string hint = " \xE2\x80\x94 run the command as root (on Windows as an elevated Administrator), or give "
                             "--storage a directory this user can write";
    // The advice to use root is of no use to someone who is root already, so its presence depends
    // on the user running the test.
    EXPECT_EQ(r.err, "lumivane-acme: cannot create the storage directory " + under_file + ": Not a directory" +
                         (geteuid() == 0 ? "" : hint) + "\n");

    // Changing the user takes root. The part above has been checked by now, so the skip concerns
    // the rest alone.
    if (geteuid() != 0) GTEST_SKIP() << "acting as another user needs root";
    // As nobody, in a folder only root may enter.
    ASSERT_EQ(chmod(tmp.path().c_str(), 0700), 0);
    const std::string store = tmp.file("store");
    int err[2];
    ASSERT_EQ(pipe(err), 0);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // The alarm survives execl, so a tool that hangs is killed after a minute. The pipe then
        // closes and the parent's read loop ends.
        alarm(60);
        dup2(err[1], 2);
        close(err[0]);
        // The group goes first: once the user is no longer root, it could not be changed any more.
        // _exit is used so that the child does not run the test program's exit handlers or flush
        // its copied buffers a second time.
        if (setgid(65534) != 0 || setuid(65534) != 0) _exit(120);
        execl(kTool.c_str(), kTool.c_str(), "--directory", unreachable.c_str(), "--storage", store.c_str(),
              "a.example", (char *)nullptr);
        // Reached just when execl fails. Code 121 tells that apart from the 120 of a failed user
        // change and from the tool's own codes.
        _exit(121);
    }
    // The parent has to close its copy of the writing end; otherwise read would wait for an end of
    // input that cannot come.
    close(err[1]);
    std::string text;
    char buf[4096];
    // The pipe is emptied before waitpid. In the other order a child with more output than the
    // pipe holds would block on writing while the parent waits for it to exit.
    for (ssize_t n; (n = read(err[0], buf, sizeof buf)) > 0;) text.append(buf, (size_t)n);
    close(err[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    // A child killed by a signal, the alarm included, has no exit code, and the macros below apply
    // only to one that exited.
    ASSERT_TRUE(WIFEXITED(status));
    // A checkout in a folder closed to others (mktemp -d) keeps nobody from the tool itself.
    if (WEXITSTATUS(status) == 121) GTEST_SKIP() << "user 65534 cannot run " << kTool << " from where it was built";
    EXPECT_EQ(WEXITSTATUS(status), 1);
    // The hint is expected without a condition here, because the child is not root even though the
    // test is.
    EXPECT_EQ(text, "lumivane-acme: cannot create the storage directory " + store + ": Permission denied" + hint + "\n");
    // The test still runs as root, so the closed folder does not hide a store that was made after
    // all.
    EXPECT_FALSE(exists(store));
}
#endif

// --json says what this run is, whatever ended it: the mode it ran in with
// that mode's own members, only files that are there, booleans as booleans,
// the kind of the error beside its text, the library's report apart.
TEST(Cli, JsonObjectSaysWhatThisRunIs) {
    TempDir tmp;
    const std::string store = tmp.file("store"), www = tmp.file("www");
    const std::string unreachable = "https://127.0.0.1:" + std::to_string(free_port()) + "/dir";
    write_file(tmp.file("plain"), "a file, not a folder\n");
    struct Case {
        const char *what;
        std::vector<std::string> args;
        int exit_code;
        std::string kind, mode;  // mode "" : no run, no mode
    };
    // Each row stops at a different stage: the command line, the network in either mode, or the
    // storage. The object has to be complete at every one of them.
    std::vector<Case> cases = {
        {"usage", {"--json", "--bogus", "a.example"}, 2, "usage", ""},
        {"CA not reached, webroot", {"--directory", unreachable, "--storage", store, "--webroot", www, "--json", "a.example"},
         1, "network", "webroot"},
        {"CA not reached, standalone", {"--directory", unreachable, "--storage", store, "--json", "a.example"}, 1,
         "network", "standalone"},
        {"storage cannot be made",
         {"--directory", unreachable, "--storage", tmp.file("plain") + "/store", "--json", "a.example"}, 1, "storage",
         "standalone"},
    };
#ifndef _WIN32
    // The folder is made in advance because the lock file must be inside it before the tool
    // starts.
    ASSERT_EQ(mkdir(store.c_str(), 0700), 0);
    const int held = open((store + "/.lumivane-acme.lock").c_str(), O_RDWR | O_CREAT, 0600);
    ASSERT_GE(held, 0);
    // LOCK_NB makes a lock that cannot be had fail the test instead of stalling it.
    ASSERT_EQ(flock(held, LOCK_EX | LOCK_NB), 0);
    // Added last, and with a timeout of 0, so the command gives up at once instead of waiting for
    // a lock this process keeps.
    cases.push_back({"lock held",
                     {"--directory", unreachable, "--storage", store, "--lock-timeout", "0", "--json", "a.example"},
                     1,
                     "lock",
                     "standalone"});
#endif
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
#ifndef _WIN32
        // The network cases use the same store and would otherwise end with a lock error too. The
        // lock is given back for them and taken again for the one case that needs it.
        if (c.kind != "lock") flock(held, LOCK_UN);
        else ASSERT_EQ(flock(held, LOCK_EX | LOCK_NB), 0);
#endif
        CommandResult r = tool(c.args);
        EXPECT_EQ(r.exit_code, c.exit_code) << r.err;
        std::string why;
        std::optional<Json> out = parse_json_doc(r.out, &why);
        // The reason from the parser is printed with the raw output, since a broken object cannot
        // be explained by its members.
        ASSERT_TRUE(out && out->is_object()) << why << "\n" << r.out;
        EXPECT_EQ(member_text(*out, "result"), "failed");
        EXPECT_EQ(member_text(*out, "error_kind"), c.kind);
        EXPECT_EQ("lumivane-acme: " + member_text(*out, "error") + "\n", r.err);
        // member_text gives "<absent mode>" for a member that is not there, so one comparison
        // covers both a wrong mode and one that should not appear.
        EXPECT_EQ(member_text(*out, "mode"), c.mode.empty() ? "<absent mode>" : c.mode);
        // A command line that was refused chose no mode, so the members that describe a run are
        // not asked for.
        if (c.mode.empty()) continue;
        EXPECT_EQ(out->at("names"), Json::array({"a.example"}));
        EXPECT_EQ(member_text(*out, "webroot"), c.mode == "webroot" ? www : "<absent webroot>");
        if (c.mode == "standalone") {
            // No --listen was given, so these are the defaults. The port is a number, and an
            // object with further members would not be equal.
            EXPECT_EQ(out->value("listen", Json()), (Json{{"address", "127.0.0.1"}, {"port", 8080}}));
        } else {
            EXPECT_FALSE(out->contains("listen"));
        }
        EXPECT_EQ(member_text(*out, "directory"), unreachable);
        // Nothing was stored, so no file is named.
        EXPECT_EQ(out->value("files", Json()), Json::object());
        // An absent member becomes null here and fails, as would 0, 1 or the text "false".
        EXPECT_TRUE(out->value("deploy_pending", Json()).is_boolean()) << r.out;
        ASSERT_TRUE(out->value("library", Json()).is_object()) << r.out;
        // Only in these cases does the error come from the library's attempt to reach the CA, so
        // its own report must hold the same text as the tool's.
        if (c.kind == "network") {
            EXPECT_EQ(member_text(out->at("library"), "error"), member_text(*out, "error"));
        }
    }
#ifndef _WIN32
    // Closing the descriptor also gives up the lock.
    close(held);
#endif
}

// An account key that serves this run only (here a stored key protected by a
// password, which is left alone) would make an account no later run can use:
// the command stops before it orders anything.
TEST(Cli, StopsBeforeOrderingWithAKeyForThisRunOnly) {
    TempDir tmp;
    const std::string storage = tmp.file("store");
    // The folder has to exist before the run so that the key can be placed where the tool looks
    // for it.
    ASSERT_EQ(mkdir(storage.c_str(), 0700), 0);
    // The copy is what the stored file is compared with at the end.
    const std::string encrypted = kPasswordProtectedKeyPem;
    write_file(storage + "/account.key", encrypted);
    FakeCa ca;
    CommandResult r =
        tool({"--directory", ca.directory_url(), "--ca-bundle", ca.bundle_path(), "--storage", storage, "--json", "a.example"});
    EXPECT_EQ(r.exit_code, 1);
    // The same text is expected in two places: within the line on standard error and, by itself,
    // in the library's part of the JSON object.
    const std::string problem = storage + "/account.key is protected by a password and is left alone";
    EXPECT_EQ(r.err, "lumivane-acme: stopped before ordering: " + problem +
                         " \xE2\x80\x94 a certificate ordered now would belong to an account no later run can use\n");
    std::optional<Json> out = parse_json_doc(r.out);
    ASSERT_TRUE(out) << r.out;
    EXPECT_EQ(member_text(*out, "result"), "failed");
    EXPECT_EQ(member_text(*out, "error_kind"), "storage");
    EXPECT_EQ(member_text(out->value("library", Json()), "account_key_problem"), problem) << r.out;
    // The one file there is named, none of those a run would store.
    EXPECT_EQ(out->value("files", Json()), (Json{{"account_key", storage + "/account.key"}})) << r.out;
    // Goes through every request, so creating an account or fetching a nonce would fail here as
    // well, not just an order.
    for (const HttpRequest &q : ca.requests())
        EXPECT_EQ(q.method + " " + q.target, "GET /dir") << "nothing but the directory is asked for";
    // "Left alone" is meant literally: the file is neither rewritten nor replaced by a new key,
    // since its owner may still have the password.
    EXPECT_EQ(read_file(storage + "/account.key"), encrypted);
}
