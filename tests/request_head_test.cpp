// SPDX-License-Identifier: Apache-2.0
// The request-head reader on wire texts: where the head ends, the request
// line's words, and headers by name.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "http/request_head.h"

namespace {

// The reader's answer while the head is still incomplete, in the tables and in the comparison of
// pieces below.
constexpr size_t npos = std::string_view::npos;

TEST(RequestHead, EndsAtTheFirstEmptyLine) {
    // end is the offset just past the empty line, which is also the length of the head including
    // it.
    struct Case {
        const char *what;
        std::string wire;
        size_t end;
    };
    const std::vector<Case> cases = {
        {"CR LF", "GET / HTTP/1.1\r\nHost: h\r\n\r\nbody", 27},
        {"bare LF", "GET / HTTP/1.1\nHost: h\n\nbody", 24},
        {"LF after CR LF", "GET /\r\n\nrest", 8},
        {"the earlier of both", "A\n\nB\r\n\r\n", 3},
        {"empty lines before the request line", "\r\n\nGET /\r\n\r\n", 12},
        {"only empty lines so far", "\r\n\r\n\n", npos},
        {"LF CR LF after the request line", "GET /\n\r\nrest", 8},
        {"one line end is not enough", "GET / HTTP/1.1\r\nHost: h\r\n", npos},
        {"CR CR is no empty line", "GET /\r\r\r\r", npos},
        {"nothing yet", "", npos},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(http::request_head_end(c.wire), c.end);
    }
}

TEST(RequestHead, ReadsTheRequestLineAndHeaders) {
    // header() gives an empty string both for a header that is absent and for one with an empty
    // value, so an empty value in this table can mean either.
    struct Case {
        const char *what;
        std::string wire;
        std::string method, target, version;
        std::string name, value;  // one header looked up by name
    };
    // Words are taken from the first non-empty line alone, so a request line of just "GET" does
    // not borrow its target from the Host line. Names match in full up to the first colon, with
    // case ignored: "Host " with a blank and " Host" on a continuation line are other names. A
    // last line without a line end is still read, which gives "cut-her".
    const std::vector<Case> cases = {
        {"plain", "GET /a HTTP/1.1\r\nHost: h.test\r\n\r\n", "GET", "/a", "HTTP/1.1", "Host", "h.test"},
        {"bare LF", "GET /a HTTP/1.1\nHost: h.test\n\n", "GET", "/a", "HTTP/1.1", "host", "h.test"},
        {"empty lines before the request line", "\r\n\r\nHEAD /b HTTP/1.0\r\nHost: x\r\n\r\n", "HEAD", "/b",
         "HTTP/1.0", "Host", "x"},
        {"runs of blanks between words", "GET \t /a   HTTP/1.1\r\n\r\n", "GET", "/a", "HTTP/1.1", "Host", ""},
        {"words past the third ignored", "GET /a HTTP/1.1 extra\r\n\r\n", "GET", "/a", "HTTP/1.1", "Host", ""},
        {"missing version", "GET /a\r\nHost: h\r\n\r\n", "GET", "/a", "", "Host", "h"},
        {"a header line is not a request line", "GET\r\nHost: h\r\n\r\n", "GET", "", "", "Host", "h"},
        {"nothing but the empty line", "\r\n\r\n", "", "", "", "Host", ""},
        {"head cut short", "GET /a HTTP/1.1\r\nHost: h\r\nUser-Agent: cut-her", "GET", "/a", "HTTP/1.1",
         "User-Agent", "cut-her"},
        {"name in any case", "GET / HTTP/1.1\r\nuSeR-aGeNt: ua/1\r\n\r\n", "GET", "/", "HTTP/1.1", "User-Agent",
         "ua/1"},
        {"first of two wins", "GET / HTTP/1.1\r\nHost: one\r\nhost: two\r\n\r\n", "GET", "/", "HTTP/1.1", "Host",
         "one"},
        {"blanks around the value", "GET / HTTP/1.1\r\nHost: \t v w \t\r\n\r\n", "GET", "/", "HTTP/1.1", "Host",
         "v w"},
        {"empty value", "GET / HTTP/1.1\r\nHost:\r\n\r\n", "GET", "/", "HTTP/1.1", "Host", ""},
        {"a name that only ends the same", "GET / HTTP/1.1\r\nX-Forwarded-Host: a\r\n\r\n", "GET", "/",
         "HTTP/1.1", "Host", ""},
        {"a blank before the colon", "GET / HTTP/1.1\r\nHost : a\r\n\r\n", "GET", "/", "HTTP/1.1", "Host", ""},
        {"a continuation line names nothing", "GET / HTTP/1.1\r\nX-A: 1\r\n Host: a\r\n\r\n", "GET", "/",
         "HTTP/1.1", "Host", ""},
        {"a line without a colon is skipped", "GET / HTTP/1.1\r\nnonsense\r\nHost: a\r\n\r\n", "GET", "/",
         "HTTP/1.1", "Host", "a"},
        {"the colon inside a value", "GET / HTTP/1.1\r\nHost: h.test:8080\r\n\r\n", "GET", "/", "HTTP/1.1", "Host",
         "h.test:8080"},
        {"what follows the empty line", "GET / HTTP/1.1\r\nX: 1\r\n\r\nHost: body\r\n", "GET", "/", "HTTP/1.1",
         "Host", ""},
        {"what follows a bare empty line", "GET / HTTP/1.1\nX: 1\n\nHost: body\n", "GET", "/", "HTTP/1.1", "Host",
         ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // The parser gets the whole text, including what follows the head, and has to stop at the
        // empty line itself; otherwise the "Host: body" rows would find a header in the body.
        http::RequestHead head = http::parse_request_head(c.wire);
        EXPECT_EQ(head.method, c.method);
        EXPECT_EQ(head.target, c.target);
        EXPECT_EQ(head.version, c.version);
        EXPECT_EQ(head.header(c.name), c.value);
    }
}

// The listener reads until the head is complete and answers what it has:
// whatever the pieces, it must read the same head as from the whole text.
TEST(RequestHead, ReadsTheSameHoweverItArrives) {
    // The last text breaks off one byte before its head is complete, so it covers a reader that
    // has to answer with an unfinished head.
    const std::vector<std::string> wires = {
        "GET /.well-known/acme-challenge/t HTTP/1.1\r\nHost: h\r\n\r\n",
        "\r\n\r\nGET /.well-known/acme-challenge/t HTTP/1.1\r\nHost: h\r\n\r\nbody",
        "\n\n\nGET /a HTTP/1.1\nHost: h\n\n",
        "\r\n\r\r\nGET /a HTTP/1.1\r\n\r\n",
        "GET /a HTTP/1.1\r\nHost: h\r\n\r",
    };
    for (const std::string &wire : wires) {
        const http::RequestHead whole = http::parse_request_head(wire);
        // Tries each split that leaves both pieces non-empty, including those between a CR and its
        // LF.
        for (size_t cut = 1; cut < wire.size(); ++cut) {
            SCOPED_TRACE(testing::Message() << "wire " << &wire - wires.data() << ", first piece " << cut << " bytes");
            // Two pieces: the reader stops after the first when it ends the head.
            std::string_view first(wire.data(), cut);
            size_t end = http::request_head_end(first);
            // Plays the listener: if the first piece already ends the head, nothing more is read,
            // otherwise the rest is added. With "\n\n\nGET /a" cut after two bytes, taking the
            // empty lines for the end would stop the reader before any request line had arrived.
            std::string_view read = end == npos ? std::string_view(wire) : first;
            EXPECT_EQ(http::request_head_end(read), http::request_head_end(wire));
            http::RequestHead head = http::parse_request_head(read);
            EXPECT_EQ(head.method, whole.method);
            EXPECT_EQ(head.target, whole.target);
            EXPECT_EQ(head.version, whole.version);
            // The fourth text has no Host header, so there both sides must be empty.
            EXPECT_EQ(head.header("Host"), whole.header("Host"));
        }
    }
}

}  // namespace
