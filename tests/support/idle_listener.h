// SPDX-License-Identifier: Apache-2.0
// A listening socket that never accepts, for peers that take a connection
// and then say nothing, and for holding a port taken.
#pragma once
#include "http/net.h"

namespace testsupport {

// Listens on 127.0.0.1 on a port the system picks (stored in *port) and
// never accepts: the system completes the TCP handshakes into its backlog.
// The port stays taken while the socket lives. An invalid socket on failure.
net::Socket idle_listener(int *port);

}  // namespace testsupport
