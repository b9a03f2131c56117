// SPDX-License-Identifier: Apache-2.0
// The one owner of a file or socket descriptor: closed when it goes out of
// scope, unless released; close() reports the close result once. Sockets
// have their own close call on Windows, so the closing call is a parameter.
#pragma once
#include <unistd.h>

namespace base {

inline int close_file_descriptor(int fd) { return ::close(fd); }

template <int (*Close)(int)>
class UniqueDescriptor {
public:
    UniqueDescriptor() = default;
    explicit UniqueDescriptor(int fd) : fd_(fd) {}
    UniqueDescriptor(const UniqueDescriptor &) = delete;
    UniqueDescriptor &operator=(const UniqueDescriptor &) = delete;
    UniqueDescriptor(UniqueDescriptor &&o) noexcept : fd_(o.release()) {}
    UniqueDescriptor &operator=(UniqueDescriptor &&o) noexcept {
        if (this != &o) reset(o.release());
        return *this;
    }
    ~UniqueDescriptor() { reset(); }

    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    int release() {
        int f = fd_;
        fd_ = -1;
        return f;
    }
    void reset(int fd = -1) {
        if (fd_ >= 0) Close(fd_);
        fd_ = fd;
    }
    // Closes now; false when the system reported an error (a delayed write
    // failure on some file systems shows up only here).
    bool close() {
        int f = release();
        return f < 0 || Close(f) == 0;
    }

private:
    int fd_ = -1;
};

using UniqueFd = UniqueDescriptor<close_file_descriptor>;

}  // namespace base
