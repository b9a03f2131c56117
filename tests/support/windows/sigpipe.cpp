// SPDX-License-Identifier: Apache-2.0
// Windows has no SIGPIPE: a send to a peer that is gone fails with an error
// and raises nothing, so there is one way for a host to be set up, and
// nothing a library could change. The cases that use this still show the
// process lives on and the call fails as it should.
#include "support/sigpipe.h"

namespace testsupport {

const char *sigpipe_name(Sigpipe) { return "no SIGPIPE on Windows"; }

std::vector<Sigpipe> sigpipe_dispositions() { return {Sigpipe::Default}; }

struct SigpipeDisposition::Saved {};

SigpipeDisposition::SigpipeDisposition(Sigpipe which) : which_(which) {}

SigpipeDisposition::~SigpipeDisposition() = default;

void SigpipeDisposition::expect_untouched() const {}

}  // namespace testsupport
