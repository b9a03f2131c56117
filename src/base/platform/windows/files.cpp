// SPDX-License-Identifier: Apache-2.0
#include "base/platform/files.h"

#include <aclapi.h>
#include <fcntl.h>
#include <io.h>

#include <cerrno>
#include <cstring>

#include "base/platform/windows/win.h"

namespace platform {

// File operations on UTF-8 paths: a path is widened to UTF-16, handed to the wide Windows call,
// and a failure is turned into errno, a reason in *why or a plain false. Access is limited in two
// places with the list win::OwnerOnly builds: make_directory applies it at creation, and
// narrow_to_owner puts it on an existing file whose list names others. DirectoryLock keeps a
// handle from constructor to destructor, and that handle is the lock.
const char kOwnerOnly[] = "the owner, SYSTEM and Administrators only";

FILE *open_file(const char *path, const char *mode) {
    std::wstring wpath, wmode;
    if (!win::widen(path, &wpath) || !win::widen(mode, &wmode)) {
        errno = EINVAL;
        return nullptr;
    }
    // The CRT sets errno itself here, so there is no Windows code to translate.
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
    // Checked before anything is created, so a missing list never leads to a folder with inherited
    // access.
    if (owner_only && !owner.ok()) {
        errno = EACCES;
        return -1;
    }
    // The list is given with the creation, so there is no moment at which the folder has wider
    // access. A folder that already exists makes the call fail and keeps its own list.
    if (CreateDirectoryW(wpath.c_str(), owner_only ? owner.attributes() : nullptr)) return 0;
    errno = win::errno_of(win::path_error(GetLastError(), wpath));
    return -1;
}

namespace {

// True when an allowed entry of dacl names someone the owner-only list does not.
bool grants_others(PACL dacl, PACL allowed) {
    if (!dacl) return true;  // a NULL DACL lets everybody in
    for (DWORD i = 0; i < dacl->AceCount; ++i) {
        void *raw = nullptr;
        // An entry that cannot be read counts as granting access, which leads to narrowing rather
        // than to leaving the file alone.
        if (!GetAce(dacl, i, &raw)) return true;
        auto *head = static_cast<ACE_HEADER *>(raw);
        // The cast below fits only this entry type, whose SID starts at SidStart. Other types,
        // such as denials, are passed over.
        if (head->AceType != ACCESS_ALLOWED_ACE_TYPE) continue;
        PSID sid = &static_cast<ACCESS_ALLOWED_ACE *>(raw)->SidStart;
        bool known = false;
        // Only identities are compared, not rights. If the file's list names the owner and Users,
        // the owner is found here, Users is not, and the result is true.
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
    // An absent path and a folder both end here: only existing files are narrowed.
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
    // dacl points into sd, so the comparison has to come before LocalFree.
    bool others = grants_others(dacl, owner.dacl());
    LocalFree(sd);
    if (!others) return Narrowing::not_needed;
    // The PROTECTED flag cuts off what the folder passes on; without it, inherited entries would
    // stay beside the new ones and others could keep their access.
    rc = SetNamedSecurityInfoW(wpath.data(), SE_FILE_OBJECT,
                               DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, nullptr, nullptr,
                               owner.dacl(), nullptr);
    if (rc == ERROR_SUCCESS) return Narrowing::narrowed;
    if (why) *why = win::error_text(rc);
    return Narrowing::failed;
}


// The attributes are those of a link itself, so a link whose target is gone still exists here. Any
// failure to read them, denied access included, gives false.
bool exists_no_follow(const char *path) {
    std::wstring wpath;
    return win::widen(path, &wpath) && GetFileAttributesW(wpath.c_str()) != INVALID_FILE_ATTRIBUTES;
}

int read_regular_file(const char *path, size_t cap, bool follow_links, std::string *out, std::string *why) {
    std::wstring wpath;
    if (!win::widen(path, &wpath)) {
        *why = strerror(EINVAL);
        errno = EINVAL;
        return -1;
    }
    // Without following, a reparse point (link) is opened as itself, so
    // reading it fails rather than reading what it names.
    HANDLE h = CreateFileW(wpath.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL | (follow_links ? 0 : FILE_FLAG_OPEN_REPARSE_POINT), nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        // Saved at once, because building the message may change the last error before errno is
        // derived from it.
        const DWORD code = GetLastError();
        *why = win::error_text(code);
        errno = win::errno_of(code);
        return -1;
    }
    // Closes h on each return below, including those inside the read loop.
    struct Closer {
        HANDLE h;
        ~Closer() { CloseHandle(h); }
    } closer{h};
    BY_HANDLE_FILE_INFORMATION info{};
    // A pipe or console device must not be waited on.
    if (GetFileType(h) != FILE_TYPE_DISK || !GetFileInformationByHandle(h, &info) ||
        (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT))) {
        *why = kNotRegular;
        errno = EINVAL;
        return -1;
    }
    // Cleared only after the checks, so an earlier failure leaves *out untouched. A failure during
    // reading leaves the part read so far.
    out->clear();
    char buf[16384];
    for (;;) {
        DWORD n = 0;
        if (!ReadFile(h, buf, sizeof buf, &n, nullptr)) {
            const DWORD code = GetLastError();
            *why = win::error_text(code);
            errno = win::errno_of(code);
            return -1;
        }
        // A successful read of zero bytes is the end of the file.
        if (n == 0) return 0;
        // Compares with the room left, so no sum can overflow; the size never passes cap. With cap
        // 20000, a first read of 16384 leaves 3616: exactly that many more bytes are accepted, one
        // more gives EFBIG.
        if ((size_t)n > cap - out->size()) {
            *why = "larger than " + std::to_string(cap) + " bytes";
            errno = EFBIG;
            return -1;
        }
        out->append(buf, n);
    }
}

int replace_file(const char *from, const char *to) {
    std::wstring wfrom, wto;
    if (!win::widen(from, &wfrom) || !win::widen(to, &wto)) {
        errno = EINVAL;
        return -1;
    }
    if (win::move_replacing(wfrom.c_str(), wto.c_str())) return 0;
    errno = win::errno_of(GetLastError());
    return -1;
}

bool list_directory(const char *dir, std::vector<std::string> *names) {
    std::wstring pattern;
    if (!win::widen(dir, &pattern)) return false;
    pattern += L"\\*";
    WIN32_FIND_DATAW found;
    HANDLE h = FindFirstFileW(pattern.c_str(), &found);
    // No match at all counts as an empty folder. A folder that does not exist gives
    // ERROR_PATH_NOT_FOUND and so false.
    if (h == INVALID_HANDLE_VALUE) return GetLastError() == ERROR_FILE_NOT_FOUND;
    do {
        std::string name = win::narrow(found.cFileName);
        // Names are added to what the vector already holds.
        if (name != "." && name != "..") names->push_back(name);
    } while (FindNextFileW(h, &found));
    FindClose(h);
    return true;
}

// Windows cannot lock a directory handle: a lock file in it, opened with no
// sharing, stands in; the system lets go of it when the process ends, and
// removes it then, so the folder holds nothing of ours between runs.
DirectoryLock::DirectoryLock(const char *dir) {
    std::wstring wdir;
    if (!win::widen(dir, &wdir)) return;
    std::wstring path = wdir + L"\\.lumivane.lock";
    for (int tries = 0; tries < 200; ++tries) {
        HANDLE h = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_ALWAYS,
                               FILE_ATTRIBUTE_HIDDEN | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
        if (h != INVALID_HANDLE_VALUE) {
            handle_ = (long long)reinterpret_cast<intptr_t>(h);
            return;
        }
        const DWORD err = GetLastError();
        // Access is denied to a file another holder's close is removing.
        const bool held = err == ERROR_SHARING_VIOLATION ||
                          (err == ERROR_ACCESS_DENIED && GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES);
        // Waiting helps only against another holder. Other errors, such as a missing folder, end
        // the constructor at once without a lock.
        if (!held) return;
        // 200 tries with 50 ms between them come to about 10 seconds, after which the constructor
        // ends without the lock.
        Sleep(50);
    }
}

DirectoryLock::~DirectoryLock() {
    // Closing gives up the lock and deletes the file in one step, because of
    // FILE_FLAG_DELETE_ON_CLOSE.
    if (handle_ != -1) CloseHandle(reinterpret_cast<HANDLE>((intptr_t)handle_));
}

void write_stream(FILE *stream, const char *text) {
    HANDLE h = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(stream)));
    // GetConsoleMode succeeds only for a console, so output sent to a file or pipe falls through
    // to fputs with its bytes unchanged.
    DWORD mode = 0;
    std::wstring wide;
    // A console shows UTF-16; bytes written to it would be read in the console's code page.
    if (h != INVALID_HANDLE_VALUE && GetConsoleMode(h, &mode) && win::widen(text, &wide)) {
        // WriteConsoleW bypasses the stream's buffer, so text already waiting there has to go out
        // first to keep the order.
        fflush(stream);
        DWORD written = 0;
        WriteConsoleW(h, wide.data(), (DWORD)wide.size(), &written, nullptr);
        return;
    }
    fputs(text, stream);
}

}  // namespace platform
