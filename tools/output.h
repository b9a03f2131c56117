// SPDX-License-Identifier: Apache-2.0
// What people see: one line per step with the elapsed time, and the library's
// narration (with -v) routed to the terminal and the --log file.
#pragma once
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "options.h"
#include "platform.h"

namespace cli {

// A text as it may appear on one terminal line: control characters (C1 ones
// written in UTF-8 included) as \n, \r, \t or \xHH, so no value from the CA
// or the network can move the cursor, retitle the window or forge a line.
std::string visible(const std::string &text);

class Steps {
public:
    explicit Steps(const Options &o);
    // "[  3.2s] validate  authorization 1/2 (a.example), poll 1: pending"
    void step(const std::string &name, const std::string &text);
    // A line of the library's narration, as the library would echo it.
    void narration(int level, const std::string &line);
    // A free line for people (summary); nothing with --json or -q.
    void say(const std::string &text);
    // Every line above goes through visible().
    bool shows_steps() const { return show_steps_; }

private:
    std::mutex mutex_;
    double start_;
    bool show_steps_, show_narration_, narration_to_stderr_;
    FILE *out_;
};

// Reads the library's run log from a channel on a thread of its own: writes
// the lines up to the asked level to the --log file, echoes them with -v, and
// turns the lines that mark progress into step lines.
class RunLog {
public:
    RunLog(const Options &o, Steps &steps);
    ~RunLog();
    // Opens the channel and the --log file, points the library's log at the
    // channel and starts reading. False with *why set when that fails.
    bool start(std::string *why);
    // Names in authorization order, for "authorization i/n".
    void set_authorizations(const std::vector<std::string> &names);
    // Called (on the reader's thread) once a webroot publication is complete.
    void on_published(std::function<void()> f) { on_published_ = std::move(f); }
    // Closes the library's log and waits until every line is handled.
    void finish();

private:
    void read_loop();
    void handle(const std::string &line);
    void progress(int level, const std::string &message);

    const Options &o_;
    Steps &steps_;
    platform::LogChannel channel_;
    struct CloseFile {
        void operator()(FILE *f) const { fclose(f); }
    };
    std::unique_ptr<FILE, CloseFile> file_;  // the --log file
    std::thread reader_;
    bool started_ = false;
    int current_level_ = 2;  // level of the last line with a tag (continuation lines follow it)
    std::mutex names_mutex_;
    std::vector<std::string> authz_names_;
    int files_written_ = 0;
    std::function<void()> on_published_;
};

}  // namespace cli
