#include "log/log.h"


#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>

#include "base/platform/clock.h"
#include "base/platform/files.h"
#include "base/platform/process.h"
#include "lumivane_acme.h"

namespace {

std::atomic<int> g_echo{1};
std::atomic<int> g_level{2};
char g_path[1024];
FILE *g_lf = nullptr;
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

void emit(int level, const char *msg) {
    char ts[64];
    runlog::timestamp(ts, sizeof ts);
    const char *tag = tag_for(level);
    {
        std::lock_guard<std::mutex> lock(g_file_mutex);
        if (g_lf) {
            fprintf(g_lf, "%s %s %s\n", ts, tag, msg);
            fflush(g_lf);
        }
    }
    if (g_echo.load()) {
        FILE *out = level < 2 ? stderr : stdout;
        // One write per line, so lines of two threads never interleave.
        char line[8192 + 128];
        snprintf(line, sizeof line, "%s %s %s\n", ts, tag, msg);
        platform::write_stream(out, line);
        fflush(out);
    }
}

}  // namespace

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
    char msg[8192];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(msg, sizeof msg, fmt, ap);
    va_end(ap);
    emit(level, msg);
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
    std::unique_ptr<char, decltype(&free)> copy(static_cast<char *>(malloc(shown + 64)), &free);
    if (!copy) return;
    memcpy(copy.get(), data, shown);
    copy.get()[shown] = '\0';
    acme_log(level, "%s (%lu bytes%s):\n%s", label, (unsigned long)len, note, copy.get());
}

}  // extern "C"
