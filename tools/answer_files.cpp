// SPDX-License-Identifier: Apache-2.0
#include "answer_files.h"

namespace cli {
namespace {

// Keeps the web root, the token names an order may write and the names reported as written, and
// hands them to remove_answer_files. expect has to come first: until it has filled expected_,
// reports are dropped and both removals delete nothing.
constexpr char kChallengeFolder[] = "/.well-known/acme-challenge/";

}  // namespace

bool is_answer_name(const std::string &token) {
    if (token.empty()) return false;
    for (char c : token)
        if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_'))
            return false;
    return true;
}

void AnswerFiles::expect(const std::string &webroot, const std::vector<std::string> &tokens) {
    clear();
    webroot_ = webroot;
    for (const std::string &t : tokens)
        if (is_answer_name(t)) expected_.insert(t);
}

void AnswerFiles::reported(const std::string &path) {
    const std::string prefix = webroot_ + kChallengeFolder;
    // The size test demands at least one character after the folder. No expected name holds '/',
    // so a path into a subfolder passes here but finds no match in expected_.
    if (webroot_.empty() || path.size() <= prefix.size() || path.compare(0, prefix.size(), prefix) != 0) return;
    const std::string name = path.substr(prefix.size());
    if (expected_.count(name)) reported_.insert(name);
}

void AnswerFiles::remove() {
    if (!expected_.empty()) remove_answer_files(webroot_, reported_, expected_);
    reported_.clear();
}

void AnswerFiles::remove_expected() {
    if (!expected_.empty()) remove_answer_files(webroot_, expected_, expected_);
    reported_.clear();
}

void AnswerFiles::clear() {
    webroot_.clear();
    expected_.clear();
    reported_.clear();
}

}  // namespace cli
