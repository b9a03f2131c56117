// SPDX-License-Identifier: Apache-2.0
// What the Windows side of the platform seam shares: UTF-8 and wide text,
// system error texts and the owner-only security descriptor.
#pragma once
#include <windows.h>

#include <string>

namespace platform::win {

// UTF-8 to UTF-16; false for malformed UTF-8.
bool widen(const char *utf8, std::wstring *out);
std::string narrow(const wchar_t *wide);

// The system's text for a GetLastError() code, in UTF-8, without the line break.
std::string error_text(DWORD code);

// errno for a GetLastError() code of a file operation.
int errno_of(DWORD code);

// The code of a failed operation on path, told more exactly: Windows says
// ERROR_PATH_NOT_FOUND also where a part of the path is a file, which is
// ERROR_DIRECTORY (ENOTDIR), as POSIX says.
DWORD path_error(DWORD code, const std::wstring &path);

// Windows refuses to replace (or rename) a file another process has open: a
// web server, a backup or a virus scanner reading it. Such a hold is mostly
// short, so these wait it out, at most about two seconds.
// MoveFileExW(from, to) replacing to, written through; false with the last
// error set.
bool move_replacing(const wchar_t *from, const wchar_t *to);
// True once nobody holds path so that it could not be replaced (or it is
// not there); false with the last error set when someone still does.
bool wait_until_replaceable(const wchar_t *path);

// A protected DACL granting full control to the current user, SYSTEM and
// Administrators only; `container` makes it inherited by what a directory
// holds. Owns the descriptor it made.
class OwnerOnly {
public:
    explicit OwnerOnly(bool container);
    OwnerOnly(const OwnerOnly &) = delete;
    OwnerOnly &operator=(const OwnerOnly &) = delete;
    ~OwnerOnly();
    bool ok() const { return sd_ != nullptr; }
    SECURITY_ATTRIBUTES *attributes() { return sd_ ? &sa_ : nullptr; }
    PACL dacl() const;

private:
    PSECURITY_DESCRIPTOR sd_ = nullptr;
    SECURITY_ATTRIBUTES sa_{};
};

}  // namespace platform::win
