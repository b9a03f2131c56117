// SPDX-License-Identifier: Apache-2.0
// SIGPIPE as a host program may have set it, for cases where a peer goes
// away while the library sends. Windows has no SIGPIPE: there a peer that is
// gone is an error on the call and nothing more, so there is no disposition
// to set or to find changed.
#pragma once
#include <memory>
#include <vector>

namespace testsupport {

// The default disposition (the signal ends the process), or a handler that
// counts the signals.
enum class Sigpipe { Default, Counted };
const char *sigpipe_name(Sigpipe which);

// The dispositions to run such a case under: both on POSIX, on Windows the
// process as it is (Default).
std::vector<Sigpipe> sigpipe_dispositions();

// Sets a disposition for its lifetime, then puts back the one before.
class SigpipeDisposition {
public:
    explicit SigpipeDisposition(Sigpipe which);
    SigpipeDisposition(const SigpipeDisposition &) = delete;
    SigpipeDisposition &operator=(const SigpipeDisposition &) = delete;
    ~SigpipeDisposition();
    // Fails the running test when the disposition is no longer the one set,
    // or a SIGPIPE was counted since it was set.
    void expect_untouched() const;

private:
    struct Saved;
    Sigpipe which_;
    std::unique_ptr<Saved> saved_;
};

}  // namespace testsupport
