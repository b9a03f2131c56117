// SPDX-License-Identifier: Apache-2.0
// How the command reaches its CA: the trust and proxy it gives the library,
// from its options and the environment, and the rules around --insecure.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "options.h"
#include "support/command.h"
#include "support/connect_proxy.h"
#include "support/fake_ca.h"
#include "support/process.h"
#include "transport_options.h"

using testsupport::CommandResult;
using testsupport::ConnectProxy;
using testsupport::FakeCa;
using testsupport::run_command;
using testsupport::TempDir;

namespace {

const std::string kTool = LUMIVANE_ACME_TOOL;
const std::string kWarning =
    "lumivane-acme: warning: --insecure: the CA's TLS certificate is not verified; use it only with a test CA\n";

TEST(TransportOptions, TrustAndProxyFromTheOptionsAndTheEnvironment) {
    const std::string other = "https://ca.lumivane.test/dir";
    struct Case {
        const char *what;
        std::string directory, ca_bundle, proxy;
        bool proxy_given = false, system_trust = false;
        std::map<std::string, std::string> env;
        std::string want_proxy;
        bool want_system;
    };
    const Case cases[] = {
        {"Let's Encrypt: its roots are built in", cli::kProductionDirectory, "", "", false, false, {}, "", false},
        {"staging too", cli::kStagingDirectory, "", "", false, false, {}, "", false},
        {"another CA: the system's store", other, "", "", false, false, {}, "", true},
        {"another CA with its own bundle", other, "/etc/ca.pem", "", false, false, {}, "", false},
        {"asked for", cli::kProductionDirectory, "", "", false, true, {}, "", true},
        {"HTTPS_PROXY", other, "", "", false, false, {{"HTTPS_PROXY", "http://p:3128"}}, "http://p:3128", true},
        {"https_proxy", other, "", "", false, false, {{"https_proxy", "http://q:8080"}}, "http://q:8080", true},
        {"a bare host:port is an http proxy", other, "", "", false, false, {{"HTTPS_PROXY", "p:3128"}},
         "http://p:3128", true},
        {"NO_PROXY names the CA's domain", other, "", "", false, false,
         {{"HTTPS_PROXY", "http://p:3128"}, {"NO_PROXY", "localhost, .lumivane.test"}}, "", true},
        {"no_proxy *", other, "", "", false, false, {{"HTTPS_PROXY", "http://p:3128"}, {"no_proxy", "*"}}, "", true},
        {"NO_PROXY names others", other, "", "", false, false,
         {{"HTTPS_PROXY", "http://p:3128"}, {"NO_PROXY", "lumivane.example,other.test"}}, "http://p:3128", true},
        {"--proxy wins", other, "", "http://r:1", true, false, {{"HTTPS_PROXY", "http://p:3128"}}, "http://r:1", true},
        {"--proxy \"\": direct", other, "", "", true, false, {{"HTTPS_PROXY", "http://p:3128"}}, "", true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        cli::Options o;
        o.directory = c.directory;
        o.ca_bundle = c.ca_bundle;
        o.proxy = c.proxy;
        o.proxy_given = c.proxy_given;
        o.system_trust = c.system_trust;
        const auto env = [&](const char *name) -> const char * {
            auto it = c.env.find(name);
            return it == c.env.end() ? nullptr : it->second.c_str();
        };
        EXPECT_EQ(cli::complete_transport(&o, env), "");
        EXPECT_EQ(o.proxy, c.want_proxy);
        EXPECT_EQ(o.system_trust, c.want_system);
        cli::Json config = cli::Json::object();
        cli::add_transport_members(o, &config);
        EXPECT_EQ(config.contains("proxy"), !c.want_proxy.empty());
        EXPECT_EQ(config.contains("system_trust"), c.want_system);
        EXPECT_EQ(config.contains("ca_bundle"), !c.ca_bundle.empty());
    }

    cli::Options insecure;
    insecure.insecure = true;
    const auto none = [](const char *) -> const char * { return nullptr; };
    EXPECT_EQ(cli::complete_transport(&insecure, none),
              "--insecure is refused with Let's Encrypt's production directory: a real CA's certificate is always "
              "verified");
    insecure.directory = cli::kStagingDirectory;
    EXPECT_EQ(cli::complete_transport(&insecure, none), "");

    cli::Options quoted;
    quoted.directory = other;
    const auto bad = [](const char *name) -> const char * {
        return std::string(name) == "HTTPS_PROXY" ? "http://u:p\"w@p:1" : nullptr;
    };
    const std::string why = cli::complete_transport(&quoted, bad);
    EXPECT_EQ(why, "HTTPS_PROXY: the value may not contain a double quote, a backslash or a control character");
}

TEST(TransportOptions, NoProxyEntries) {
    struct Case {
        std::string list, host;
        bool covered;
    } cases[] = {
        {"ca.example", "ca.example", true},      {"ca.example", "acme.ca.example", true},
        {".ca.example", "ca.example", true},     {"*.ca.example", "x.ca.example", true},
        {"ca.example", "evilca.example", false}, {"CA.Example:443", "ca.example", true},
        {" a , b ,ca.example ", "ca.example", true}, {"", "ca.example", false},
        {",,", "ca.example", false},             {"10.0.0.1", "10.0.0.1", true},
        {"10.0.0.1", "10.0.0.10", false},
    };
    for (const Case &c : cases) EXPECT_EQ(cli::no_proxy_covers(c.list, c.host), c.covered) << c.list << " / " << c.host;
    EXPECT_EQ(cli::url_host("https://CA.example:14000/dir"), "ca.example");
    EXPECT_EQ(cli::url_host("https://[2001:db8::1]:443/dir"), "2001:db8::1");
}

TEST(TransportOptions, InsecureWarnsOnEveryRunAndIsRefusedForProduction) {
    TempDir tmp;
    const std::string dead = "https://127.0.0.1:" + std::to_string(testsupport::free_port()) + "/dir";
    for (int run = 0; run < 2; ++run) {
        CommandResult r = run_command({kTool, "--directory", dead, "--insecure", "--storage", tmp.file("store"),
                                       "a.example"});
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_EQ(r.err.rfind(kWarning, 0), 0u) << r.err;
    }
    CommandResult refused = run_command({kTool, "--insecure", "--storage", tmp.file("store"), "a.example"});
    EXPECT_EQ(refused.exit_code, 2);
    EXPECT_EQ(refused.err,
              "lumivane-acme: --insecure is refused with Let's Encrypt's production directory: a real CA's "
              "certificate is always verified\n");
}

TEST(TransportOptions, TheCommandReachesItsCaThroughTheProxyOfItsEnvironment) {
    FakeCa ca;
    // The run ends at the directory: far enough to show which way it went.
    ca.on("GET /dir", [](const testsupport::HttpRequest &) { return testsupport::http_response(503, "down"); });
    TempDir tmp;
    ConnectProxy::Options refusing;
    refusing.refuse_with = "403 Forbidden";
    ConnectProxy proxy(refusing);
    const std::vector<std::string> argv = {kTool, "--directory", ca.directory_url(), "--ca-bundle", ca.bundle_path(),
                                           "--storage", tmp.file("store"), "a.example"};
    CommandResult r = run_command(argv, {"HTTPS_PROXY=" + proxy.url("alice:s3cret")});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.err.find("proxy " + proxy.url() + " refused the tunnel to 127.0.0.1:"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("s3cret"), std::string::npos) << r.err;
    EXPECT_EQ(proxy.requests().size(), 1u);
    EXPECT_TRUE(ca.requests().empty());

    // NO_PROXY naming the CA: straight to it.
    CommandResult direct = run_command(argv, {"HTTPS_PROXY=" + proxy.url(), "NO_PROXY=example.org,127.0.0.1"});
    EXPECT_EQ(direct.exit_code, 1);
    EXPECT_EQ(direct.err.rfind("lumivane-acme: directory fetch HTTP 503", 0), 0u) << direct.err;
    EXPECT_EQ(proxy.requests().size(), 1u);
    EXPECT_FALSE(ca.requests().empty());
}

}  // namespace
