// SPDX-License-Identifier: Apache-2.0
// Sends the run log to a temporary file and reads back what was logged.
#pragma once
#include <string>
#include <vector>

#include "support/process.h"

namespace testsupport {

struct LogLine {
    std::string tag;      // "ERROR", "WARN", "INFO", "DEBUG" or "TRACE"
    std::string message;  // without timestamp and tag; continuation lines joined with '\n'
};

// Opens the run log (console echo off) on construction, closes it on destruction.
class LogCapture {
public:
    explicit LogCapture(int level = 4);
    LogCapture(const LogCapture &) = delete;
    LogCapture &operator=(const LogCapture &) = delete;
    ~LogCapture();

    const std::string &path() const { return path_; }
    // Every entry logged so far, in order.
    std::vector<LogLine> lines() const;
    // Only the messages, in order.
    std::vector<std::string> messages() const;

private:
    TempDir dir_;
    std::string path_;
};

}  // namespace testsupport
