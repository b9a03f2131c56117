// SPDX-License-Identifier: Apache-2.0
// Advice for the web server in front: nginx, Apache and IIS each have their
// own ways to give the challenge path to the right place, and an operator
// fixes faster with the words of the server they run.
#include "iis/server_advice.h"

#include "iis/iis.h"
#include "lumivane_acme.h"

namespace webserver {

namespace {

// Starts and ends with a slash, so it can be appended directly to a port or directory: "/var/www"
// gives "/var/www/.well-known/acme-challenge/".
constexpr const char kPath[] = "/.well-known/acme-challenge/";

// A string_view does not turn into a std::string implicitly, and the sentences below are built
// with + on strings.
std::string text(std::string_view v) { return std::string(v); }

// A port of zero or less counts as not known and leaves a placeholder for the operator to fill in.
// root_text and name_text treat an empty value the same way.
std::string port_text(const situation &s) {
    return s.listen_port > 0 ? std::to_string(s.listen_port) : std::string("<port>");
}

std::string root_text(const situation &s) { return s.webroot.empty() ? std::string("<web root>") : text(s.webroot); }

std::string name_text(const situation &s) { return s.domain.empty() ? std::string("this name") : text(s.domain); }

// The rows return at the first match, and each yields the cause and then the fix. The
// configuration lines are built up front because several rows share them.
advice nginx(const situation &s) {
    // proxy_pass names no path after the port, so nginx forwards the request path unchanged, which
    // is what the listener has to see.
    const std::string proxy = "location ^~ " + text(kPath) + " { proxy_pass http://127.0.0.1:" + port_text(s) + "; }";
    const std::string root = "location ^~ " + text(kPath) + " { root " + root_text(s) + "; }";
    // Any way of publishing other than the listener gets the file-serving form.
    const std::string serve = s.how == publish::listener ? proxy : root;
    const std::string where = "in the server block for " + name_text(s) + " on port 80: ";
    // Tested before the status, because a loop needs its own fix whatever status came with it.
    if (s.redirect_loop)
        return {"a catch-all `return 301` sends the challenge path round in a loop",
                "answer it before the redirect, " + where + serve + " beside location / { return 301 ...; }"};
    // A 404 means different things for the two ways: with the listener the request was never
    // forwarded, otherwise nginx looked in the wrong directory.
    if (s.status == 404) {
        if (s.how == publish::listener)
            return {"nginx answered itself: no location sends " + text(kPath) + " to this tool's listener on port " +
                        port_text(s),
                    where + proxy};
        return {"nginx looks for the file elsewhere: this site's root (or an alias for the challenge path) is not " +
                    root_text(s),
                where + root + " (root adds the whole path to the directory; alias names the directory itself: "
                               "alias " + root_text(s) + text(kPath) + ";)"};
    }
    // nginx normally lets a matching regular-expression location beat a plain prefix. The ^~ in
    // the suggested line stops that search, so the deny rule for dot paths is not reached.
    if (s.status == 403)
        return {"nginx refused the file: a rule hiding dot paths (location ~ /\\. { deny all; }) matched, or "
                "nginx's user cannot read it",
                where + serve + " (^~ wins over the dot-path rule)"};
    // nginx answers 502 when the connection behind it fails and 504 when it times out. Both mean
    // it is already forwarding, so the fix is the proxy line whatever s.how says.
    if (s.status == 502 || s.status == 504)
        return {"nginx forwards the challenge path, but nothing answered on the port it forwards to",
                "start this tool first, and forward to its port: " + proxy};
    if (s.status == 200)
        return {"a catch-all location (try_files ... /index.html, or another server block) answered in place of "
                "the challenge",
                where + serve};
    // Statuses without a row, such as 500, are quoted as they are, with the usual configuration
    // line as the fix.
    return {"nginx answered HTTP " + std::to_string(s.status) + " for the challenge path", where + serve};
}

advice apache(const situation &s) {
    const std::string dir = root_text(s) + text(kPath);
    // The path appears on both sides because ProxyPass replaces the matched prefix with the
    // target. Without it at the end, the listener would receive only the token.
    const std::string proxy = "ProxyPass " + text(kPath) + " http://127.0.0.1:" + port_text(s) + text(kPath);
    // Alias only maps the URL to a directory; Apache still needs access granted to the directory
    // itself, so the two are always given together.
    const std::string alias = "Alias " + text(kPath) + " " + dir + " with <Directory " + dir +
                              "> Require all granted </Directory>";
    const std::string serve = s.how == publish::listener ? proxy : alias;
    const std::string where = "in the <VirtualHost *:80> of " + name_text(s) + ": ";
    // A RewriteCond applies only to the RewriteRule that follows it, hence the wording "before the
    // rule". The dot is escaped because the condition is a regular expression.
    const std::string exempt = "exempt the challenge path before the rule: RewriteCond %{REQUEST_URI} "
                               "!^/\\.well-known/acme-challenge/";
    if (s.redirect_loop)
        return {"a RewriteRule (in .htaccess or the site) redirects every path, the challenge path included", exempt};
    if (s.status == 404) {
        if (s.how == publish::listener)
            return {"Apache answered itself: nothing forwards " + text(kPath) + " to this tool's listener on port " +
                        port_text(s),
                    where + proxy};
        return {"Apache looks for the file under another DocumentRoot than " + root_text(s), where + alias};
    }
    if (s.status == 403)
        return {"Apache refused the file: the directory is not granted, or a rule blocks dot paths", where + serve};
    // Differs from the nginx row: Apache's proxy usually answers 503, not 504, when it cannot
    // connect to what is behind it.
    if (s.status == 502 || s.status == 503)
        return {"Apache forwards the challenge path, but nothing answered on the port it forwards to",
                "start this tool first, and forward to its port: " + proxy};
    // Needs both halves: serving the directory does not help while the rewrite still catches the
    // path, and the exemption alone does not say where the file is.
    if (s.status == 200)
        return {"a rewrite to a front controller (.htaccess: RewriteRule ^ index.php) answered in place of the file",
                exempt + ", and " + serve};
    return {"Apache answered HTTP " + std::to_string(s.status) + " for the challenge path", where + serve};
}

// For servers not recognised: it says what has to happen without using any server's configuration
// syntax.
advice neutral(const situation &s) {
    // Three cases, unlike the nginx and Apache advice: a way of publishing that is neither
    // listener nor webroot gets a sentence that names no port or directory.
    const std::string serve =
        s.how == publish::listener
            ? "send http://" + name_text(s) + text(kPath) + " to 127.0.0.1:" + port_text(s) +
                  ", or let this tool take port 80 itself"
        : s.how == publish::webroot
            ? "give --webroot the directory this site really serves, or serve " + text(kPath) + " from " + root_text(s) +
                  text(kPath)
            : "let " + text(kPath) + " reach the place where the answer is published";
    if (s.redirect_loop)
        return {"the redirects go round in a loop", "answer the challenge path on port 80, or redirect it once, to https"};
    if (s.status == 404)
        return {s.how == publish::listener
                    ? "the server that answered does not send the challenge path to this tool's listener on port " +
                          port_text(s)
                    : "the server that answered does not serve the challenge files from where they were written",
                serve};
    if (s.status == 403) return {"the server refused to hand out the answer", "let everyone read " + text(kPath)};
    // Comes after the exact 403 and 404 rows and takes every status from 500 up. Starting the tool
    // first is suggested only for the listener, where a proxy may have found nothing to connect
    // to.
    if (s.status >= 500)
        return {"the server failed while answering (a proxy with nothing behind it?)",
                s.how == publish::listener ? "start this tool first; " + serve : serve};
    if (s.status == 200)
        return {"something other than this tool answered: a catch-all route, another site, or another ACME client",
                serve};
    return {"the server answered HTTP " + std::to_string(s.status) + " instead of the answer", serve};
}

}  // namespace

// The header decides whenever there is one; the body is consulted only if the header is empty. The
// comparisons go through istr, so letter case does not matter.
kind identify(std::string_view server_header, const char *body) {
    // The copy supplies the terminator that istr needs and a string_view does not promise. Only
    // the first 256 characters are looked at.
    const std::string h(server_header.substr(0, 256));
    // HTTP.sys, the Windows component beneath IIS, names itself Microsoft-HTTPAPI when it answers
    // a request on its own.
    if (iis::istr(h.c_str(), "Microsoft-IIS") || iis::istr(h.c_str(), "Microsoft-HTTPAPI")) return kind::iis;
    if (iis::istr(h.c_str(), "nginx") || iis::istr(h.c_str(), "openresty")) return kind::nginx;
    if (iis::istr(h.c_str(), "Apache")) return kind::apache;
    // A header naming some other server ends the search here, so a body that merely resembles an
    // nginx or Apache page cannot overrule it. It also keeps a null body from the searches below.
    if (!h.empty() || !body) return kind::unknown;
    // Without a header, the footers of the standard error pages give the server away, for nginx
    // here and for Apache in the next test.
    if (iis::istr(body, "<center>nginx")) return kind::nginx;
    if (iis::istr(body, "<address>Apache")) return kind::apache;
    if (iis::istr(body, "Detailed Error Information") || iis::istr(body, "Microsoft-IIS") ||
        iis::istr(body, "<h3>HTTP Error "))
        return kind::iis;
    return kind::unknown;
}

// There is no default label, so a compiler can warn when a new kind is added without a name. The
// string after the switch also covers values outside the enumeration.
const char *kind_name(kind k) {
    switch (k) {
        case kind::iis: return "IIS";
        case kind::nginx: return "nginx";
        case kind::apache: return "Apache";
        case kind::unknown: break;
    }
    return "an unknown server";
}

advice advise(const situation &s) {
    switch (s.server) {
        case kind::nginx: return nginx(s);
        case kind::apache: return apache(s);
        // The braces are needed: without them the later case label would jump past the
        // initialisation of a, which does not compile.
        case kind::iis: {
            advice a;
            // The IIS reading depends on the status, the page and the port; webroot, domain and
            // redirect_loop are not passed on.
            iis::short_advice(s.status, s.body, s.listen_port, &a.cause, &a.fix);
            return a;
        }
        case kind::unknown: break;
    }
    return neutral(s);
}

void explain(const situation &s) {
    // IIS gets the longer explanation drawn from its detailed page, with a heading block of its
    // own, so nothing further may be printed here.
    if (s.server == kind::iis) {
        iis::explain_page(s.status, s.body);
        return;
    }
    const advice a = advise(s);
    acme_log(0, "---- what the web server said ----");
    acme_log(0, "  HTTP status  : %d", s.status);
    // The run log writes control characters escaped.
    const std::string server = s.server_header.empty() ? "(no Server header)" : text(s.server_header.substr(0, 200));
    // The header was copied into a string because "%s" needs a terminator, and cut to 200
    // characters to keep the log line short.
    acme_log(0, "  Server       : %s", server.c_str());
    acme_log(0, "---- what that means ----");
    // IIS has returned above, so the name in brackets is nginx, Apache or "an unknown server".
    acme_log(0, "  Likely cause : %s (%s)", a.cause.c_str(), kind_name(s.server));
    acme_log(0, "  Fix          : %s", a.fix.c_str());
    acme_log(0, "---------------------------------");
}

}  // namespace webserver
