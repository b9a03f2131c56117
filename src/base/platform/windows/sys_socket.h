// SPDX-License-Identifier: Apache-2.0
// The system socket headers on Windows (Winsock 2).
#pragma once
#include <sys/types.h>  // ssize_t
#include <winsock2.h>
#include <ws2tcpip.h>
