// SPDX-License-Identifier: Apache-2.0
#include "support/log_capture.h"

#include <cctype>
#include <sstream>

#include "lumivane_acme.h"

namespace testsupport {

namespace {

// "YYYY-MM-DD HH:MM:SS TAG.. " is 26 characters.
constexpr size_t kPrefix = 26;

bool has_entry_prefix(const std::string &line) {
    if (line.size() < kPrefix) return false;
    static const char shape[] = "dddd-dd-dd dd:dd:dd ";
    for (size_t i = 0; i + 1 < sizeof shape; ++i) {
        if (shape[i] == 'd' ? !isdigit((unsigned char)line[i]) : line[i] != shape[i]) return false;
    }
    static const char *const tags[] = {"ERROR", "WARN ", "INFO ", "DEBUG", "TRACE"};
    for (const char *tag : tags)
        if (line.compare(20, 5, tag) == 0) return line[25] == ' ';
    return false;
}

}  // namespace

LogCapture::LogCapture(int level) : path_(dir_.file("run.log")) { acme_log_open(path_.c_str(), level, 0); }

LogCapture::~LogCapture() { acme_log_close(); }

std::vector<LogLine> LogCapture::lines() const {
    std::vector<LogLine> out;
    std::istringstream in(read_file(path_));
    std::string line;
    while (std::getline(in, line)) {
        if (has_entry_prefix(line)) {
            std::string tag = line.substr(20, 5);
            while (!tag.empty() && tag.back() == ' ') tag.pop_back();
            out.push_back({tag, line.substr(kPrefix)});
        } else if (line.rfind("=====", 0) != 0 && !out.empty()) {
            out.back().message += "\n" + line;
        }
    }
    return out;
}

std::vector<std::string> LogCapture::messages() const {
    std::vector<std::string> out;
    for (const LogLine &l : lines()) out.push_back(l.message);
    return out;
}

}  // namespace testsupport
