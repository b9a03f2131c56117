// SPDX-License-Identifier: Apache-2.0
#include "base/platform/windows/win.h"

#include <sddl.h>

#include <cerrno>
#include <memory>

namespace platform::win {

// Converts text between UTF-8 and UTF-16, turns Win32 error codes into text or errno values, waits
// out other processes' holds on files to be replaced, and builds an owner-only security
// descriptor. The conversions call the system twice, first for the size and then for the data. The
// two waiting functions share one try count and pause, and on failure leave the refusal's code as
// the last error. If the user's SID or the descriptor cannot be had, the descriptor stays null, so
// ok() has to be tested.
bool widen(const char *utf8, std::wstring *out) {
    out->clear();
    if (!*utf8) return true;
    // With length -1 the count includes the terminator, which the last resize drops: a two-byte
    // "é" gives n = 2 and a string of one unit.
    int n = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8, -1, nullptr, 0);
    if (n <= 0) return false;
    out->resize((size_t)n);
    MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8, -1, out->data(), n);
    out->resize((size_t)n - 1);
    return true;
}

// An empty result stands for failure as well as for empty input. Flags of 0 let unpaired
// surrogates be replaced, where widen() refuses malformed text.
std::string narrow(const wchar_t *wide) {
    int n = WideCharToMultiByte(CP_UTF8, 0, wide, -1, nullptr, 0, nullptr, nullptr);
    if (n <= 0) return {};
    std::string s((size_t)n, '\0');
    WideCharToMultiByte(CP_UTF8, 0, wide, -1, s.data(), n, nullptr, nullptr);
    s.resize((size_t)n - 1);
    return s;
}

std::string error_text(DWORD code) {
    wchar_t *buf = nullptr;
    // With ALLOCATE_BUFFER the system stores a pointer in buf, hence the cast and the LocalFree.
    // IGNORE_INSERTS is needed because no arguments are passed for placeholders in the message.
    DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                             nullptr, code, 0, reinterpret_cast<wchar_t *>(&buf), 0, nullptr);
    std::string s;
    if (n && buf) s = narrow(buf);
    if (buf) LocalFree(buf);
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ' || s.back() == '.')) s.pop_back();
    if (s.empty()) s = "system error " + std::to_string(code);
    return s;
}

int errno_of(DWORD code) {
    switch (code) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_NAME:
    case ERROR_BAD_NETPATH: return ENOENT;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION: return EACCES;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS: return EEXIST;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL: return ENOSPC;
    case ERROR_DIRECTORY: return ENOTDIR;
    default: return EIO;
    }
}

DWORD path_error(DWORD code, const std::wstring &path) {
    if (code != ERROR_PATH_NOT_FOUND) return code;
    std::wstring part = path;
    // Walks up to the nearest part that exists. For C:\f.txt\a\b, with f.txt a file, C:\f.txt\a is
    // not found, then C:\f.txt is no directory, so the answer is ERROR_DIRECTORY.
    for (size_t cut; (cut = part.find_last_of(L"/\\")) != std::wstring::npos && cut > 0;) {
        part.resize(cut);
        DWORD attributes = GetFileAttributesW(part.c_str());
        if (attributes == INVALID_FILE_ATTRIBUTES) continue;
        return (attributes & FILE_ATTRIBUTE_DIRECTORY) ? code : ERROR_DIRECTORY;
    }
    return code;
}

namespace {

// The last try does not sleep, so the pauses add up to 39 times 50 ms, or 1950 ms.
constexpr int kHoldTries = 40;
constexpr DWORD kHoldPause = 50;  // ms

// ERROR_ACCESS_DENIED can also be lasting, as with missing permissions; move_replacing() then uses
// up its tries before it fails.
bool held_by_another(DWORD code) {
    return code == ERROR_SHARING_VIOLATION || code == ERROR_ACCESS_DENIED || code == ERROR_LOCK_VIOLATION;
}

}  // namespace

bool move_replacing(const wchar_t *from, const wchar_t *to) {
    for (int attempt = 1;; ++attempt) {
        if (MoveFileExW(from, to, MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) return true;
        // Saved at once, since GetFileAttributesW can change the last error that the caller is to
        // see.
        const DWORD code = GetLastError();
        const DWORD attrs = GetFileAttributesW(to);
        // A directory in the way is refused the same way, and for good.
        const bool directory = attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY);
        if (!held_by_another(code) || directory || attempt == kHoldTries) {
            SetLastError(code);
            return false;
        }
        Sleep(kHoldPause);
    }
}

bool wait_until_replaceable(const wchar_t *path) {
    for (int attempt = 1;; ++attempt) {
        // Opening for deletion conflicts with every handle that does not share it.
        HANDLE h = CreateFileW(path, DELETE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                               OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
        if (h != INVALID_HANDLE_VALUE) {
            // Nothing is deleted; the open was only a test. Another process can take the file
            // again right after, so a later replace can still be refused.
            CloseHandle(h);
            return true;
        }
        const DWORD code = GetLastError();
        if (code != ERROR_SHARING_VIOLATION) return true;  // absent, or a refusal the replace will name
        if (attempt == kHoldTries) {
            SetLastError(code);
            return false;
        }
        Sleep(kHoldPause);
    }
}

namespace {

struct HandleCloser {
    void operator()(HANDLE h) const { CloseHandle(h); }
};

// The SID of the user this process runs as, in SDDL text ("S-1-5-21-...").
std::wstring current_user_sid() {
    HANDLE raw = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &raw)) return {};
    std::unique_ptr<void, HandleCloser> token(raw);
    DWORD len = 0;
    // Expected to fail: it only reports the size needed. A length still 0 means a real error.
    GetTokenInformation(raw, TokenUser, nullptr, 0, &len);
    if (len == 0) return {};
    std::unique_ptr<unsigned char[]> buf(new (std::nothrow) unsigned char[len]);
    if (!buf || !GetTokenInformation(raw, TokenUser, buf.get(), len, &len)) return {};
    wchar_t *text = nullptr;
    // The SID lies inside buf, which must stay alive until the text is made.
    if (!ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER *>(buf.get())->User.Sid, &text)) return {};
    std::wstring sid(text);
    LocalFree(text);
    return sid;
}

}  // namespace

OwnerOnly::OwnerOnly(bool container) {
    std::wstring user = current_user_sid();
    if (user.empty()) return;
    // P: protected, nothing inherited from the parent; FA: full access.
    const std::wstring flags = container ? L"OICI" : L"";
    // For a file this gives D:P(A;;FA;;;S-1-5-21-...)(A;;FA;;;SY)(A;;FA;;;BA), where SY is SYSTEM
    // and BA the Administrators group.
    std::wstring sddl = L"D:P(A;" + flags + L";FA;;;" + user + L")(A;" + flags + L";FA;;;SY)(A;" + flags +
                        L";FA;;;BA)";
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &sd_, nullptr)) {
        sd_ = nullptr;
        return;
    }
    sa_.nLength = sizeof sa_;
    // sa_ only points at the descriptor, so what attributes() returns is valid no longer than this
    // object.
    sa_.lpSecurityDescriptor = sd_;
    sa_.bInheritHandle = FALSE;
}

OwnerOnly::~OwnerOnly() {
    if (sd_) LocalFree(sd_);
}

// The list lies inside the descriptor and must not be freed. Windows reads a null DACL as access
// for everyone, so a null result must not be applied to a file.
PACL OwnerOnly::dacl() const {
    BOOL present = FALSE, defaulted = FALSE;
    PACL acl = nullptr;
    if (!sd_ || !GetSecurityDescriptorDacl(sd_, &present, &acl, &defaulted) || !present) return nullptr;
    return acl;
}

}  // namespace platform::win
