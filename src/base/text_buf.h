// SPDX-License-Identifier: Apache-2.0
// A growing heap text for request texts whose size follows their content
// (signed requests, order payloads). It never throws: a failed allocation
// marks it failed, later appends do nothing, and ok() reports it.
#pragma once
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "lumivane_acme.h"

class TextBuf {
public:
    TextBuf() = default;
    TextBuf(const TextBuf &) = delete;
    TextBuf &operator=(const TextBuf &) = delete;
    ~TextBuf() { free(p_); }

    TextBuf &append(std::string_view s) {
        if (grow(s.size())) {
            memcpy(p_ + len_, s.data(), s.size());
            len_ += s.size();
            p_[len_] = '\0';
        }
        return *this;
    }
    // Appends the base64url text of len bytes.
    TextBuf &append_b64url(const void *data, size_t len) {
        if (grow(len / 3 * 4 + 4)) len_ += acme_b64url(data, len, p_ + len_);
        return *this;
    }

    bool ok() const { return !failed_; }
    const char *c_str() const { return p_ ? p_ : ""; }
    size_t size() const { return len_; }
    std::string_view view() const { return {c_str(), len_}; }

private:
    // Room for n more characters plus the terminator.
    bool grow(size_t n) {
        if (failed_) return false;
        if (len_ + n + 1 <= cap_) return true;
        size_t cap = cap_ ? cap_ : 256;
        while (cap < len_ + n + 1) cap *= 2;
        char *p = static_cast<char *>(realloc(p_, cap));
        if (!p) {
            failed_ = true;
            return false;
        }
        p_ = p;
        cap_ = cap;
        return true;
    }

    char *p_ = nullptr;
    size_t len_ = 0, cap_ = 0;
    bool failed_ = false;
};
