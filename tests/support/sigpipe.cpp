// SPDX-License-Identifier: Apache-2.0
// SIGPIPE dispositions on POSIX.
#include "support/sigpipe.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>

namespace testsupport {

namespace {

// Installs a chosen SIGPIPE disposition, saves the one before and restores it on destruction. The
// handler and the check share this process-wide counter, which each new object resets, so
// lifetimes should not overlap.
std::atomic<int> g_sigpipes{0};
void count_sigpipe(int) { g_sigpipes.fetch_add(1); }

void (*handler_of(Sigpipe which))(int) { return which == Sigpipe::Default ? SIG_DFL : count_sigpipe; }

}  // namespace

const char *sigpipe_name(Sigpipe which) { return which == Sigpipe::Default ? "default SIGPIPE" : "SIGPIPE counted"; }

std::vector<Sigpipe> sigpipe_dispositions() { return {Sigpipe::Default, Sigpipe::Counted}; }

struct SigpipeDisposition::Saved {
    struct sigaction before {};
};

SigpipeDisposition::SigpipeDisposition(Sigpipe which) : which_(which), saved_(std::make_unique<Saved>()) {
    g_sigpipes = 0;
    struct sigaction sa {};
    sa.sa_handler = handler_of(which);
    sigemptyset(&sa.sa_mask);
    // The counter is cleared before this call, so it holds only signals caught under the new
    // disposition.
    sigaction(SIGPIPE, &sa, &saved_->before);
}

SigpipeDisposition::~SigpipeDisposition() { sigaction(SIGPIPE, &saved_->before, nullptr); }

void SigpipeDisposition::expect_untouched() const {
    struct sigaction now {};
    // A null new action only reads the current one, leaving it in place for the comparison.
    sigaction(SIGPIPE, nullptr, &now);
    EXPECT_EQ(now.sa_handler, handler_of(which_)) << "SIGPIPE disposition changed";
    EXPECT_EQ(g_sigpipes.load(), 0) << "SIGPIPE raised";
}

}  // namespace testsupport
