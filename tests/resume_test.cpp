// SPDX-License-Identifier: Apache-2.0
// Taking up an order in a later run: the refusals of the two entry points,
// and the certificate key a host prepares, keeps and gives back.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "core/core.h"
#include "core/crypto.h"
#include "core/resume.h"

namespace {

// An initialised client holding an order, as acme_order leaves it.
void ordered_client(const char *order_url) {
    memset(&g, 0, sizeof g);
    g.inited = 1;
    set_field(g.state, "ordered");
    set_field(g.order_url, order_url);
}

TEST(ResumeOrder, RefusesWhatCannotBeAnOrder) {
    memset(&g, 0, sizeof g);
    EXPECT_EQ(acme_resume_order("https://ca.test/order/1"), -1);
    EXPECT_STREQ(acme_last_error(), "call acme_init first");
    EXPECT_EQ(acme_prepare_certificate_key(nullptr), -1);
    EXPECT_STREQ(acme_last_error(), "call acme_init first");

    g.inited = 1;
    struct Case {
        const char *url, *error;
    };
    const std::string long_url = "https://ca.test/" + std::string(600, 'o');
    const Case cases[] = {
        {nullptr, "order_url is NULL"},
        {"http://ca.test/order/1", "order resume: the order URL must be an https:// URL of at most 511 characters"},
        {long_url.c_str(), "order resume: the order URL must be an https:// URL of at most 511 characters"},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(acme_resume_order(c.url), -1);
        EXPECT_STREQ(acme_last_error(), c.error) << (c.url ? c.url : "NULL");
    }
    EXPECT_EQ(acme_prepare_certificate_key(nullptr), -1) << "no order yet";
    EXPECT_STREQ(acme_last_error(), "no order: call acme_order or acme_resume_order first");
}

TEST(PreparedKey, IsKeptGivenBackAndBelongsToItsOrderOnly) {
    ordered_client("https://ca.test/order/1");
    ASSERT_EQ(acme_prepare_certificate_key(nullptr), 0) << acme_last_error();
    const std::string made = acme_get_private_key();
    ASSERT_NE(made.find("-----BEGIN EC PRIVATE KEY-----"), std::string::npos) << made;
    EXPECT_TRUE(certificate_key_prepared());

    // A later process gives the same key back.
    ordered_client("https://ca.test/order/1");
    ASSERT_EQ(acme_prepare_certificate_key(made.c_str()), 0) << acme_last_error();
    EXPECT_EQ(acme_get_private_key(), made);
    EXPECT_TRUE(certificate_key_prepared());

    // A new order is signed with a new key, never with one kept for another.
    set_field(g.order_url, "https://ca.test/order/2");
    EXPECT_FALSE(certificate_key_prepared());

    // Once the CA issued for the held key (made by finalize itself), asking
    // for a key keeps that one.
    g.certificate_issued = 1;
    ASSERT_EQ(acme_prepare_certificate_key(nullptr), 0) << acme_last_error();
    EXPECT_EQ(acme_get_private_key(), made);
    EXPECT_TRUE(certificate_key_prepared());
    g.certificate_issued = 0;

    for (const char *bad : {"", "not a key", "-----BEGIN EC PRIVATE KEY-----\nAAAA\n-----END EC PRIVATE KEY-----\n"}) {
        EXPECT_EQ(acme_prepare_certificate_key(bad), -1) << bad;
        EXPECT_EQ(std::string(acme_last_error()).rfind("certificate key: ", 0), 0u) << acme_last_error();
    }
    EXPECT_EQ(acme_get_private_key(), made) << "a refused key changes nothing";
}

}  // namespace
