// SPDX-License-Identifier: Apache-2.0
#include "support/idle_listener.h"

namespace testsupport {

net::Socket idle_listener(int *port) {
    *port = 0;
    net::Socket s(platform::open_socket(AF_INET, SOCK_STREAM, 0));
    if (!s.valid()) return s;
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sa;
    // A plain bind, no address-reuse option: nothing else may share the port.
    if (bind(s.get(), reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0 || listen(s.get(), 4) != 0 ||
        getsockname(s.get(), reinterpret_cast<sockaddr *>(&sa), &len) != 0)
        return net::Socket();
    *port = ntohs(sa.sin_port);
    return s;
}

}  // namespace testsupport
