#include "base/platform/files.h"

#include <aclapi.h>
#include <io.h>

#include <cerrno>

#include "base/platform/windows/win.h"

namespace platform {

const char kOwnerOnly[] = "the owner, SYSTEM and Administrators only";

FILE *open_file(const char *path, const char *mode) {
    std::wstring wpath, wmode;
    if (!win::widen(path, &wpath) || !win::widen(mode, &wmode)) {
        errno = EINVAL;
        return nullptr;
    }
    return _wfopen(wpath.c_str(), wmode.c_str());
}

int remove_file(const char *path) {
    std::wstring wpath;
    if (!win::widen(path, &wpath)) {
        errno = EINVAL;
        return -1;
    }
    if (DeleteFileW(wpath.c_str())) return 0;
    errno = win::errno_of(GetLastError());
    return -1;
}

int make_directory(const char *path, bool owner_only) {
    std::wstring wpath;
    if (!win::widen(path, &wpath)) {
        errno = EINVAL;
        return -1;
    }
    win::OwnerOnly owner(true);
    if (owner_only && !owner.ok()) {
        errno = EACCES;
        return -1;
    }
    if (CreateDirectoryW(wpath.c_str(), owner_only ? owner.attributes() : nullptr)) return 0;
    errno = win::errno_of(GetLastError());
    return -1;
}

namespace {

// True when an allowed entry of dacl names someone the owner-only list does not.
bool grants_others(PACL dacl, PACL allowed) {
    if (!dacl) return true;  // a NULL DACL lets everybody in
    for (DWORD i = 0; i < dacl->AceCount; ++i) {
        void *raw = nullptr;
        if (!GetAce(dacl, i, &raw)) return true;
        auto *head = static_cast<ACE_HEADER *>(raw);
        if (head->AceType != ACCESS_ALLOWED_ACE_TYPE) continue;
        PSID sid = &static_cast<ACCESS_ALLOWED_ACE *>(raw)->SidStart;
        bool known = false;
        for (DWORD k = 0; k < allowed->AceCount && !known; ++k) {
            void *a = nullptr;
            if (GetAce(allowed, k, &a)) known = EqualSid(sid, &static_cast<ACCESS_ALLOWED_ACE *>(a)->SidStart);
        }
        if (!known) return true;
    }
    return false;
}

}  // namespace

Narrowing narrow_to_owner(const char *path, std::string *why) {
    std::wstring wpath;
    if (!win::widen(path, &wpath)) return Narrowing::not_needed;
    DWORD attrs = GetFileAttributesW(wpath.c_str());
    if (attrs == INVALID_FILE_ATTRIBUTES || (attrs & FILE_ATTRIBUTE_DIRECTORY)) return Narrowing::not_needed;
    win::OwnerOnly owner(false);
    if (!owner.ok()) {
        if (why) *why = "cannot build an owner-only access list";
        return Narrowing::failed;
    }
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR sd = nullptr;
    DWORD rc = GetNamedSecurityInfoW(wpath.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr,
                                     &dacl, nullptr, &sd);
    if (rc != ERROR_SUCCESS) {
        if (why) *why = win::error_text(rc);
        return Narrowing::failed;
    }
    bool others = grants_others(dacl, owner.dacl());
    LocalFree(sd);
    if (!others) return Narrowing::not_needed;
    rc = SetNamedSecurityInfoW(wpath.data(), SE_FILE_OBJECT,
                               DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, nullptr, nullptr,
                               owner.dacl(), nullptr);
    if (rc == ERROR_SUCCESS) return Narrowing::narrowed;
    if (why) *why = win::error_text(rc);
    return Narrowing::failed;
}

void write_stream(FILE *stream, const char *text) {
    HANDLE h = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(stream)));
    DWORD mode = 0;
    std::wstring wide;
    // A console shows UTF-16; bytes written to it would be read in the console's code page.
    if (h != INVALID_HANDLE_VALUE && GetConsoleMode(h, &mode) && win::widen(text, &wide)) {
        fflush(stream);
        DWORD written = 0;
        WriteConsoleW(h, wide.data(), (DWORD)wide.size(), &written, nullptr);
        return;
    }
    fputs(text, stream);
}

}  // namespace platform
