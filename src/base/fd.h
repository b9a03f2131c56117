// The one owner of a file or socket descriptor: closed when it goes out of
// scope, unless released; close() reports the close result once.
#pragma once
#include <unistd.h>

namespace base {

class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    UniqueFd(const UniqueFd &) = delete;
    UniqueFd &operator=(const UniqueFd &) = delete;
    UniqueFd(UniqueFd &&o) noexcept : fd_(o.release()) {}
    UniqueFd &operator=(UniqueFd &&o) noexcept {
        if (this != &o) reset(o.release());
        return *this;
    }
    ~UniqueFd() { reset(); }

    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    int release() {
        int f = fd_;
        fd_ = -1;
        return f;
    }
    void reset(int fd = -1) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = fd;
    }
    // Closes now; false when the system reported an error (a delayed write
    // failure on some file systems shows up only here).
    bool close() {
        int f = release();
        return f < 0 || ::close(f) == 0;
    }

private:
    int fd_ = -1;
};

}  // namespace base
