// SPDX-License-Identifier: Apache-2.0
// Load generator for bench/listener-load: the challenge listener (in a child
// process) and nginx with one worker serve the same answer on loopback; each
// in turn gets idle and slowloris clients that hold connections while good
// fetches are timed, then a burst of new connections for throughput.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "lumivane_acme.h"

namespace {

using Clock = std::chrono::steady_clock;

// Both servers are set up from these two constants and fetch() checks every reply against them, so
// the two are held to the same answer. kKeyauth is built from kToken and must stay below it:
// globals in one source file are initialised in the order they are defined.
const std::string kToken = "bench-token_0123456789abcdefABCDEF";
const std::string kKeyauth = kToken + ".bench-thumbprint-0123456789abcdefghijklmnopq";

struct Options {
    std::string nginx = "/usr/sbin/nginx";
    int idle = 100, slow = 100;  // hostile connections held during the timed fetches
    int fetches = 1000;          // timed good fetches, one after another
    int gap_ms = 5;              // pause between two timed fetches
    int clients = 8;             // threads opening new connections for throughput
    int seconds = 2;             // length of one throughput round
    int rounds = 3;              // throughput rounds per server, alternating
};

// Returns 1 so that main can use the call directly as its exit status.
int fail(const std::string &what) {
    fprintf(stderr, "listener-load: %s\n", what.c_str());
    return 1;
}

// Binding with port 0 left in the address makes the kernel pick an unused port, and getsockname
// reads back which one. The socket is closed before returning so that the server can bind the
// number itself.
int free_port() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa);
    socklen_t len = sizeof sa;
    getsockname(fd, reinterpret_cast<sockaddr *>(&sa), &len);
    close(fd);
    return ntohs(sa.sin_port);
}

// A blocking loopback connection with time limits on every call; -1 on failure.
int connect_to(int port, int timeout_ms) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    // Split into whole seconds and microseconds: 1500 ms becomes 1 s and 500000 us. The limits are
    // set before connect because on Linux the send timeout bounds the connect as well.
    timeval tv{timeout_ms / 1000, (timeout_ms % 1000) * 1000};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    int one = 1;
    // Without this, a slow client's single byte could be held back until the one before it was
    // acknowledged.
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons((uint16_t)port);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Only the pauses count towards timeout_ms, not the time spent connecting: 10000 allows up to 200
// attempts, 50 ms apart. Success means that a connection was accepted, not that the answer is
// right; main checks that with a fetch afterwards.
bool wait_for_port(int port, int timeout_ms) {
    for (int waited = 0; waited < timeout_ms; waited += 50) {
        int fd = connect_to(port, 500);
        if (fd >= 0) {
            close(fd);
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

// One well-behaved fetch: true when the whole answer came back.
bool fetch(int port) {
    // Asks for the connection to be closed, because the read loop below takes end of stream as the
    // end of the reply and parses no Content-Length. Being static, the text is built once and then
    // shared by the client threads.
    static const std::string request = "GET /.well-known/acme-challenge/" + kToken +
                                       " HTTP/1.1\r\nHost: bench.test\r\nUser-Agent: listener-load\r\n"
                                       "Connection: close\r\n\r\n";
    int fd = connect_to(port, 10000);
    if (fd < 0) return false;
    bool ok = send(fd, request.data(), request.size(), MSG_NOSIGNAL) == (ssize_t)request.size();
    std::string reply;
    char buf[2048];
    // Ends at end of stream, on an error (a receive timeout included) or after 100 reads, so a
    // server that keeps sending cannot hold the client forever. Only an error clears ok; a reply
    // cut off at the limit is still judged by its content.
    for (int turns = 0; ok && turns < 100; ++turns) {
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n < 0) ok = false;
        if (n <= 0) break;
        reply.append(buf, (size_t)n);
    }
    close(fd);
    // The status line must be a 200 and the body must end the reply. Comparing the tail avoids
    // parsing headers, which differ between the two servers.
    return ok && reply.rfind("HTTP/1.1 200 ", 0) == 0 && reply.size() >= kKeyauth.size() &&
           reply.compare(reply.size() - kKeyauth.size(), kKeyauth.size(), kKeyauth) == 0;
}

// Holds `idle` connections that send nothing and `slow` ones that send a
// header byte a second and never finish; any the server lets go are opened
// again, as a scanner or an attacker would.
class Hostile {
public:
    // One slot per connection, with -1 for closed. The first `idle` slots stay silent and the rest
    // dribble: with 100 and 100, slots 0 to 99 are idle and 100 to 199 slow.
    Hostile(int port, int idle, int slow) : port_(port), idle_(idle), fds_(idle + slow, -1), sent_(idle + slow, 0) {}
    ~Hostile() { stop(); }
    void start() { thread_ = std::thread([this] { run(); }); }
    // Joins before closing, since the thread works on fds_ without a lock. A second call does
    // nothing, so the destructor may follow an explicit stop. The join is also required because
    // destroying a joinable std::thread terminates the process.
    void stop() {
        done_.store(true);
        if (thread_.joinable()) thread_.join();
        for (int &fd : fds_)
            if (fd >= 0) close(fd), fd = -1;
    }
    // Waits until every connection has been opened once.
    bool ready(int timeout_ms) {
        for (int waited = 0; waited < timeout_ms && !all_open_.load(); waited += 10)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return all_open_.load();
    }
    long reopened() const { return reopened_.load(); }

private:
    void run() {
        // The first 16 characters are the request line, sent once per connection; after that the
        // index wraps within the X-Slow line. The empty line that would end the headers never
        // comes, so the request stays incomplete. The modulus leaves out the request line and the
        // terminating NUL.
        static const char kDribble[] = "GET / HTTP/1.1\r\nX-Slow: aaaaaaaaaaaaaaaaaaaa\r\n";
        Clock::time_point next_byte = Clock::now();
        std::vector<pollfd> p(fds_.size());
        while (!done_.load()) {
            bool all = true;
            for (size_t i = 0; i < fds_.size(); ++i) {
                // Only closed slots are dialled, so the first pass opens everything and later
                // passes replace what the server dropped. A failed connect is tried again on the
                // next pass. Openings count as reopened only once all_open_ is set, which keeps
                // the initial ones out of the figure.
                if (fds_[i] >= 0) continue;
                fds_[i] = connect_to(port_, 2000);
                sent_[i] = 0;
                if (fds_[i] < 0) all = false;
                else if (all_open_.load()) reopened_.fetch_add(1);
            }
            if (all) all_open_.store(true);
            bool dribble = Clock::now() >= next_byte;
            // Advancing from the previous due time rather than from now keeps the average at one
            // byte a second even when a pass runs late.
            if (dribble) next_byte += std::chrono::seconds(1);
            for (size_t i = idle_; dribble && i < fds_.size(); ++i) {
                if (fds_[i] < 0) continue;
                // Past the request line, the header line repeats forever.
                size_t at = sent_[i] < 16 ? sent_[i] : 16 + (sent_[i] - 16) % (sizeof kDribble - 1 - 16);
                // Never blocks, so one full socket cannot stall the others. If the send fails,
                // sent_ stays put and the same byte is tried next time.
                if (send(fds_[i], kDribble + at, 1, MSG_NOSIGNAL | MSG_DONTWAIT) == 1) ++sent_[i];
            }
            for (size_t i = 0; i < fds_.size(); ++i) p[i] = {fds_[i], POLLIN, 0};
            // poll skips negative descriptors and reports no events for them, so closed slots need
            // no filtering. The 100 ms limit sets how soon an otherwise quiet loop notices done_
            // or the next byte's due time.
            poll(p.data(), p.size(), 100);
            for (size_t i = 0; i < fds_.size(); ++i) {
                if (fds_[i] < 0 || !(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
                // Anything from the server (a reply or the close) ends this one.
                close(fds_[i]);
                fds_[i] = -1;
            }
        }
    }

    int port_;
    size_t idle_;
    std::vector<int> fds_;
    std::vector<size_t> sent_;
    std::thread thread_;
    std::atomic<bool> done_{false}, all_open_{false};
    std::atomic<long> reopened_{0};
};

// Filled in two stages: measure_latency sets everything down to reopened, then main adds the
// throughput figures from the alternating rounds.
struct Figures {
    double p50_ms = 0, p99_ms = 0, max_ms = 0;
    int failed = 0;
    long reopened = 0;
    double per_second = 0;
    int throughput_failed = 0;
};

// Takes a copy, so sorting leaves the caller's order alone. The index is size * pct / 100 rounded
// down: 1000 values at 99 give index 990, and 3 rounds at 50 give index 1, the middle one. With an
// even count, 50 picks the upper of the two middle values. The min keeps pct 100 inside the
// vector.
double percentile(std::vector<double> v, int pct) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    size_t at = v.size() * (size_t)pct / 100;
    return v[std::min(at, v.size() - 1)];
}

// Good fetches timed one after another while hostile clients hold connections.
Figures measure_latency(int port, const Options &o) {
    Figures f;
    Hostile hostile(port, o.idle, o.slow);
    hostile.start();
    // Falling short is only a warning; the measurement goes ahead with the connections that did
    // open.
    if (!hostile.ready(20000)) fprintf(stderr, "listener-load: not every hostile connection could be opened\n");
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));  // the slow ones have started to dribble
    std::vector<double> ms;
    for (int i = 0; i < o.fetches; ++i) {
        // The time covers the whole fetch, from connecting to checking the reply. Failed fetches
        // are counted but left out of the percentiles, so those describe successful ones only.
        Clock::time_point t0 = Clock::now();
        bool ok = fetch(port);
        double took = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
        if (ok)
            ms.push_back(took);
        else
            ++f.failed;
        std::this_thread::sleep_for(std::chrono::milliseconds(o.gap_ms));
    }
    // Read while the hostile clients are still running; they are stopped when `hostile` goes out
    // of scope on return.
    f.reopened = hostile.reopened();
    f.p50_ms = percentile(ms, 50);
    f.p99_ms = percentile(ms, 99);
    f.max_ms = ms.empty() ? 0 : *std::max_element(ms.begin(), ms.end());
    return f;
}

// Completed fetches per second from clients that each open one connection
// after another; failures are added to *failed.
double measure_throughput(int port, const Options &o, int *failed) {
    std::atomic<long> done{0};
    std::atomic<int> bad{0};
    Clock::time_point end = Clock::now() + std::chrono::seconds(o.seconds);
    std::vector<std::thread> clients;
    for (int c = 0; c < o.clients; ++c)
        clients.emplace_back([&] {
            // The deadline is checked only between fetches, so one begun in time runs to its end
            // and counts. With 2 s rounds, 40000 completed fetches give 20000 per second.
            while (Clock::now() < end) {
                if (fetch(port))
                    done.fetch_add(1);
                else
                    bad.fetch_add(1);
            }
        });
    // The threads use this function's locals by reference, so they must all be joined before the
    // totals are read or the function returns.
    for (std::thread &t : clients) t.join();
    *failed += bad.load();
    // Let the closed connections settle before the next round.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    return (double)done.load() / o.seconds;
}

// Two pipes tie the processes together. Over `ready` the child sends one byte, 1 if the listener
// started and took the token, otherwise 0. `hold` carries no data: the child serves until its read
// meets end of file, when the last write end is closed. On success the caller owns *hold_fd and
// ends the listener by closing it.
pid_t start_listener(int port, const std::string &dir, int *hold_fd) {
    int ready[2], hold[2];
    if (pipe(ready) != 0 || pipe(hold) != 0) return -1;
    pid_t pid = fork();
    if (pid == 0) {
        close(ready[0]);
        // The child must drop its own copy of the write end, or its read on `hold` would never see
        // end of file.
        close(hold[1]);
        acme_log_open((dir + "/listener.log").c_str(), 2, 0);
        char ok = acme_http01_start("127.0.0.1", port) == 0 &&
                  acme_http01_add_token(kToken.c_str(), kKeyauth.c_str()) == 0;
        if (write(ready[1], &ok, 1) != 1) _exit(1);
        char byte;
        while (read(hold[0], &byte, 1) > 0) {
        }
        acme_http01_stop();
        acme_log_close();
        // _exit skips the exit handlers and stdio buffers copied from the parent.
        _exit(0);
    }
    // With the parent's write end closed, the read below returns 0 instead of blocking if the
    // child dies before reporting.
    close(ready[1]);
    close(hold[0]);
    char ok = 0;
    if (pid < 0 || read(ready[0], &ok, 1) != 1 || !ok) {
        close(ready[0]);
        close(hold[1]);
        return -1;
    }
    close(ready[0]);
    *hold_fd = hold[1];
    return pid;
}

pid_t start_nginx(const Options &o, int port, const std::string &dir) {
    std::ofstream conf(dir + "/nginx.conf");
    // With the daemon mode off, the forked pid remains the nginx master, so main can signal it and
    // wait for it. Every path points into the temporary directory, so the run leaves nginx's usual
    // locations alone.
    conf << "worker_processes 1;\ndaemon off;\nmaster_process on;\npid " << dir << "/nginx.pid;\n"
         << "error_log " << dir << "/nginx-error.log;\n"
         << "events { worker_connections 1024; }\n"
         << "http {\n  access_log " << dir << "/nginx-access.log;\n";
    for (const char *t : {"client_body", "proxy", "fastcgi", "uwsgi", "scgi"})
        conf << "  " << t << "_temp_path " << dir << "/" << t << ";\n";
    conf << "  server {\n    listen 127.0.0.1:" << port << " backlog=1024;\n"
         << "    location = /.well-known/acme-challenge/" << kToken << " {\n"
         << "      default_type application/octet-stream;\n      add_header Cache-Control no-store;\n"
         << "      return 200 \"" << kKeyauth << "\";\n    }\n  }\n}\n";
    // Flushes the configuration to disk before the child starts reading it.
    conf.close();
    pid_t pid = fork();
    if (pid == 0) {
        // A failed exec shows up in the parent only as a port that never opens, which main's
        // wait_for_port catches.
        execl(o.nginx.c_str(), o.nginx.c_str(), "-p", dir.c_str(), "-c", (dir + "/nginx.conf").c_str(), nullptr);
        _exit(127);
    }
    return pid;
}

std::string cpu_model() {
    std::ifstream in("/proc/cpuinfo");
    std::string line;
    // The value starts two characters past the colon. Where /proc/cpuinfo has no such line, as on
    // some architectures, the result is "unknown".
    while (std::getline(in, line))
        if (line.rfind("model name", 0) == 0) return line.substr(line.find(':') + 2);
    return "unknown";
}

void print(const char *name, const Figures &f) {
    // The widths match the header line that main prints; change both together.
    printf("%-18s %9.3f %9.3f %9.3f %7d %9ld %12.0f %7d\n", name, f.p50_ms, f.p99_ms, f.max_ms, f.failed, f.reopened,
           f.per_second, f.throughput_failed);
}

bool parse(int argc, char **argv, Options *o) {
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        // Takes the next argument and moves i past it. A missing or negative number makes it
        // return false, which ends in the usage text just as an unknown option does.
        auto value = [&](int *out) {
            if (i + 1 >= argc) return false;
            *out = atoi(argv[++i]);
            return *out >= 0;
        };
        if (a == "--nginx" && i + 1 < argc) {
            o->nginx = argv[++i];
        } else if (a == "--idle" ? value(&o->idle)
                   : a == "--slow" ? value(&o->slow)
                   : a == "--fetches" ? value(&o->fetches)
                   : a == "--gap-ms" ? value(&o->gap_ms)
                   : a == "--clients" ? value(&o->clients)
                   : a == "--seconds" ? value(&o->seconds)
                   : a == "--rounds" ? value(&o->rounds)
                                      : false) {
        } else {
            printf("usage: listener_load [--nginx PATH] [--idle N] [--slow N] [--fetches N] [--gap-ms MS]\n"
                   "                     [--clients N] [--seconds S] [--rounds N]\n");
            return false;
        }
    }
    // atoi turns text that is no number into 0, which lands here too. Seconds must not be 0
    // because the throughput is divided by it. Idle, slow and gap may stay 0, which turns that
    // load or pause off.
    if (o->fetches < 1) o->fetches = 1;
    if (o->clients < 1) o->clients = 1;
    if (o->seconds < 1) o->seconds = 1;
    if (o->rounds < 1) o->rounds = 1;
    return true;
}

}  // namespace

int main(int argc, char **argv) {
    Options o;
    if (!parse(argc, argv, &o)) return 2;
    // Set before the forks, so the listener child inherits it.
    signal(SIGPIPE, SIG_IGN);
    // mkdtemp writes the chosen name over the X characters, so this has to be a writable array.
    char dir_template[] = "/tmp/listener-load.XXXXXX";
    if (!mkdtemp(dir_template)) return fail("cannot make a temporary directory");
    const std::string dir = dir_template;

    int listener_port = free_port(), nginx_port = free_port();
    int hold = -1;
    pid_t listener = start_listener(listener_port, dir, &hold);
    if (listener < 0) return fail("the listener did not start");
    pid_t nginx = start_nginx(o, nginx_port, dir);
    int rc = 0;
    if (nginx < 0 || !wait_for_port(nginx_port, 10000)) {
        // Before anything is timed, one checked fetch from each server shows that both give the
        // expected answer.
        rc = fail("nginx did not start (see " + dir + "/nginx-error.log)");
    } else if (!fetch(listener_port) || !fetch(nginx_port)) {
        rc = fail("a first fetch failed");
    } else {
        printf("machine: nproc=%u, CPU: %s\n", std::thread::hardware_concurrency(), cpu_model().c_str());
        printf("timed: %d good fetches, %d ms apart, while %d idle and %d slowloris connections are held\n",
               o.fetches, o.gap_ms, o.idle, o.slow);
        printf("throughput: %d clients opening new connections, no other load; median of %d rounds of %d s\n\n",
               o.clients, o.rounds, o.seconds);
        // The latency runs come one after the other, each with its own hostile clients, which are
        // gone before the next begins.
        Figures mine = measure_latency(listener_port, o);
        Figures ref = measure_latency(nginx_port, o);
        // Rounds alternate between the two, so that other work on the machine
        // weighs on both alike; the median round counts.
        std::vector<double> mine_rounds, ref_rounds;
        for (int r = 0; r < o.rounds; ++r) {
            mine_rounds.push_back(measure_throughput(listener_port, o, &mine.throughput_failed));
            ref_rounds.push_back(measure_throughput(nginx_port, o, &ref.throughput_failed));
        }
        mine.per_second = percentile(mine_rounds, 50);
        ref.per_second = percentile(ref_rounds, 50);
        printf("%-18s %9s %9s %9s %7s %9s %12s %7s\n", "server", "p50 ms", "p99 ms", "max ms", "failed", "reopened",
               "fetches/s", "failed");
        print("listener", mine);
        print("nginx (1 worker)", ref);
        // Listener over nginx, so below 1 is better for the latencies and above 1 for throughput.
        // A zero divisor, as when no fetch succeeded, gives 0.
        auto ratio = [](double a, double b) { return b > 0 ? a / b : 0.0; };
        printf("\nratio listener/nginx: p50 %.2f, p99 %.2f, throughput %.2f\n", ratio(mine.p50_ms, ref.p50_ms),
               ratio(mine.p99_ms, ref.p99_ms), ratio(mine.per_second, ref.per_second));
        printf("goal p99 under 50 ms: %s; throughput at least nginx's: %s\n", mine.p99_ms < 50 ? "met" : "NOT met",
               mine.per_second >= ref.per_second ? "met" : "NOT met");
        // Only failed timed fetches fail the run. Missed goals and throughput failures are printed
        // but leave the exit status alone.
        if (mine.failed || ref.failed) rc = fail("some timed fetches failed");
    }
    // nginx has to go first. It inherited the write end of the hold pipe at its fork, so while it
    // lives, closing `hold` here would not give the listener end of file and the last waitpid
    // would hang.
    if (nginx > 0) {
        kill(nginx, SIGTERM);
        waitpid(nginx, nullptr, 0);
    }
    close(hold);
    waitpid(listener, nullptr, 0);
    // After a failure the directory is kept, since it holds the logs that explain it.
    if (rc == 0) std::system(("rm -rf '" + dir + "'").c_str());
    return rc;
}
