// SPDX-License-Identifier: Apache-2.0
// The process.h helpers that work the same on every platform.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/platform/socket.h"
#include "support/process.h"

namespace testsupport {

// Finds a port by binding to port 0 on loopback and reading back the system's choice; the socket
// is closed again so that a server under test can bind the number itself. The other helpers wait
// for such a server to accept connections and read the files and directories that a test inspects.
int free_port() {
    int fd = platform::open_socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = 0;
    bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
    platform::close_socket(fd);
    return ntohs(a.sin_port);
}

// host must be a dotted IPv4 address, as no name is looked up. The deadline is checked between
// attempts, so a timeout of 0 tries nothing.
bool wait_for_port(const std::string &host, int port, int timeout_ms) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (std::chrono::steady_clock::now() < deadline) {
        // Each attempt takes a new socket, since one whose connect failed cannot portably be used
        // again.
        int fd = platform::open_socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons((uint16_t)port);
        inet_pton(AF_INET, host.c_str(), &a.sin_addr);
        int rc = platform::connect_socket(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
        platform::close_socket(fd);
        if (rc == 0) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

std::string read_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

std::set<std::string> dir_entries(const std::string &dir) {
    std::set<std::string> names;
    std::error_code ec;
    // The error_code forms end the loop on failure instead of throwing.
    for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
        names.insert(it->path().filename().string());
    return names;
}

}  // namespace testsupport
