// SPDX-License-Identifier: Apache-2.0
// The webroot answer files the command removes itself: after --check, which
// leaves them to the host, and when a signal ends a run mid-validation. Only
// where the command expects them: directly in
// <webroot>/.well-known/acme-challenge, named by a token of the order that
// can be a file name, and only regular files. A token is the CA's value; the
// library refuses a token such as "../../victim.txt", and so does this.
#pragma once
#include <set>
#include <string>
#include <vector>

namespace cli {

// True for a token that can name an answer file: base64url, not empty.
bool is_answer_name(const std::string &token);

class AnswerFiles {
public:
    // The web root as the library was given it, and the order's tokens.
    void expect(const std::string &webroot, const std::vector<std::string> &tokens);
    // Whether a publication of this run may write answer files.
    bool expecting() const { return !expected_.empty(); }
    // The library reports path as written (the report's "file" member, or
    // its log line); kept only when it is one of the expected files.
    void reported(const std::string &path);
    bool any_reported() const { return !reported_.empty(); }
    // Removes the reported files, and the temporary files the library's
    // writer may have left for any expected one, then forgets them.
    void remove();
    // For a stop by signal, while the library's call is still running and
    // cannot say what it wrote: removes the regular files at every expected
    // name, and their temporaries.
    void remove_expected();
    // Forgets everything (the library withdrew the answers itself).
    void clear();

private:
    std::string webroot_;
    std::set<std::string> expected_;  // token names
    std::set<std::string> reported_;  // token names the library wrote
};

// The platform side: removes the regular files `files` and the temporaries
// "<name>.tmp.XXXXXX" of each of `temps_of` from
// <webroot>/.well-known/acme-challenge, reaching that folder without
// following a link that another user made below the web root.
void remove_answer_files(const std::string &webroot, const std::set<std::string> &files,
                         const std::set<std::string> &temps_of);

}  // namespace cli
