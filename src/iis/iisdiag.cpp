// SPDX-License-Identifier: Apache-2.0
// Reads an IIS detailed error page and tells the operator, in the run log,
// what went wrong and how to fix it. It only prints; it decides nothing.
#include <cstdio>
#include <cstring>
#include <span>
#include <string>

#include "iis/iis.h"
#include "iis/server_advice.h"
#include "lumivane_acme.h"

namespace {

// Only the 26 ASCII letters change, without asking the locale: 'Q' becomes 'q', while digits and
// the bytes of UTF-8 sequences pass through and must match exactly.
char fold(char c) { return (c >= 'A' && c <= 'Z') ? (char)(c - 'A' + 'a') : c; }

// Takes a plain char on purpose: the standard isspace needs an unsigned char value, and a UTF-8
// byte can be negative where char is signed.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// A text shorter than the prefix gives false, because strncmp meets the text's terminator first.
// Neither argument may be null.
bool starts_with(const char *text, const char *prefix) { return strncmp(text, prefix, strlen(prefix)) == 0; }

// The replacement is a single char, shorter than any text in the table. The in-place decoding
// below depends on that.
struct Entity {
    const char *text;
    char replacement;
};
// Tried in this order at every position.
constexpr Entity kEntities[] = {
    {"&nbsp;", ' '}, {"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&#39;", '\''},
};

// One left-to-right pass, in place: a decoded "&amp;lt;" stays "&lt;".
void decode_entities(char *s) {
    // The write position cannot overtake the read position: a plain character moves both by one,
    // and an entity moves r by at least four but w by one. Adding an entry shorter than its
    // replacement would break this.
    char *w = s;
    for (const char *r = s; *r;) {
        bool matched = false;
        for (const Entity &e : kEntities) {
            size_t n = strlen(e.text);
            // Letter case counts here, so "&AMP;" stays as it is. An entity cut off at the end,
            // such as "&am", does not match either and is copied literally; strncmp stops at the
            // terminator.
            if (strncmp(r, e.text, n) == 0) {
                *w++ = e.replacement;
                r += n;
                matched = true;
                break;
            }
        }
        // Skipped after a match, since r already stands behind the entity and the next character
        // must get its own try against the table.
        if (!matched) *w++ = *r++;
    }
    *w = '\0';
}

// Runs of blanks become one blank; blanks at both ends go.
void collapse_blanks(char *s) {
    // Tests for ' ' alone, so other whitespace has to be turned into blanks beforehand, as
    // between() does while copying.
    char *w = s;
    for (const char *r = s; *r; ++r) {
        // The w == s test drops leading blanks and also has to come first, because w[-1] would
        // otherwise read before the buffer.
        if (*r == ' ' && (w == s || w[-1] == ' ')) continue;
        *w++ = *r;
    }
    // One step back is enough: the loop never leaves two blanks in a row.
    if (w > s && w[-1] == ' ') --w;
    *w = '\0';
}

// The run of digits and dots right after the first "HTTP Error ", cut to cap - 1.
void find_error_code(const char *body, char *code, size_t cap) {
    // Emptied before the search, so a page without the phrase, or a null body, yields "" and the
    // callers can test the first character. cap must be at least 1.
    code[0] = '\0';
    const char *at = iis::istr(body, "HTTP Error ");
    if (!at) return;
    at += strlen("HTTP Error ");
    size_t n = 0;
    // "HTTP Error 404.4 - Not Found" gives "404.4": the blank ends the run. The body's terminator
    // is neither digit nor dot, so it ends the run too, and n + 1 < cap keeps a byte for the
    // terminator written below.
    while (n + 1 < cap && ((at[n] >= '0' && at[n] <= '9') || at[n] == '.')) {
        code[n] = at[n];
        ++n;
    }
    code[n] = '\0';
}

// The configuration file itself was rejected (500.19).
constexpr const char *kConfigRejected[] = {
    "  The configuration file itself was rejected.",
    "  Almost always: the <rewrite> section is present but the URL Rewrite",
    "  module is NOT installed, so IIS does not recognise the section.",
    "  Fix: install URL Rewrite 2.1, or remove the <rewrite> block and use",
    "       --webroot instead (no modules required).",
};
// The rule matched but ARR may not proxy (500.52, 500.53).
constexpr const char *kProxyNotAllowed[] = {
    "  The rewrite rule matched, but ARR is not allowed to proxy.",
    "  Fix: appcmd set config -section:system.webServer/proxy /enabled:\"True\" /commit:apphost",
};
// ARR found nothing listening behind the rule (502.3, bare 502).
constexpr const char *kNothingListening[] = {
    "  The rule matched and ARR tried to forward, but nothing answered on the",
    "  target port. Start this tool first, or check the port matches the rule.",
};
// ASP.NET claimed the extensionless URL (404.4).
constexpr const char *kAspNetClaimed[] = {
    "  This is an ASP.NET site, and ASP.NET claimed the request.",
    "  The URL has no file extension, so ExtensionlessUrlHandler took it and",
    "  then found no route for it. The file on disk is never consulted.",
    "  This is NOT an ARR problem and NOT a rewrite problem - the request",
    "  reached the correct site and died inside the ASP.NET pipeline.",
    "  Fix: give the challenge folder its own handler, by adding this to",
    "  that site's web.config (inside <configuration>, NOT inside",
    "  <system.webServer>):",
    "",
    "    <location path=\".well-known/acme-challenge\">",
    "      <system.webServer>",
    "        <handlers>",
    "          <clear />",
    "          <add name=\"AcmeStatic\" path=\"*\" verb=\"GET\"",
    "               modules=\"StaticFileModule\" resourceType=\"Either\"",
    "               requireAccess=\"Read\" />",
    "        </handlers>",
    "        <staticContent>",
    "          <clear />",
    "          <mimeMap fileExtension=\".\" mimeType=\"text/plain\" />",
    "        </staticContent>",
    "      </system.webServer>",
    "    </location>",
    "",
    "  Run with --emit-iis-config <path> to have this written for you.",
};
// Nothing handled the request (404).
constexpr const char *kNotHandled[] = {
    "  Nothing handled the request. The usual causes, in order:",
    "  1. The request landed on a DIFFERENT website. One IIS box commonly",
    "     hosts many sites on port 80, separated only by the Host header.",
    "     Check which site owns this hostname and put the configuration in",
    "     THAT site " "\xE2\x80\x94" " editing another site's web.config changes nothing:",
    "       appcmd list sites",
    "  2. The rewrite rule never matched (wrong pattern, or a nested",
    "     application below the site cleared the inherited rules).",
    "  3. In webroot mode, the file was refused because ACME tokens have no",
    "     file extension. Add to that site's web.config:",
    "       <staticContent><remove fileExtension=\".\" />",
    "         <mimeMap fileExtension=\".\" mimeType=\"text/plain\" /></staticContent>",
};
// The request was refused (403).
constexpr const char *kRefused[] = {
    "  The request was refused. Directory browsing is off and no rule matched,",
    "  or request filtering is blocking the hidden segment '.well-known'.",
    "  Fix: <security><requestFiltering><hiddenSegments>",
    "         <remove segment=\".well-known\" /></hiddenSegments>...",
};
// An internal failure whose cause IIS shows only to local clients.
constexpr const char *kInternalFailure[] = {
    "  The web server failed internally. Run the same request from the server",
    "  itself (http://localhost/...) " "\xE2\x80\x94" " IIS only shows the detailed cause to",
    "  local clients, and this tool will then print it here.",
};
// Something answered 200 with the wrong content.
constexpr const char *kWrongContent[] = {
    "  Something answered, but not with the expected content. Another ACME",
    "  client or a catch-all route is probably handling this path.",
};

// Each line is passed as an argument to "%s" and never as the format, so a percent sign in an
// advice text would print as itself.
void log_lines(std::span<const char *const> lines) {
    for (const char *line : lines) acme_log(0, "%s", line);
}

// An empty string means "not found on the page". The defaults matter, because table_field and
// between leave their output untouched when they find nothing. Values too long for their array are
// cut.
struct PageFacts {
    char code[32] = "";
    char module[128] = "";
    char notification[128] = "";
    char handler[128] = "";
    char config_error[512] = "";
    char config_file[512] = "";
    char description[512] = "";
};

// Expects a non-null body and a freshly made PageFacts; a field the page lacks keeps whatever f
// held before. The description is taken from between the headings: "</h3><h4>Text</h4>" gives
// "Text", since the opening tag is dropped as markup.
void read_page(const char *body, PageFacts &f) {
    find_error_code(body, f.code, sizeof f.code);
    iis::table_field(body, "Module", f.module, sizeof f.module);
    iis::table_field(body, "Notification", f.notification, sizeof f.notification);
    iis::table_field(body, "Handler", f.handler, sizeof f.handler);
    iis::table_field(body, "Config Error", f.config_error, sizeof f.config_error);
    iis::table_field(body, "Config File", f.config_file, sizeof f.config_file);
    iis::between(body, "</h3>", "</h4>", f.description, sizeof f.description);
}

// Callers pad the labels to equal width so that the colons line up. A fact the page did not give
// prints no line at all.
void log_field(const char *label, const char *value) {
    if (*value) acme_log(0, "  %s: %s", label, value);
}

// The causes are tried in order and the first that fits is explained; the
// page's own error code, when there is one, usually names it best.
void log_meaning(int status, const PageFacts &f) {
    // Without a code on the page, the rows that name a substatus cannot match by code, and the
    // HTTP status or the handler name decides.
    const bool has_code = f.code[0] != '\0';
    auto code_is = [&](const char *prefix) { return has_code && starts_with(f.code, prefix); };
    // Special rows must stay above general ones. A page with status 500 and code "500.19" is
    // explained here; placed below the status >= 500 row, it would get only the vague
    // internal-failure text. In the same way "404.4" has to come before "404.".
    if (code_is("500.19")) {
        log_lines(kConfigRejected);
        // The file name comes from the page's own table, so it is printed only if that row was
        // found.
        if (*f.config_file) acme_log(0, "  The offending file is: %s", f.config_file);
    } else if (code_is("500.52") || code_is("500.53")) {
        log_lines(kProxyNotAllowed);
    } else if (code_is("502.3") || status == 502) {
        log_lines(kNothingListening);
    } else if (code_is("404.4") || iis::istr(f.handler, "ExtensionlessUrl")) {
        // The handler name is enough by itself: a page with code "404.0" whose handler contains
        // "ExtensionlessUrl" is explained here and does not reach the general 404 row.
        log_lines(kAspNetClaimed);
    } else if (code_is("404.") || status == 404) {
        log_lines(kNotHandled);
    } else if (code_is("403.") || status == 403) {
        log_lines(kRefused);
    } else if (status >= 500) {
        // Takes the server errors the rows above left over, for example a bare 500 or 503.
        log_lines(kInternalFailure);
    } else if (status == 200) {
        // Any other status, such as 301, prints no meaning; short_advice differs there and has a
        // closing row for everything left.
        log_lines(kWrongContent);
    }
}

}  // namespace

namespace iis {

// The result points into text, so it is valid only as long as the caller's text is.
const char *istr(const char *text, const char *pattern) {
    if (!text || !pattern) return nullptr;
    // An empty text ends the loop before the first comparison, which is why even an empty pattern
    // finds nothing in it.
    for (const char *h = text; *h; ++h) {
        // The inner loop also stops at the end of the text, so a pattern longer than what remains
        // is never compared beyond the terminator.
        size_t i = 0;
        while (pattern[i] && h[i] && fold(h[i]) == fold(pattern[i])) ++i;
        // The whole pattern was consumed, so h is where the match starts.
        if (!pattern[i]) return h;
    }
    return nullptr;
}

bool between(const char *text, const char *open, const char *close, char *out, size_t cap) {
    const char *at = istr(text, open);
    if (!at) return false;
    // With nowhere to write, the call still answers whether `open` occurs.
    if (!out || cap == 0) return true;
    const char *begin = at + strlen(open);
    const char *end = istr(begin, close);
    // A page cut off before the closing mark still gives what arrived. A null `close` has the same
    // effect.
    if (!end) end = begin + strlen(begin);

    size_t n = 0;
    bool in_markup = false;
    // cap limits the characters before decoding: with cap 8, "ab&amp;cd" is copied as the seven
    // characters "ab&amp;" and then shrinks to "ab&".
    for (const char *p = begin; p < end && n + 1 < cap; ++p) {
        char c = *p;
        if (c == '<' || c == '>') {
            // '<' starts skipping and '>' ends it, and neither sign is copied. No blank takes a
            // tag's place: "<b>Bad</b> file" gives "Bad file", but "a<br>b" gives "ab".
            in_markup = c == '<';
            continue;
        }
        if (in_markup) continue;
        if (is_space(c)) {
            // n == 0 is tested first so that out[n - 1] exists. Dropping surplus blanks already
            // here keeps a page's indentation from using up the output's capacity.
            if (n == 0 || out[n - 1] == ' ') continue;
            c = ' ';
        }
        out[n++] = c;
    }
    while (n > 0 && out[n - 1] == ' ') --n;
    // The two passes below work on a terminated string, so the terminator must be in place first.
    out[n] = '\0';
    // Markup is gone by now, so an encoded "&lt;" survives as a literal sign.
    decode_entities(out);
    // Decoding can make new blanks: "a &nbsp; b" becomes "a", three blanks and "b", which the copy
    // loop could not have merged. This pass brings it to "a b".
    collapse_blanks(out);
    return true;
}

void table_field(const char *text, const char *name, char *out, size_t cap) {
    if (!text || !*text || !name) return;
    // sizeof counts the literal's 9 characters and its terminator, so 10 + 127 bytes hold the
    // longest heading the format below can produce.
    char header[sizeof "<th></th>" + 127];
    // The tags are part of the search text, so "Module" does not match a heading such as
    // "<th>Module Name</th>". A name beyond 127 characters is cut to that length.
    snprintf(header, sizeof header, "<th>%.127s</th>", name);
    const char *row = istr(text, header);
    if (!row) return;
    // Searching from the heading onward passes over the cells of earlier rows.
    const char *cell = istr(row, "<td>");
    if (!cell) return;
    // cell already points at its own "<td>", so between finds it at once and copies from there.
    between(cell, "<td>", "</td>", out, cap);
}

// A null or empty body leaves all facts empty, and the status alone then picks the explanation.
void explain_page(int status, const char *body) {
    PageFacts f;
    if (body && *body) read_page(body, f);

    acme_log(0, "---- what the web server said ----");
    // The page's code carries the substatus, "500.19" where the status says only 500, so it is
    // shown in place of the status when present.
    if (f.code[0])
        acme_log(0, "  HTTP Error   : %s", f.code);
    else
        acme_log(0, "  HTTP status  : %d", status);
    log_field("Module       ", f.module);
    log_field("Notification ", f.notification);
    log_field("Handler      ", f.handler);
    log_field("Config error ", f.config_error);
    log_field("Config file  ", f.config_file);
    acme_log(0, "---- what that means ----");
    log_meaning(status, f);
    // The page's own words follow the explanation, cut to 300 bytes although the field can hold
    // 511.
    if (f.description[0]) acme_log(0, "  IIS says     : %.300s", f.description);
    acme_log(0, "---------------------------------");
}

// Follows the rows of log_meaning, one line each.
void short_advice(int status, const char *body, int listen_port, std::string *cause, std::string *fix) {
    // cause and fix must not be null: every branch below assigns both, and the last takes whatever
    // is left, such as 200 or 301. When a row of log_meaning changes or moves, the same row has to
    // change here, or the log and the one-line advice will disagree.
    PageFacts f;
    if (body && *body) read_page(body, f);
    const bool has_code = f.code[0] != '\0';
    auto code_is = [&](const char *prefix) { return has_code && starts_with(f.code, prefix); };
    const std::string port = listen_port > 0 ? std::to_string(listen_port) : std::string("this tool's port");
    if (code_is("500.19")) {
        *cause = "IIS rejected the site's web.config; almost always the URL Rewrite module is not installed";
        *fix = "install URL Rewrite 2.1, or remove the <rewrite> block and use --webroot";
    } else if (code_is("500.52") || code_is("500.53")) {
        *cause = "the rewrite rule matched, but ARR is not allowed to proxy";
        *fix = "appcmd set config -section:system.webServer/proxy /enabled:\"True\" /commit:apphost";
    } else if (code_is("502.3") || status == 502) {
        *cause = "the rewrite rule forwarded the request, but nothing answered on the target port";
        *fix = "start this tool first, and make the rule forward to 127.0.0.1:" + port;
    } else if (code_is("404.4") || iis::istr(f.handler, "ExtensionlessUrl")) {
        *cause = "ASP.NET claimed the extensionless URL and found no route for it";
        *fix = "give the challenge folder its own static handler; --emit-iis-config <path> writes it";
    } else if (code_is("404.") || status == 404) {
        *cause = "the request reached another IIS site, or the rewrite rule never matched";
        *fix = "put the configuration into the site that owns this name (appcmd list sites)";
    } else if (code_is("403.") || status == 403) {
        *cause = "IIS refused the request; request filtering blocks the hidden segment '.well-known'";
        *fix = "remove '.well-known' from requestFiltering's hiddenSegments for this site";
    } else if (status >= 500) {
        *cause = "IIS failed internally and shows the detailed cause to local clients only";
        *fix = "run again with -v: the page IIS gives this machine itself is explained there";
    } else {
        *cause = "IIS answered, but not with the expected content; another ACME client or a catch-all route "
                 "handles this path";
        *fix = "let the challenge path reach this tool, ahead of every other rule";
    }
}

}  // namespace iis

// The body may be null: identify then answers unknown, which becomes IIS below, and the status
// alone is explained.
extern "C" void acme_iis_explain(int status, const char *body) {
    // A caller outside knows no Server header: the page alone may say that
    // another server answered; an IIS page, or none, gets IIS's reading.
    webserver::situation s;
    s.status = status;
    s.body = body;
    // The header is passed empty because identify looks at the body only in that case.
    s.server = webserver::identify("", body);
    // Without this an unrecognised page would get the general advice of webserver::explain and not
    // the IIS explanation.
    if (s.server == webserver::kind::unknown) s.server = webserver::kind::iis;
    webserver::explain(s);
}

