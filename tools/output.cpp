// SPDX-License-Identifier: Apache-2.0
#include "output.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "lumivane_acme.h"

namespace cli {

// Copies text byte by byte, turning control characters into printable escapes so that a message
// cannot break its line or steer the terminal. Other bytes, including the rest of UTF-8, pass
// through unchanged. Every line that Steps prints goes through here.
std::string visible(const std::string &text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        const unsigned char c = (unsigned char)text[i];
        // U+0080 to U+009F are control characters too, and UTF-8 spells them as 0xC2 followed by
        // 0x80 to 0x9F. A 0xC2 at the very end, or before a higher byte, is ordinary text.
        const bool c1 = c == 0xC2 && i + 1 < text.size() && (unsigned char)text[i + 1] < 0xA0 &&
                        (unsigned char)text[i + 1] >= 0x80;
        char esc[8];
        if (c == '\n' || c == '\r' || c == '\t') {
            out += '\\';
            out += c == '\n' ? 'n' : c == '\r' ? 'r' : 't';
        } else if (c < 0x20 || c == 0x7F || c1) {
            if (c1)
                snprintf(esc, sizeof esc, "\\u00%02x", (unsigned char)text[++i]);
            else
                snprintf(esc, sizeof esc, "\\x%02x", c);
            out += esc;
        } else {
            out += (char)c;
        }
    }
    return out;
}

// With --json the steps are silent, which leaves stdout free of them, and narration asked for with
// -v moves to stderr.
Steps::Steps(const Options &o)
    : start_(platform::monotonic_seconds()),
      show_steps_(!o.json && o.verbosity >= 0),
      show_narration_(o.verbosity > 0),
      narration_to_stderr_(o.json),
      out_(stdout) {}

void Steps::step(const std::string &name, const std::string &text) {
    if (!show_steps_) return;
    // The log's reader thread prints through this object too, so the lock keeps two lines from
    // mixing.
    std::lock_guard<std::mutex> lock(mutex_);
    fprintf(out_, "[%6.1fs] %-10s %s\n", platform::monotonic_seconds() - start_, name.c_str(),
            visible(text).c_str());
    fflush(out_);
}

void Steps::narration(int level, const std::string &line) {
    if (!show_narration_) return;
    std::lock_guard<std::mutex> lock(mutex_);
    // Levels 0 and 1 are ERROR and WARN in level_of(), so those go to stderr even without --json.
    FILE *f = (level < 2 || narration_to_stderr_) ? stderr : stdout;
    fprintf(f, "%s\n", visible(line).c_str());
    fflush(f);
}

void Steps::say(const std::string &text) {
    if (!show_steps_) return;
    std::lock_guard<std::mutex> lock(mutex_);
    fprintf(out_, "%s\n", visible(text).c_str());
    fflush(out_);
}

namespace {

// The level of a log line "YYYY-MM-DD HH:MM:SS TAG   message", or -1 for a
// line without a tag (a blob's continuation, a banner).
int level_of(const std::string &line, std::string *message) {
    static const char *tags[] = {"ERROR", "WARN ", "INFO ", "DEBUG", "TRACE"};
    // The 19 characters of the timestamp put blanks at 10 and 19, the five-character tag at 20 to
    // 24 and a blank at 25. The size test comes first because the indexing relies on it; a line of
    // exactly 26 characters yields an empty message.
    if (line.size() < 26 || line[4] != '-' || line[10] != ' ' || line[19] != ' ' || line[25] != ' ') return -1;
    for (int k = 0; k < 5; k++) {
        if (line.compare(20, 5, tags[k]) == 0) {
            *message = line.substr(26);
            return k;
        }
    }
    return -1;
}

bool starts(const std::string &s, const char *prefix) { return s.rfind(prefix, 0) == 0; }

constexpr const char *kIpv6Refused = ": IPv6 did not accept the connection (";

// The self-check's line "preflight: NAME: IPv6 did not accept the connection
// (ADDRESSES) — ..." as a warning the administrator sees without -v: the
// check went on over another address, but a CA that validates over IPv6
// may not (some never fall back to IPv4).
std::string ipv6_warning(const std::string &m) {
    // For "preflight: a.example: IPv6 did not ..." the name starts at 11 and the marker is found
    // at 20, giving "a.example". The caller has already checked that the marker is present.
    const size_t name_at = strlen("preflight: ");
    const size_t name_end = m.find(kIpv6Refused, name_at);
    const size_t list_at = name_end + strlen(kIpv6Refused);
    // The bytes are a UTF-8 em dash. Searching for the parenthesis together with the dash lets the
    // list itself contain parentheses; without a match the list runs to the end of the line.
    size_t list_end = m.find(") \xE2\x80\x94", list_at);
    if (list_end == std::string::npos) list_end = m.size();
    const std::string name = m.substr(name_at, name_end - name_at);
    const std::string addresses = m.substr(list_at, list_end - list_at);
    const bool other_ipv6 = m.find("this check went on to ", list_end) != std::string::npos;
    return "WARNING " + name + ": IPv6 did not take the connection (" + addresses + "); this check went on over " +
           (other_ipv6 ? "another IPv6 address" : "IPv4") +
           ", but a CA may not (some never fall back): fix the AAAA record, or make port 80 answer over IPv6";
}

}  // namespace

RunLog::RunLog(const Options &o, Steps &steps) : o_(o), steps_(steps) {}

RunLog::~RunLog() { finish(); }

// Opens the user's log file, then the channel, then points the library's log at the channel. On
// failure it fills why and returns false before any thread exists.
bool RunLog::start(std::string *why) {
    if (!o_.log_file.empty()) {
        std::string reason;
        file_.reset(platform::open_append(o_.log_file, &reason));
        if (!file_) {
            *why = "cannot open the log file " + o_.log_file + ": " + reason;
            return false;
        }
    }
    if (!channel_.open(why)) return false;
    // Progress needs the DEBUG lines of the polls; the file and the terminal
    // get only what was asked for.
    acme_log_open(channel_.path().c_str(), std::max(o_.log_level, 3), 0);
    if (acme_log_path()[0] == '\0') {
        *why = "the library cannot open its run log on " + channel_.path();
        return false;
    }
    // Set after everything that can fail, so finish() does nothing when start() did not succeed.
    started_ = true;
    reader_ = std::thread([this] { read_loop(); });
    return true;
}

// The order matters: the library stops writing, closing the writer lets read_loop() reach the end,
// and the join waits for the last lines. The file is closed after that because the reader thread
// writes to it. A second call, such as the destructor's, returns at once.
void RunLog::finish() {
    if (!started_) return;
    started_ = false;
    acme_log_close();
    channel_.close_writer();
    if (reader_.joinable()) reader_.join();
    file_.reset();
}

void RunLog::set_authorizations(const std::vector<std::string> &names) {
    // The reader thread uses the names in progress() while another thread may replace them here.
    std::lock_guard<std::mutex> lock(names_mutex_);
    authz_names_ = names;
}

void RunLog::read_loop() {
    std::string pending;
    for (;;) {
        std::string chunk = channel_.read_chunk();
        if (chunk.empty()) break;
        pending += chunk;
        size_t nl;
        // A chunk can end in the middle of a line, so the remainder waits for the next one:
        // "ab\ncd" then "e\n" gives "ab" and "cde".
        while ((nl = pending.find('\n')) != std::string::npos) {
            handle(pending.substr(0, nl));
            pending.erase(0, nl + 1);
        }
    }
    // The last line may lack its newline when the channel closes.
    if (!pending.empty()) handle(pending);
}

void RunLog::handle(const std::string &line) {
    std::string message;
    int level = level_of(line, &message);
    // Lines without a tag keep the level of the tagged line before them, so a blob is shown or
    // dropped together with its heading.
    if (level >= 0) current_level_ = level;
    // Banner lines of the log file go to the file only.
    bool banner = level < 0 && starts(line, "=====");
    if (current_level_ <= o_.log_level || banner) {
        if (file_) {
            // The library logs one level deeper for the progress lines; the file says what it holds.
            size_t at = banner ? line.rfind(" level=") : std::string::npos;
            // With a log level of 2 the library runs at 3, and the banner's " level=3 =====" is
            // written as " level=2 =====".
            const std::string text = at != std::string::npos
                                         ? line.substr(0, at) + " level=" + std::to_string(o_.log_level) + " =====\n"
                                         : line + '\n';
            fwrite(text.data(), 1, text.size(), file_.get());
            fflush(file_.get());
        }
        if (!banner && (line.size() || level >= 0)) steps_.narration(current_level_, line);
    }
    // Outside the level filter, since steps are also derived from DEBUG lines that neither the
    // file nor the terminal shows.
    if (level >= 0) progress(level, message);
}

void RunLog::progress(int level, const std::string &m) {
    (void)level;
    char name[300];
    int a = 0, b = 0;
    // Held for the whole function, including the on_published_ callback, so that callback must not
    // call set_authorizations(): the mutex is not recursive.
    std::lock_guard<std::mutex> lock(names_mutex_);
    const int n = (int)authz_names_.size();
    auto position = [&](const std::string &domain) {
        auto it = std::find(authz_names_.begin(), authz_names_.end(), domain);
        // Positions count from 1; a domain missing from the list shows as 0.
        int i = it == authz_names_.end() ? 0 : (int)(it - authz_names_.begin()) + 1;
        return "authorization " + std::to_string(i) + "/" + std::to_string(n) + " (" + domain + ")";
    };
    if (starts(m, "publish: wrote ")) {
        // Counted silently until the webroot line below reports the total and resets it for the
        // next round.
        files_written_++;
    } else if (starts(m, "self-check: ")) {
        // Why a name failed, for people; with -v the narration shows it already.
        if (o_.verbosity <= 0) steps_.say(m.substr(12));
    } else if (sscanf(m.c_str(), "publish: %d token(s) registered with listener on port %d", &a, &b) == 2) {
        steps_.step("publish", std::to_string(a) + " answer(s) served by the listener on port " + std::to_string(b));
    } else if (starts(m, "publish: webroot mode needs IIS")) {
        steps_.step("publish", std::to_string(files_written_) + " answer file(s) written under " + o_.webroot);
        files_written_ = 0;
        if (on_published_) on_published_();
    } else if (sscanf(m.c_str(), "preflight: all %d domain(s) reachable", &a) == 1) {
        steps_.step("self-check", "all " + std::to_string(a) + " name(s) serve their answer");
    } else if (starts(m, "preflight: SKIPPED")) {
        steps_.step("self-check", "skipped (--skip-preflight)");
    } else if (sscanf(m.c_str(), "preflight FAILED for %299s", name) == 1) {
        // The %299s conversion leaves room for the terminator in name and stops at a blank, so a
        // colon after the domain comes along and is dropped here.
        std::string domain = name;
        if (!domain.empty() && domain.back() == ':') domain.pop_back();
        steps_.step("self-check", "FAILED for " + domain);
    } else if (level == 1 && starts(m, "preflight: ") && m.find(kIpv6Refused) != std::string::npos) {
        steps_.step("self-check", ipv6_warning(m));
    } else if (starts(m, "validate: ") && m.find(" authz status=") != std::string::npos) {
        // "validate: NAME authz status=STATUS (try K/MAX)"
        size_t sp = m.find(' ', 10);
        // In "validate: a.example authz status=pending (try 2/30)" the name runs from 10 to the
        // blank at 19, and the step reads "poll 2: pending". A line lacking any of the three
        // values prints nothing.
        std::string domain = m.substr(10, sp - 10);
        char status[64] = "";
        if (sscanf(m.c_str() + sp, " authz status=%63s (try %d/%d)", status, &a, &b) == 3)
            steps_.step("validate", position(domain) + ", poll " + std::to_string(a) + ": " + status);
    } else if (starts(m, "validate: ") && m.size() > 16 && m.compare(m.size() - 6, 6, " VALID") == 0) {
        // 16 is the 10 characters of the prefix plus the 6 of " VALID". The blank in that suffix
        // keeps a line ending in "INVALID" from matching.
        steps_.step("validate", position(m.substr(10, m.size() - 16)) + " valid");
    } else if (level == 1 && starts(m, "init: ") && m.find(" account key, not the ") != std::string::npos) {
        // The account key is kept whatever --account-key-type asks: say so without -v.
        steps_.step("init", "WARNING " + m.substr(6));
    } else if (starts(m, "finalize: reusing the stored ") || starts(m, "finalize: no stored certificate key")) {
        steps_.step("key", m.substr(10));
    } else if (sscanf(m.c_str(), "finalize: submitting CSR (%d SAN entries)", &a) == 1) {
        steps_.step("finalize", "certificate request sent for " + std::to_string(a) + " name(s)");
    }
}

}  // namespace cli
