// SPDX-License-Identifier: Apache-2.0
// How the CA is reached: the roots it is trusted through (a bundle file,
// the system's store) and the proxy tunnel, set by acme_init for every
// request of the process.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "http/http.h"
#include "http/transport.h"
#include "lumivane_acme.h"
#include "support/connect_proxy.h"
#include "support/fake_ca.h"
#include "support/https_response.h"
#include "support/idle_listener.h"
#include "support/log_capture.h"
#include "support/plain_http_server.h"
#include "support/process.h"
#include "support/tls_server.h"

using testsupport::ConnectProxy;
using testsupport::FakeCa;
using testsupport::http_response;
using testsupport::HttpRequest;
using testsupport::LogCapture;
using testsupport::PlainHttpServer;
using testsupport::PlainReply;
using testsupport::PlainRequest;
using testsupport::Response;
using testsupport::ScriptedTlsServer;
using testsupport::TempDir;

namespace {

const std::string kEmDash = "\xE2\x80\x94";

ScriptedTlsServer::Handler reply_ok() {
    return [](const HttpRequest &) { return std::optional<std::string>(http_response(200, "ok")); };
}

std::string write(const TempDir &dir, const std::string &name, const std::string &text) {
    const std::string path = dir.file(name);
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
    return path;
}

bool contains(const std::string &text, const std::string &part) { return text.find(part) != std::string::npos; }

// Configures the transport, failing the test when that is refused.
void configure(const http::TransportConfig &c) {
    std::vector<std::string> notes;
    ASSERT_EQ(http::configure_transport(c, &notes), 0) << acme_last_error();
}

// GET / with verification on; "" on success, else the error.
std::string fetch(const std::string &url) {
    Response r;
    if (acme_https_request("GET", url.c_str(), nullptr, nullptr, 0, &r) != 0) return acme_last_error();
    return r.text() == "ok" || r.status == 200 ? "" : "unexpected reply " + r.text();
}

struct ResetTransport {
    ~ResetTransport() { http::reset_transport(); }
};

// Waits on a silent proxy end soon.
struct ShortLimits {
    https_limits before = https_set_limits({400, HTTPS_DEFAULT_LIMITS.max_response});
    ~ShortLimits() { https_set_limits(before); }
};

// ---- Trust ----------------------------------------------------------------

TEST(Trust, ABundleAddsToTheBuiltInRootsOrTakesTheirPlace) {
    ResetTransport reset;
    ScriptedTlsServer::Options own;
    own.own_identity = true;
    ScriptedTlsServer server(reply_ok(), own), other(reply_ok(), own);
    TempDir dir;
    const std::string bundle = write(dir, "ca.pem", server.cert_pem());

    // The built-in roots alone: the failure names the missing issuer and the ways to trust it.
    std::string error = fetch(server.url("/"));
    EXPECT_EQ(error.rfind("TLS handshake with 127.0.0.1 failed: ", 0), 0u) << error;
    EXPECT_TRUE(contains(error, "issued by \"CN=localhost\", which is not among the trusted roots (the built-in "
                                "roots) " + kEmDash))
        << error;
    EXPECT_TRUE(contains(error, "--ca-bundle FILE")) << error;
    EXPECT_TRUE(contains(error, "--system-trust")) << error;

    configure({bundle, false, false, ""});
    EXPECT_EQ(fetch(server.url("/")), "");
    error = fetch(other.url("/"));
    EXPECT_TRUE(contains(error, "(the built-in roots and " + bundle + ")")) << error;

    configure({bundle, true, false, ""});
    EXPECT_EQ(fetch(server.url("/")), "");
    error = fetch(other.url("/"));
    EXPECT_TRUE(contains(error, "not among the trusted roots (" + bundle + ")")) << error;

    // A request without verification is unaffected by the anchors.
    Response r;
    EXPECT_EQ(acme_https_request("GET", other.url("/").c_str(), nullptr, nullptr, 1, &r), 0) << acme_last_error();

    http::reset_transport();
    EXPECT_NE(fetch(server.url("/")), "");
}

TEST(Trust, UnusableBundlesAreRefusedAndLeaveTheDefault) {
    ResetTransport reset;
    ScriptedTlsServer server(reply_ok());
    TempDir dir;
    const std::string good = write(dir, "good.pem", server.cert_pem());
    const std::string empty = write(dir, "empty.pem", "");
    const std::string text = write(dir, "text.pem", "not a certificate\n");
    const std::string missing = dir.file("missing.pem");
    struct Case {
        http::TransportConfig config;
        std::string error;
    } cases[] = {
        {{missing, false, false, ""}, "ca_bundle: cannot read " + missing + ": "},
        // The reason is the system's (POSIX: not a regular file; Windows: access denied).
        {{dir.path(), false, false, ""}, "ca_bundle: cannot read " + dir.path() + ": "},
        {{empty, false, false, ""}, "ca_bundle: " + empty + " holds no certificate the library can read"},
        {{text, false, false, ""}, "ca_bundle: " + text + " holds no certificate the library can read"},
        {{"", true, false, ""}, "ca_bundle_only needs a ca_bundle"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.error);
        configure({good, false, false, ""});
        std::vector<std::string> notes;
        EXPECT_EQ(http::configure_transport(c.config, &notes), -1);
        EXPECT_EQ(std::string(acme_last_error()).rfind(c.error, 0), 0u) << acme_last_error();
        EXPECT_NE(fetch(server.url("/")), "") << "the earlier bundle must not stay in force";
    }
}

TEST(Trust, TheSystemStoreIsReadAndNamed) {
    ResetTransport reset;
    ScriptedTlsServer server(reply_ok());
    std::vector<std::string> notes;
    if (http::configure_transport({"", false, true, ""}, &notes) != 0)
        GTEST_SKIP() << "no system trust store here: " << acme_last_error();
    ASSERT_EQ(notes.size(), 1u);
    EXPECT_EQ(notes[0].rfind("system_trust ", 0), 0u) << notes[0];
    EXPECT_TRUE(contains(notes[0], " certificate(s)")) << notes[0];
    // A self-signed test server is in no system's store.
    const std::string error = fetch(server.url("/"));
    EXPECT_TRUE(contains(error, "(the built-in roots and the system's trust store (")) << error;
}

// ---- Proxy URLs -----------------------------------------------------------

TEST(ProxyUrl, ReadsHostPortAndCredentials) {
    struct Good {
        std::string url, host, port, user, password;
        bool credentials;
    } good[] = {
        {"http://proxy.test:3128", "proxy.test", "3128", "", "", false},
        {"http://proxy.test:3128/", "proxy.test", "3128", "", "", false},
        {"http://alice:s3cr%40t@10.0.0.1:8080", "10.0.0.1", "8080", "alice", "s3cr@t", true},
        {"http://a%3Ab@p:1", "p", "1", "a:b", "", true},
        {"http://user:p@ss@p:1", "p", "1", "user", "p@ss", true},  // the last '@' ends the user information
    };
    for (const Good &g : good) {
        http::ProxyUrl p;
        std::string why;
        ASSERT_TRUE(http::parse_proxy_url(g.url, &p, &why)) << g.url << ": " << why;
        EXPECT_EQ(p.host, g.host) << g.url;
        EXPECT_EQ(p.port, g.port) << g.url;
        EXPECT_EQ(p.user, g.user) << g.url;
        EXPECT_EQ(p.password, g.password) << g.url;
        EXPECT_EQ(p.has_credentials, g.credentials) << g.url;
        EXPECT_EQ(p.shown(), "http://" + g.host + ":" + g.port) << g.url;
    }
    struct Bad {
        std::string url, why;
    } bad[] = {
        {"https://p:1", "only http:// proxies are supported"},
        {"socks5://p:1", "the proxy URL must begin with http://"},
        {"http://p", "the proxy URL needs a host and a port"},
        {"http://secret@p", "the proxy URL needs a host and a port"},
        {"http://p:0", "the proxy URL's port must be a number from 1 to 65535"},
        {"http://p:65536", "the proxy URL's port must be a number from 1 to 65535"},
        {"http://p:12a", "the proxy URL's port must be a number from 1 to 65535"},
        {"http://p:1/path", "the proxy URL may not have a path"},
        {"http://[::1]:3128", "the proxy URL's host is not a host name or IPv4 address"},
        {"http://u:pw%zz@p:1", "the user name or password of the proxy URL has a bad %-escape"},
        {"http://u:pw%0a@p:1", "the user name or password of the proxy URL holds a control character"},
        {"http://p:1\r\nX: y", "the proxy URL holds a blank or a control character"},
    };
    for (const Bad &b : bad) {
        http::ProxyUrl p;
        std::string why;
        EXPECT_FALSE(http::parse_proxy_url(b.url, &p, &why)) << b.url;
        EXPECT_EQ(why.rfind(b.why, 0), 0u) << b.url << ": " << why;
        EXPECT_FALSE(contains(why, "pw")) << why;
        EXPECT_FALSE(contains(why, "secret")) << why;
    }
    EXPECT_EQ(http::redact_url("http://alice:s3cr3t@p:1/"), "http://***@p:1/");
    EXPECT_EQ(http::redact_url("http://p:1"), "http://p:1");
}

// ---- The tunnel -----------------------------------------------------------

TEST(ProxyTunnel, CarriesTheRequestWithVerificationInside) {
    ResetTransport reset;
    ScriptedTlsServer server(reply_ok());
    ConnectProxy proxy;
    TempDir dir;
    const std::string bundle = write(dir, "ca.pem", server.cert_pem());
    const std::string authority = "127.0.0.1:" + std::to_string(server.port());

    configure({bundle, false, false, proxy.url()});
    EXPECT_EQ(fetch(server.url("/dir")), "");
    ASSERT_EQ(proxy.requests().size(), 1u);
    EXPECT_EQ(proxy.requests()[0], "CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority +
                                       "\r\nUser-Agent: lumivane-acme/1.0");
    EXPECT_EQ(proxy.tunnels(), 1);
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(server.requests()[0].header("Host"), authority);

    // The tunnel changes nothing about whom the client trusts.
    configure({"", false, false, proxy.url()});
    const std::string error = fetch(server.url("/dir"));
    EXPECT_EQ(error.rfind("TLS handshake with 127.0.0.1 failed: ", 0), 0u) << error;
    EXPECT_EQ(proxy.tunnels(), 2);
    EXPECT_EQ(server.requests().size(), 1u);
}

TEST(ProxyTunnel, AuthenticatesWithTheUrlsCredentials) {
    ResetTransport reset;
    ScriptedTlsServer server(reply_ok());
    ConnectProxy::Options options;
    options.credentials = "alice:s3cr@t";
    ConnectProxy proxy(options);
    TempDir dir;
    const std::string bundle = write(dir, "ca.pem", server.cert_pem());
    const std::string shown = proxy.url();

    configure({bundle, false, false, proxy.url("alice:s3cr%40t")});
    EXPECT_EQ(fetch(server.url("/")), "");
    ASSERT_EQ(proxy.requests().size(), 1u);
    EXPECT_TRUE(contains(proxy.requests()[0], "\r\nProxy-Authorization: Basic YWxpY2U6czNjckB0")) << proxy.requests()[0];

    configure({bundle, false, false, proxy.url()});
    std::string error = fetch(server.url("/"));
    EXPECT_EQ(error, "connect 127.0.0.1:" + std::to_string(server.port()) + " failed: proxy " + shown +
                         " asks for authentication (HTTP 407 Proxy Authentication Required) " + kEmDash +
                         " give them in the proxy URL, as http://USER:PASSWORD@HOST:PORT");

    configure({bundle, false, false, proxy.url("alice:wrong")});
    error = fetch(server.url("/"));
    EXPECT_EQ(error, "connect 127.0.0.1:" + std::to_string(server.port()) + " failed: proxy " + shown +
                         " refused the user name and password of the proxy URL (HTTP 407 Proxy Authentication "
                         "Required)");
    EXPECT_EQ(server.requests().size(), 1u);
}

TEST(ProxyTunnel, ProxiesThatGiveNoTunnel) {
    ResetTransport reset;
    ShortLimits limits;
    ScriptedTlsServer server(reply_ok());
    const std::string target = server.url("/");
    const std::string authority = "127.0.0.1:" + std::to_string(server.port());

    ConnectProxy::Options refusing;
    refusing.refuse_with = "403 Forbidden";
    ConnectProxy forbidding(refusing);
    int silent_port = 0;
    net::Socket silent = testsupport::idle_listener(&silent_port);
    ASSERT_TRUE(silent.valid());
    auto raw = [](std::string bytes) {
        auto s = std::make_unique<PlainHttpServer>([bytes](const PlainRequest &) { return PlainReply::raw(bytes); });
        EXPECT_TRUE(s->start());
        return s;
    };
    auto garbage = raw("SSH-2.0-OpenSSH\r\n\r\n");
    auto chatty = raw("HTTP/1.1 200 OK\r\n\r\nhello");
    std::string big = "HTTP/1.1 200 OK\r\n";
    while (big.size() < 20000) big += "X-Filler: aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\r\n";
    auto huge = raw(big);
    const int dead_port = testsupport::free_port();

    auto at = [](int port) { return "http://127.0.0.1:" + std::to_string(port); };
    struct Case {
        std::string proxy, error;
    } cases[] = {
        {at(dead_port), "proxy " + at(dead_port) + " not reached: "},
        {forbidding.url(), "proxy " + forbidding.url() + " refused the tunnel to " + authority + " (HTTP 403 Forbidden)"},
        {at(silent_port), "proxy " + at(silent_port) + " did not answer the tunnel request in time"},
        {at(garbage->port()), "proxy " + at(garbage->port()) + " sent no HTTP reply to the tunnel request"},
        {at(chatty->port()), "proxy " + at(chatty->port()) + " sent data of its own after opening the tunnel"},
        {at(huge->port()), "proxy " + at(huge->port()) + " sent a reply head of more than 16384 bytes"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.proxy);
        configure({"", false, false, c.proxy});
        const std::string error = fetch(target);
        EXPECT_EQ(error.rfind("connect " + authority + " failed: " + c.error, 0), 0u) << error;
    }
    EXPECT_TRUE(server.requests().empty());
}

// ---- Through acme_init ----------------------------------------------------

TEST(InitTransport, MembersServeEveryRequestAndKeepTheCredentialsOutOfTheLog) {
    ResetTransport reset;
    FakeCa ca;
    TempDir storage;
    ConnectProxy::Options options;
    options.credentials = "alice:s3cr@t";
    ConnectProxy proxy(options);
    LogCapture log;
    const std::string untrusted =
        "{\"directory_url\":\"" + ca.directory_url() + "\",\"storage_dir\":\"" + storage.path() + "\"";
    const std::string base = untrusted + "," + ca.trust_member();

    ASSERT_EQ(acme_init((base + ",\"proxy\":\"" + proxy.url("alice:s3cr%40t") + "\"}").c_str()), 0)
        << acme_last_error();
    const int tunnels = proxy.tunnels();
    EXPECT_GE(tunnels, 1);
    // The host's own requests take the same way, with the same trust.
    Response r;
    ASSERT_EQ(acme_https_request("GET", ca.directory_url().c_str(), nullptr, nullptr, 0, &r), 0) << acme_last_error();
    EXPECT_EQ(proxy.tunnels(), tunnels + 1);

    bool named = false;
    for (const std::string &m : log.messages()) {
        EXPECT_FALSE(contains(m, "s3cr")) << m;
        named = named || m == "init: proxy " + proxy.url() + " (with a user name and password)";
    }
    EXPECT_TRUE(named);

    // Every initialisation starts over: without the member, no proxy.
    ASSERT_EQ(acme_init((base + "}").c_str()), 0) << acme_last_error();
    Response direct;
    ASSERT_EQ(acme_https_request("GET", ca.directory_url().c_str(), nullptr, nullptr, 0, &direct), 0);
    EXPECT_EQ(proxy.tunnels(), tunnels + 1);

    struct Case {
        std::string members, error;
    } cases[] = {
        {",\"ca_bundle\":5", "ca_bundle is not a string (got 5)"},
        {",\"ca_bundle_only\":true", "ca_bundle_only needs a ca_bundle"},
        {",\"proxy\":\"https://p:1\"", "proxy: only http:// proxies are supported"},
        {",\"proxy\":\"http://alice:s3cr3t@p\"", "proxy: the proxy URL needs a host and a port"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.members);
        ASSERT_EQ(acme_init((base + "}").c_str()), 0) << acme_last_error();
        EXPECT_EQ(acme_init((untrusted + c.members + "}").c_str()), -1);
        EXPECT_EQ(std::string(acme_last_error()).rfind(c.error, 0), 0u) << acme_last_error();
        EXPECT_FALSE(contains(acme_last_error(), "s3cr3t")) << acme_last_error();
        // A refused configuration leaves the built-in roots alone in force.
        Response after;
        EXPECT_EQ(acme_https_request("GET", ca.directory_url().c_str(), nullptr, nullptr, 0, &after), -1);
    }
}

}  // namespace
