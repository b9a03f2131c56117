// SPDX-License-Identifier: Apache-2.0
#include "support/windows/launcher.h"

#include <windows.h>

#include <cstdio>
#include <cstdlib>

#include "base/platform/socket.h"
#include "base/platform/windows/win.h"
#include "support/strict_json.h"

namespace testsupport::win {

namespace {

// Passes requests to a launcher on the loopback interface that runs Linux programs for a test.
// Starting, querying and stopping each build the members of one JSON object and hand them to ask,
// which adds the token, opens a fresh connection, sends one line and reads one line back. No
// connection or state is kept here: the id from a start is what ties later calls to the program.
// unix_path stands apart and translates file names through Wine.
constexpr int kTimeoutMs = 10000;
constexpr size_t kMaxReply = 64 * 1024;

std::string json_string(const std::string &s) {
    std::string out = "\"";
    for (unsigned char c : s) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += (char)c;
        } else if (c < 0x20) {
            char esc[8];
            snprintf(esc, sizeof esc, "\\u%04x", c);
            out += esc;
        } else {
            out += (char)c;
        }
    }
    return out + "\"";
}

std::string json_strings(const std::vector<std::string> &items) {
    std::string out = "[";
    // The comma goes before each item but the first, so no items give [] and two give ["a","b"].
    for (size_t i = 0; i < items.size(); i++) out += (i ? "," : "") + json_string(items[i]);
    return out + "]";
}

// One request (a JSON object's members after the token) and its reply, or
// nullopt with the reason in *why.
std::optional<JsonValue> ask(const std::string &members, std::string *why) {
    const char *where = getenv("LUMIVANE_LAUNCHER");  // "PORT:TOKEN", set by tests/windows/with-launcher
    std::string text = where ? where : "";
    // Only the first colon separates: 5000:a:b gives port 5000 and token a:b.
    size_t colon = text.find(':');
    if (colon == std::string::npos) {
        *why = "LUMIVANE_LAUNCHER is not set: Linux programs start only under tests/windows/with-launcher";
        return std::nullopt;
    }
    int port = atoi(text.substr(0, colon).c_str());
    // The newline ends the request. json_string escapes newlines inside values, so a value cannot
    // end the line early.
    const std::string request = "{\"token\":" + json_string(text.substr(colon + 1)) + "," + members + "}\n";

    int fd = platform::open_socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) {
        *why = "socket: " + platform::error_text(errno);
        return std::nullopt;
    }
    platform::set_socket_timeouts(fd, kTimeoutMs);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons((uint16_t)port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string reply;
    if (platform::connect_socket(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        *why = "cannot reach the launcher on 127.0.0.1:" + std::to_string(port) + ": " + platform::error_text(errno);
    } else {
        size_t sent = 0;
        // One send may take only part of the request, so the loop goes on from the bytes already
        // sent.
        while (sent < request.size()) {
            ssize_t n = platform::send_bytes(fd, request.data() + sent, request.size() - sent);
            if (n <= 0) break;
            sent += (size_t)n;
        }
        char buf[4096];
        // After an incomplete send the loop is not entered and reply stays empty. The size is
        // checked before each read, so reply can end up to 4095 bytes above kMaxReply.
        while (sent == request.size() && reply.size() < kMaxReply && reply.find('\n') == std::string::npos) {
            ssize_t n = platform::recv_bytes(fd, buf, sizeof buf);
            if (n <= 0) break;
            reply.append(buf, (size_t)n);
        }
        if (reply.find('\n') == std::string::npos) *why = "the launcher gave no answer within 10 seconds";
    }
    // Failed connects, broken sends and unfinished replies all come through here, so the socket is
    // closed in one place; the missing newline then turns each of them into nullopt.
    platform::close_socket(fd);
    if (reply.find('\n') == std::string::npos) return std::nullopt;
    // Drops the newline and whatever came after it, as the parser is to see one JSON value.
    reply.resize(reply.find('\n'));
    std::optional<JsonValue> v = parse_strict_json(reply, why);
    if (!v) return std::nullopt;
    const JsonValue *ok = v->get("ok");
    if (!ok || ok->text != "true") {
        // Without an error member the whole reply line becomes the reason.
        const JsonValue *error = v->get("error");
        *why = "the launcher refused: " + (error ? error->text : reply);
        return std::nullopt;
    }
    return v;
}

}  // namespace

long long launch(const std::vector<std::string> &argv, const std::vector<std::string> &env,
                 const std::string &log_unix_path, std::string *why) {
    std::optional<JsonValue> v = ask("\"op\":\"start\",\"argv\":" + json_strings(argv) + ",\"env\":" +
                                         json_strings(env) + ",\"log\":" + json_string(log_unix_path),
                                     why);
    const JsonValue *id = v ? v->get("id") : nullptr;
    // The id arrives as a JSON number kept as text; a reply without a numeric id counts as a
    // failed start.
    return id && id->kind == JsonValue::Number ? atoll(id->text.c_str()) : -1;
}

bool launched_running(long long id) {
    std::string why;
    std::optional<JsonValue> v = ask("\"op\":\"status\",\"id\":" + std::to_string(id), &why);
    const JsonValue *running = v ? v->get("running") : nullptr;
    return running && running->text == "true";
}

void stop_launched(long long id) {
    std::string why;
    ask("\"op\":\"stop\",\"id\":" + std::to_string(id), &why);
}

std::string unix_path(const std::string &windows_path) {
    // Wine's own mapping of drives to Unix directories (not on Windows itself).
    using ToUnix = char *(__cdecl *)(const wchar_t *);
    HMODULE kernel32 = GetModuleHandleW(L"kernel32.dll");
    // The detour through void (*)() avoids the warning some compilers give for a direct cast
    // between unlike function types.
    auto to_unix = kernel32 ? reinterpret_cast<ToUnix>(reinterpret_cast<void (*)()>(
                                      GetProcAddress(kernel32, "wine_get_unix_file_name"))) : nullptr;
    std::wstring wide;
    if (!to_unix || !platform::win::widen(windows_path.c_str(), &wide)) return "";
    char *name = to_unix(wide.c_str());
    if (!name) return "";
    std::string out = name;
    // Wine allocates the name on the process heap, so it is released with HeapFree, after the copy
    // into out.
    HeapFree(GetProcessHeap(), 0, name);
    return out;
}

}  // namespace testsupport::win
