// SPDX-License-Identifier: Apache-2.0
// The world of the end-to-end tests, inside the namespaces of
// tests/e2e/run-isolated: a mock DNS for Pebble, Pebble validating on port
// 80, and nginx on port 80 in front of the library (proxy to its listener,
// or serving a web root), all on loopback and in temporary directories.
#pragma once
#include <memory>
#include <string>
#include <vector>

#include "support/pebble.h"
#include "support/process.h"

namespace testsupport {

// Names run-isolated maps in its private /etc/hosts (keep in step). The
// first three point at 127.0.0.1, the front name at 127.0.0.2.
inline const std::vector<std::string> kE2eNames = {"one.lumivane.test", "two.lumivane.test",
                                                   "three.lumivane.test"};
inline const std::string kFrontName = "front.lumivane.test";
// Names with A 127.0.0.1 and an AAAA record (run-isolated puts the IPv6
// addresses on the loopback): the good one's server answers rightly, the
// wrong one's answers wrongly, and nothing listens at the dead one's.
struct Ipv6Name {
    std::string name, ipv6;
};
inline const Ipv6Name kGood6{"good6.lumivane.test", "2001:db8:10::10"};
inline const Ipv6Name kWrong6{"wrong6.lumivane.test", "2001:db8:10::20"};
inline const Ipv6Name kDead6{"dead6.lumivane.test", "2001:db8:10::30"};

// Empty when the IPv6 names resolve to their IPv6 addresses and those can be
// bound; else the reason (the namespace may have no IPv6).
std::string e2e_ipv6_problem();

// Empty when the process runs inside run-isolated's world (every test name
// resolves to its loopback address and port 80 is free); else the reason.
std::string e2e_world_problem();

// pebble-challtestsrv as a mock DNS server on 127.0.0.1: every name answers
// A 127.0.0.1 and no AAAA, unless add_a says otherwise.
class MockDns {
public:
    MockDns();
    MockDns(const MockDns &) = delete;
    MockDns &operator=(const MockDns &) = delete;

    bool ok() { return ok_ && process_.running(); }
    // "127.0.0.1:<port>", for Pebble's -dnsserver.
    std::string address() const { return "127.0.0.1:" + std::to_string(dns_port_); }
    // Makes host answer with ipv4 (through the management interface).
    bool add_a(const std::string &host, const std::string &ipv4);
    // Gives host an AAAA record with ipv6.
    bool add_aaaa(const std::string &host, const std::string &ipv6);
    std::string output() const { return read_file(dir_.file("challtestsrv.log")); }

private:
    bool add_record(const std::string &path, const std::string &host, const std::string &address);
    TempDir dir_;
    ChildProcess process_;
    int dns_port_ = 0;
    int management_port_ = 0;
    bool ok_ = false;
};

// A CA for the whole test binary: mock DNS plus Pebble fetching tokens on port 80.
class E2eCa {
public:
    E2eCa();
    bool ok() { return dns_.ok() && pebble_ && pebble_->ok(); }
    std::string directory_url() const { return pebble_->directory_url(); }
    int pebble_port() const { return pebble_->port(); }
    Pebble &pebble() { return *pebble_; }
    std::vector<std::string> trust_args() const { return pebble_->trust_args(); }
    std::string trust_member() const { return pebble_->trust_member(); }
    MockDns &dns() { return dns_; }
    std::string output() const;

private:
    MockDns dns_;
    std::unique_ptr<Pebble> pebble_;
};

// nginx from Debian's package with a generated configuration: single
// process, no daemon, pid, logs and temporary paths in its own directory.
class Nginx {
public:
    Nginx() = default;
    Nginx(const Nginx &) = delete;
    Nginx &operator=(const Nginx &) = delete;
    ~Nginx() { stop(); }

    // Starts with the given server blocks and waits until every listen
    // address in `listens` ("127.0.0.1:80", "[2001:db8::1]:80") accepts connections.
    bool start(const std::string &servers, const std::vector<std::string> &listens = {"127.0.0.1:80"});
    void stop() { process_.stop(); }
    std::string output() const;
    const TempDir &dir() const { return dir_; }

private:
    TempDir dir_;
    ChildProcess process_;
};

// A server block on listen (e.g. "127.0.0.1:80") forwarding the challenge
// path to the library's listener on 127.0.0.1:upstream_port, with the
// original Host; everything else 404.
std::string nginx_proxy_server(const std::string &listen, int upstream_port);
// A server block on listen serving the files below root.
std::string nginx_webroot_server(const std::string &listen, const std::string &root);
// A server block on listen that answers every request with `directive`
// (for example "return 404;" or "return 301 https://$host$request_uri;").
std::string nginx_fixed_server(const std::string &listen, const std::string &directive);

// What a stored certificate says about itself.
struct StoredCertificate {
    std::vector<std::string> dns_names;  // subject alternative names, as listed
    std::vector<std::string> ip_addresses;  // iPAddress entries, as the system writes them
    int chain_length = 0;                // certificates in the file
    bool key_matches = false;            // the key file holds its private key
    std::string problem;                 // empty when both files were read
};
StoredCertificate inspect_certificate(const std::string &chain_path, const std::string &key_path);

// Permission bits of a path, or -1 when it does not exist.
int mode_of(const std::string &path);

// The names in a directory (not . and ..), sorted; empty when it does not exist.
std::vector<std::string> files_in(const std::string &dir);

}  // namespace testsupport
