// SPDX-License-Identifier: Apache-2.0
// Clocks for the engine's CA polls: a scripted one on which time moves only
// when the engine sleeps (every sleep recorded), a hurried one for runs
// against a real CA that validates at once, and the real one.
#pragma once
#include <atomic>
#include <chrono>
#include <ctime>
#include <mutex>
#include <thread>
#include <vector>

#include "core/core.h"

namespace testsupport {

// Installed for its lifetime. now() starts at 0; the wall clock reads
// kWallStart plus the scripted seconds, so Retry-After dates can be made.
class ScriptedPollClock {
public:
    static constexpr std::time_t kWallStart = 1767225600;  // 2026-01-01 00:00:00 UTC

    ScriptedPollClock() : saved_(g_poll_clock) {
        now_ms_ = 0;
        {
            std::lock_guard<std::mutex> lock(mu_);
            sleeps_.clear();
        }
        g_poll_clock = poll_clock{now, sleep_for, wall_now};
        forget_ca_requests();  // not under mu_: the engine sleeps on this clock holding its own lock
    }
    ~ScriptedPollClock() {
        g_poll_clock = saved_;
        forget_ca_requests();  // their times are on this clock
    }
    ScriptedPollClock(const ScriptedPollClock &) = delete;
    ScriptedPollClock &operator=(const ScriptedPollClock &) = delete;

    // Readable from a scripted server's thread while the engine waits on it.
    static poll_ms now() { return poll_ms{now_ms_.load()}; }
    static std::vector<poll_ms> sleeps() {
        std::lock_guard<std::mutex> lock(mu_);
        return sleeps_;
    }
    // Back to time 0, no sleeps.
    void restart() {
        now_ms_ = 0;
        forget_ca_requests();
        std::lock_guard<std::mutex> lock(mu_);
        sleeps_.clear();
    }

private:
    static void sleep_for(poll_ms d) {
        std::lock_guard<std::mutex> lock(mu_);
        sleeps_.push_back(d);
        now_ms_ += d.count();
    }
    static std::time_t wall_now() { return kWallStart + (std::time_t)(now_ms_.load() / 1000); }

    poll_clock saved_;
    static inline std::atomic<long long> now_ms_{0};
    static inline std::mutex mu_;
    static inline std::vector<poll_ms> sleeps_;
};

// Real time, but no wait longer than a quarter second: a CA that validates at
// once (Pebble without its sleeps) is polled at once.
class HurriedPollClock {
public:
    HurriedPollClock() : saved_(g_poll_clock) {
        g_poll_clock.sleep_for = [](poll_ms d) { std::this_thread::sleep_for(std::min(d, poll_ms{250})); };
    }
    ~HurriedPollClock() { g_poll_clock = saved_; }
    HurriedPollClock(const HurriedPollClock &) = delete;
    HurriedPollClock &operator=(const HurriedPollClock &) = delete;

private:
    poll_clock saved_;
};

// Real time with the engine's own waits, for the few runs that are about
// how long the engine really waits (an idle kept connection, say).
class RealPollClock {
public:
    RealPollClock() : saved_(g_poll_clock) {
        g_poll_clock.now = [] {
            return std::chrono::duration_cast<poll_ms>(std::chrono::steady_clock::now().time_since_epoch());
        };
        g_poll_clock.sleep_for = [](poll_ms d) { std::this_thread::sleep_for(d); };
        forget_ca_requests();  // times from another clock
    }
    ~RealPollClock() {
        g_poll_clock = saved_;
        forget_ca_requests();
    }
    RealPollClock(const RealPollClock &) = delete;
    RealPollClock &operator=(const RealPollClock &) = delete;

private:
    poll_clock saved_;
};

}  // namespace testsupport
