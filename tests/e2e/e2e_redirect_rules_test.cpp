// SPDX-License-Identifier: Apache-2.0
// Redirects that Let's Encrypt's validation does not follow, against Pebble
// behind nginx: the self-check fails the name naming the rule, before the CA
// is asked. Pebble itself follows such redirects, so without the self-check
// it validates where Let's Encrypt would refuse.
#include "e2e/e2e_fixture.h"

namespace e2e {
namespace {

const std::string kLocal80 = "127.0.0.1:80";

class RedirectRules : public E2eTest {
protected:
    Nginx nginx;
};

TEST_F(RedirectRules, SelfCheckRefusesWhatACaDoesNotFollow) {
    const std::string challenge_to_listener =
        "        location /.well-known/acme-challenge/ {\n"
        "            proxy_pass http://127.0.0.1:8080;\n            proxy_set_header Host $host;\n        }\n";
    struct Case {
        std::string what;
        std::string servers;  // nginx server blocks on port 80
        std::string rule;     // the end of the self-check's error
    } cases[] = {
        {"to another port",
         "    server {\n        listen " + kLocal80 + ";\n        server_name _;\n"
         "        location / { return 302 http://$host:8080$request_uri; }\n    }\n",
         "a CA follows redirects to ports 80 and 443 only, not to port 8080"},
        {"to an IP address",
         "    server {\n        listen " + kLocal80 + " default_server;\n        server_name _;\n"
         "        location / { return 302 http://127.0.0.1$request_uri; }\n    }\n"
         "    server {\n        listen " + kLocal80 + ";\n        server_name 127.0.0.1;\n" + challenge_to_listener +
             "    }\n",
         "a CA follows redirects to names only, not to the IP address 127.0.0.1"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Nginx web;
        ASSERT_TRUE(web.start(c.servers, {kLocal80})) << web.output();
        const std::string name = kE2eNames[0];
        ASSERT_NO_FATAL_FAILURE(init_and_order({name}));
        EXPECT_EQ(acme_validate(), -1);
        const std::string err = acme_last_error();
        EXPECT_EQ(err.rfind("preflight: a redirect leads to http://", 0), 0u) << err;
        EXPECT_NE(err.find(", which a CA does not follow: " + c.rule), std::string::npos) << err;
        EXPECT_TRUE(logged("ERROR", "self-check:   likely cause: a redirect goes where a CA does not follow"));
        EXPECT_EQ(status_text("state"), "ordered");

        // Pebble follows the redirect and validates: it is more lenient here.
        ASSERT_NO_FATAL_FAILURE(init_and_order({name}, ",\"skip_preflight\":true"));
        EXPECT_EQ(acme_validate(), 0) << acme_last_error();
        EXPECT_EQ(status_text("state"), "validated");
    }
}

}  // namespace
}  // namespace e2e
