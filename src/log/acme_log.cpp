// SPDX-License-Identifier: Apache-2.0
#include "log/log.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <algorithm>
#include <string>
#include <memory>
#include <mutex>
#include <new>

#include "base/platform/clock.h"
#include "base/platform/files.h"
#include "base/platform/process.h"
#include "lumivane_acme.h"

namespace {

std::atomic<int> g_echo{1};
std::atomic<int> g_level{2};
char g_path[1024];
FILE *g_lf = nullptr;
// A formatted message is cut to this many characters before it is escaped.
constexpr size_t kMaxMessage = 8191;
// Guards g_lf and g_path: the listener thread logs while the host may reopen or close.
std::mutex g_file_mutex;

const char *tag_for(int level) {
    switch (level) {
    case 0: return "ERROR";
    case 1: return "WARN ";
    case 2: return "INFO ";
    case 3: return "DEBUG";
    default: return "TRACE";
    }
}

struct tm local_now() {
    time_t now = time(nullptr);
    struct tm tmv {};
    platform::local_time(now, &tmv);
    return tmv;
}

// Length of the well-formed UTF-8 sequence at s[i] (no overlong form, no
// surrogate, at most U+10FFFF), or 0.
size_t utf8_length(std::string_view s, size_t i) {
    const unsigned char c = (unsigned char)s[i];
    size_t n;
    unsigned char lo = 0x80, hi = 0xBF;  // the second byte's range
    if (c >= 0xC2 && c <= 0xDF)
        n = 2;
    else if (c >= 0xE0 && c <= 0xEF) {
        n = 3;
        if (c == 0xE0) lo = 0xA0;
        if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        n = 4;
        if (c == 0xF0) lo = 0x90;
        if (c == 0xF4) hi = 0x8F;
    } else
        return 0;
    if (i + n > s.size()) return 0;
    for (size_t k = 1; k < n; ++k) {
        const unsigned char b = (unsigned char)s[i + k];
        if (b < (k == 1 ? lo : 0x80) || b > (k == 1 ? hi : 0xBF)) return 0;
    }
    return n;
}

// Writes one entry. `msg` is already in its visible form: whatever a caller
// passes in goes through runlog::visible first, so no text from the network
// can start a line of its own or reach a terminal as a control sequence.
void emit(int level, const std::string &msg) {
    char ts[64];
    runlog::timestamp(ts, sizeof ts);
    const std::string line = std::string(ts) + " " + tag_for(level) + " " + msg + "\n";
    {
        std::lock_guard<std::mutex> lock(g_file_mutex);
        if (g_lf) {
            fputs(line.c_str(), g_lf);
            fflush(g_lf);
        }
    }
    if (g_echo.load()) {
        FILE *out = level < 2 ? stderr : stdout;
        // One write per line, so lines of two threads never interleave.
        platform::write_stream(out, line.c_str());
        fflush(out);
    }
}

}  // namespace

std::string runlog::visible(std::string_view s) {
    static const char hex[] = "0123456789abcdef";
    std::string out;
    out.reserve(s.size());
    auto escape = [&](const char *prefix, unsigned char b) {
        out += prefix;
        out += hex[b >> 4];
        out += hex[b & 15];
    };
    for (size_t i = 0; i < s.size(); ++i) {
        const unsigned char c = (unsigned char)s[i];
        const size_t n = c < 0x80 ? 1 : utf8_length(s, i);
        if (c == '\n')
            out += "\\n";
        else if (c == '\r')
            out += "\\r";
        else if (c == '\t')
            out += "\\t";
        else if (c < 0x20 || c == 0x7F || n == 0)
            escape("\\x", c);
        else if (c == 0xC2 && (unsigned char)s[i + 1] < 0xA0)  // U+0080..U+009F, the C1 controls
            escape("\\u00", (unsigned char)s[++i]);
        else {
            out.append(s.substr(i, n));
            i += n - 1;
        }
    }
    return out;
}

void runlog::timestamp(char *out, size_t size) {
    struct tm t = local_now();
    snprintf(out, size, "%04d-%02d-%02d %02d:%02d:%02d", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday,
             t.tm_hour, t.tm_min, t.tm_sec);
}

extern "C" {

void acme_log_open(const char *path, int level, int echo) {
    g_level.store(level);
    g_echo.store(echo);
    std::lock_guard<std::mutex> lock(g_file_mutex);
    if (g_lf) {
        fclose(g_lf);
        g_lf = nullptr;
    }
    if (path && *path) {
        snprintf(g_path, sizeof g_path, "%s", path);
    } else {
        struct tm t = local_now();
        snprintf(g_path, sizeof g_path, "lumivane-acme-http01-%04d%02d%02d-%02d%02d%02d.log",
                 t.tm_year + 1900, t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec);
    }
    g_lf = platform::open_file(g_path, "ab");
    if (!g_lf) {
        fprintf(stderr, "[log] cannot open %s \xE2\x80\x94 logging to stdout only\n", g_path);
        fflush(stderr);
        g_path[0] = '\0';
        return;
    }
    char ts[64];
    runlog::timestamp(ts, sizeof ts);
    fprintf(g_lf, "\n===== lumivane-acme-http01 log start %s pid=%d level=%d =====\n", ts, platform::process_id(),
            g_level.load());
    fflush(g_lf);
}

void acme_log_close(void) {
    std::lock_guard<std::mutex> lock(g_file_mutex);
    if (!g_lf) return;
    char ts[64];
    runlog::timestamp(ts, sizeof ts);
    fprintf(g_lf, "===== log end %s =====\n", ts);
    fclose(g_lf);
    g_lf = nullptr;
}

const char *acme_log_path(void) { return g_path; }

int acme_log_level(void) { return g_level.load(); }

void acme_log(int level, const char *fmt, ...) {
    if (level > g_level.load() || !fmt) return;
    char msg[kMaxMessage + 1];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(msg, sizeof msg, fmt, ap);
    va_end(ap);
    try {
        emit(level, runlog::visible(msg));
    } catch (const std::bad_alloc &) {
        // Out of memory: this one entry is dropped, as a log never fails its caller.
    }
}

void acme_log_blob(int level, const char *label, const char *data, size_t len, size_t max) {
    if (level > g_level.load()) return;
    if (!data) {
        acme_log(level, "%s: (null)", label);
        return;
    }
    if (len == 0) len = strlen(data);
    size_t shown = len;
    const char *note = "";
    if (max != 0 && len > max) {
        shown = max;
        note = ", truncated";
    }
    // The data starts on a line of its own: the one line break the entry keeps.
    char head[1100];
    snprintf(head, sizeof head, "%s (%lu bytes%s):", label ? label : "(null)", (unsigned long)len, note);
    try {
        std::string entry = runlog::visible(head);
        entry += '\n';
        const size_t room = kMaxMessage - std::min(kMaxMessage, entry.size());
        entry += runlog::visible(std::string_view(data, std::min(shown, room)));
        emit(level, entry);
    } catch (const std::bad_alloc &) {
        // As in acme_log: the entry is dropped.
    }
}

}  // extern "C"
