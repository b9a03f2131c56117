// SPDX-License-Identifier: Apache-2.0
// IP addresses as names of an order: "ip" identifiers in canonical form, the
// authorizations matched back by address, and the challenge URL with the
// address as its host.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/core.h"
#include "support/fake_ca.h"
#include "support/jws_check.h"
#include "support/log_capture.h"
#include "support/strict_json.h"

using namespace testsupport;

namespace {

std::string domains_json(const std::vector<std::string> &names) {
    std::string out = "{\"domains\":[";
    for (size_t i = 0; i < names.size(); i++) out += (i ? ",\"" : "\"") + names[i] + "\"";
    return out + "]}";
}

std::string authz_of(const std::string &type, const std::string &value, const std::string &challenges) {
    return "{\"identifier\":{\"type\":\"" + type + "\",\"value\":\"" + value +
           "\"},\"status\":\"pending\",\"challenges\":[" + challenges + "]}";
}

class IpIdentifiers : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(acme_init(ca.config(tmp.path()).c_str()), 0) << acme_last_error(); }

    // Answers the n-th authorization with this identifier.
    void authz(int n, const std::string &type, const std::string &value) {
        const std::string token = "tok" + std::to_string(n);
        ca.on("POST /authz/" + std::to_string(n), [this, type, value, token](const HttpRequest &) {
            return http_response(200, authz_of(type, value, ca.http01_challenge(token)), ca.nonce_header());
        });
    }
    void order_of(int authorizations) {
        ca.on("POST /order", [this, authorizations](const HttpRequest &) {
            return http_response(201, ca.order_json(authorizations),
                                 ca.nonce_header() + "Location: " + ca.url("/order/1") + "\r\n");
        });
    }
    // The (type, value) pairs of the newOrder payload.
    std::vector<std::pair<std::string, std::string>> identifiers() {
        std::vector<HttpRequest> sent = ca.requests_to("POST /order");
        if (sent.empty()) return {};
        std::optional<DecodedJws> jws = decode_jws(sent.back().body);
        std::optional<JsonValue> order = jws ? parse_strict_json(jws->payload) : std::nullopt;
        if (!order || !order->get("identifiers")) return {{"(payload is not JSON)", ""}};
        std::vector<std::pair<std::string, std::string>> out;
        for (const JsonValue &id : order->get("identifiers")->items)
            out.emplace_back(id.get("type")->text, id.get("value")->text);
        return out;
    }

    LogCapture log;
    TempDir tmp;
    FakeCa ca;
};

// Addresses are ordered in their canonical text beside host names; the CA
// may write an address in another form, which is matched by its bytes; the
// challenge URL brackets an IPv6 address.
TEST_F(IpIdentifiers, AddressesAreOrderedAndMatchedInCanonicalForm) {
    order_of(3);
    authz(0, "ip", "192.0.2.1");
    authz(1, "ip", "2001:db8:0:0::1");
    authz(2, "dns", "Example.COM");
    ASSERT_EQ(acme_order(domains_json({"192.0.2.1", "2001:DB8::0:1", "example.com"}).c_str()), 0) << acme_last_error();
    EXPECT_EQ(identifiers(), (std::vector<std::pair<std::string, std::string>>{
                                 {"ip", "192.0.2.1"}, {"ip", "2001:db8::1"}, {"dns", "example.com"}}));
    EXPECT_STREQ(g.domains[1], "2001:db8::1");
    ASSERT_EQ(g.authz_count, 3);
    EXPECT_STREQ(g.authz[0].domain, "192.0.2.1");
    EXPECT_STREQ(g.authz[0].fetch_url, "http://192.0.2.1/.well-known/acme-challenge/tok0");
    EXPECT_STREQ(g.authz[1].domain, "2001:db8::1");
    EXPECT_STREQ(g.authz[1].fetch_url, "http://[2001:db8::1]/.well-known/acme-challenge/tok1");
    EXPECT_STREQ(g.authz[2].domain, "example.com");
}

// An authorization names the address ordered, with the type of an address:
// the same text as a host name, or another address, is another identifier.
TEST_F(IpIdentifiers, AuthorizationForAnotherIdentifierIsRefused) {
    struct Case {
        std::string type, value, shown;
    };
    const Case cases[] = {
        {"dns", "192.0.2.1", "{\"type\":\"dns\",\"value\":\"192.0.2.1\"}"},
        {"ip", "192.0.2.10", "{\"type\":\"ip\",\"value\":\"192.0.2.10\"}"},
        {"ip", "::ffff:192.0.2.1", "{\"type\":\"ip\",\"value\":\"::ffff:192.0.2.1\"}"},
        {"ip", "192.0.2.01", "{\"type\":\"ip\",\"value\":\"192.0.2.01\"}"},
    };
    order_of(1);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.value);
        authz(0, c.type, c.value);
        EXPECT_EQ(acme_order(domains_json({"192.0.2.1"}).c_str()), -1);
        EXPECT_EQ(acme_last_error(), "refusing the authorization at " + ca.url("/authz/0") + ": its identifier " +
                                         c.shown + " is not one of the names ordered");
    }
}

// A name meant as an address that is not one is refused before any request,
// saying what is wrong with it.
TEST_F(IpIdentifiers, MalformedAddressesAreRefusedBeforeAnyRequest) {
    const std::pair<const char *, std::string> cases[] = {
        {"1.2.3.04", "is not an IPv4 address: a part has a leading zero (04)"},
        {"1.2.3", "is not an IPv4 address: it needs four decimal parts from 0 to 255"},
        {"::ffff:1.2.3.4", "is an IPv4-mapped IPv6 address: give the IPv4 address, 1.2.3.4"},
        {"fe80::1%eth0", "has a zone index (%eth0): a certificate names an address without one"},
        {"[::1]", "is an IPv6 address in brackets: give it without them, as ::1"},
        {"1:2:3:4:5:6:7:8:9", "is not an IPv6 address: it needs eight groups, or fewer with \"::\""},
    };
    for (const auto &[name, why] : cases) {
        SCOPED_TRACE(name);
        EXPECT_EQ(acme_order(domains_json({"example.com", name}).c_str()), -1);
        EXPECT_EQ(acme_last_error(), "domains[1] \"" + std::string(name) + "\" " + why);
    }
    EXPECT_EQ(ca.requests().size(), 1u) << "only the directory was fetched";
}

}  // namespace
