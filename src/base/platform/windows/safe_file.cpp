// SPDX-License-Identifier: Apache-2.0
// The safe file writer on Windows: a temporary file beside the target,
// written and flushed to disk, then moved over the target in one step that is
// itself written through (so no directory sync is needed afterwards).
#include "base/safe_file.h"

#include <aclapi.h>
#include <fcntl.h>
#include <io.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <new>
#include <vector>

#include "base/platform/windows/win.h"

namespace files {

void (*g_store_step)(const char *step) = nullptr;

namespace {

void step(const char *what) {
    if (g_store_step) g_store_step(what);
}

struct Handle {
    HANDLE h;
    explicit Handle(HANDLE v) : h(v) {}
    Handle(const Handle &) = delete;
    Handle &operator=(const Handle &) = delete;
    ~Handle() {
        if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
    }
    bool close() {
        HANDLE v = h;
        h = INVALID_HANDLE_VALUE;
        return CloseHandle(v) != 0;
    }
};

int fail(std::string *error, DWORD code) {
    if (error) *error = platform::win::error_text(code);
    return -1;
}

// Owner-only files get their own protected access list; every other file
// inherits the directory's, as any file created there would.
bool owner_only(mode_t mode) { return mode != kDefaultMode && (mode & 077) == 0; }

// The list a file replaced in the default mode keeps: the entries of its
// own and whether it takes the folder's, as POSIX keeps the older file's
// mode. Given when the temporary is created, the system adds what the
// folder passes on unless the list is protected. Not used for a new file or
// one with no entries of its own: the folder's list is what it gets anyway.
class OlderList {
public:
    explicit OlderList(const std::string &target) {
        std::wstring wide;
        if (target.empty() || !platform::win::widen(target.c_str(), &wide)) return;
        PACL dacl = nullptr;
        PSECURITY_DESCRIPTOR sd = nullptr;
        // Absent, or a list that cannot be read: what a new file gets, as on POSIX.
        if (GetNamedSecurityInfoW(wide.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl,
                                  nullptr, &sd) != ERROR_SUCCESS)
            return;
        SECURITY_DESCRIPTOR_CONTROL control = 0;
        DWORD revision = 0;
        GetSecurityDescriptorControl(sd, &control, &revision);
        const bool is_protected = (control & SE_DACL_PROTECTED) != 0;
        acl_.resize(sizeof(ACL) + (dacl ? dacl->AclSize : 0));
        PACL own = reinterpret_cast<PACL>(acl_.data());
        bool ok = dacl != nullptr && InitializeAcl(own, (DWORD)acl_.size(), ACL_REVISION);
        DWORD count = 0;
        for (DWORD i = 0; ok && i < dacl->AceCount; ++i) {
            void *ace = nullptr;
            if (!GetAce(dacl, i, &ace)) continue;
            auto *head = static_cast<ACE_HEADER *>(ace);
            if (head->AceFlags & INHERITED_ACE) continue;
            ok = AddAce(own, ACL_REVISION, MAXDWORD, ace, head->AceSize);
            ++count;
        }
        if (ok && (is_protected || count > 0)) {
            ok = InitializeSecurityDescriptor(&sd_, SECURITY_DESCRIPTOR_REVISION) &&
                 SetSecurityDescriptorDacl(&sd_, TRUE, own, FALSE) &&
                 SetSecurityDescriptorControl(&sd_, SE_DACL_PROTECTED, is_protected ? SE_DACL_PROTECTED : 0);
            if (ok) {
                sa_ = {sizeof sa_, &sd_, FALSE};
                used_ = true;
            } else {
                error_ = GetLastError();
            }
        }
        LocalFree(sd);
    }
    OlderList(const OlderList &) = delete;
    OlderList &operator=(const OlderList &) = delete;
    DWORD error() const { return error_; }
    SECURITY_ATTRIBUTES *attributes() { return used_ ? &sa_ : nullptr; }

private:
    std::vector<BYTE> acl_;
    SECURITY_DESCRIPTOR sd_{};
    SECURITY_ATTRIBUTES sa_{};
    DWORD error_ = 0;
    bool used_ = false;
};

// A fresh "<target>.tmp.XXXXXX" name for each call.
std::string temp_name(const std::string &target) {
    static std::atomic<uint64_t> counter{0};
    static const char kAlphabet[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    LARGE_INTEGER now{};
    QueryPerformanceCounter(&now);
    uint64_t x = (uint64_t)now.QuadPart ^ ((uint64_t)GetCurrentProcessId() << 40) ^
                 (counter.fetch_add(1) * 0x9E3779B97F4A7C15ull);
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
    x ^= x >> 31;
    std::string suffix(kTempSuffixLen, 'a');
    for (char &c : suffix) {
        c = kAlphabet[x % 62];
        x /= 62;
    }
    return target + ".tmp." + suffix;
}

// "<target>.tmp.XXXXXX", created exclusively, so a guessable name is harmless.
HANDLE create_temp(const std::string &target, mode_t mode, std::string *name) {
    platform::win::OwnerOnly owner(false);
    if (owner_only(mode) && !owner.ok()) return INVALID_HANDLE_VALUE;
    OlderList older(mode == kDefaultMode ? target : std::string());
    if (older.error()) {
        SetLastError(older.error());
        return INVALID_HANDLE_VALUE;
    }
    SECURITY_ATTRIBUTES *attributes = owner_only(mode) ? owner.attributes() : older.attributes();
    for (int attempt = 0; attempt < 100; ++attempt) {
        *name = temp_name(target);
        std::wstring wide;
        if (!platform::win::widen(name->c_str(), &wide)) {
            SetLastError(ERROR_INVALID_NAME);
            return INVALID_HANDLE_VALUE;
        }
        HANDLE h = CreateFileW(wide.c_str(), GENERIC_WRITE, 0, attributes, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (h != INVALID_HANDLE_VALUE) return h;
        if (GetLastError() != ERROR_FILE_EXISTS) {
            SetLastError(platform::win::path_error(GetLastError(), wide));
            return h;
        }
    }
    SetLastError(ERROR_FILE_EXISTS);
    return INVALID_HANDLE_VALUE;
}

bool write_all(HANDLE h, const void *data, size_t len) {
    const char *p = static_cast<const char *>(data);
    while (len > 0) {
        DWORD chunk = len > 0x40000000 ? 0x40000000 : (DWORD)len, done = 0;
        if (!WriteFile(h, p, chunk, &done, nullptr)) return false;
        if (done == 0) {
            SetLastError(ERROR_WRITE_FAULT);
            return false;
        }
        p += done;
        len -= done;
    }
    return true;
}

void delete_file(const std::string &path) {
    std::wstring wide;
    if (platform::win::widen(path.c_str(), &wide)) DeleteFileW(wide.c_str());
}

int stage_file(const char *path, const void *data, size_t len, mode_t mode, Staged *out, std::string *error) {
    *out = Staged{};
    std::string target(path), tmp;
    Handle file(create_temp(target, mode, &tmp));
    if (file.h == INVALID_HANDLE_VALUE) return fail(error, GetLastError());
    step("temporary created");
    bool ok = write_all(file.h, data, len);
    if (ok) step("temporary written");
    ok = ok && FlushFileBuffers(file.h);
    DWORD err = ok ? 0 : GetLastError();
    if (ok && !file.close()) {
        ok = false;
        err = GetLastError();
    }
    // A target someone holds on to fails here, before a set's journal, so
    // that no file of the set is replaced and another not.
    std::wstring wide;
    if (ok && platform::win::widen(target.c_str(), &wide) && !platform::win::wait_until_replaceable(wide.c_str())) {
        ok = false;
        err = GetLastError();
    }
    if (!ok) {
        if (file.h != INVALID_HANDLE_VALUE) file.close();
        delete_file(tmp);
        return fail(error, err);
    }
    step("temporary synced");
    out->target = std::move(target);
    out->temp = std::move(tmp);
    return 0;
}

}  // namespace

int stage(const char *path, const void *data, size_t len, mode_t mode, Staged *out, std::string *error) noexcept {
    try {
        return stage_file(path, data, len, mode, out, error);
    } catch (const std::bad_alloc &) {
        return fail(error, ERROR_NOT_ENOUGH_MEMORY);
    }
}

int commit(const Staged &staged, std::string *error) noexcept {
    std::wstring from, to;
    if (!platform::win::widen(staged.temp.c_str(), &from) || !platform::win::widen(staged.target.c_str(), &to))
        return fail(error, ERROR_INVALID_NAME);
    if (!platform::win::move_replacing(from.c_str(), to.c_str())) return fail(error, GetLastError());
    step("renamed");
    return 0;
}

void discard(const Staged &staged) noexcept {
    if (!staged.temp.empty()) delete_file(staged.temp);
}

// MOVEFILE_WRITE_THROUGH has made the rename durable already.
void sync_directory(const std::string &) noexcept {}

std::string directory_of(const std::string &path) {
    size_t slash = path.find_last_of("/\\");
    if (slash == std::string::npos) return ".";
    if (slash == 0) return path.substr(0, 1);
    return path.substr(0, slash);
}

// MoveFileExW replaces a link itself, not what it names; stored files are
// kept as plain files on Windows.
int resolve_target(const char *path, std::string *target, std::string *) noexcept {
    try {
        *target = path;
        return 0;
    } catch (const std::bad_alloc &) {
        return -1;
    }
}

int link_beside(const std::string &target, std::string *name) noexcept {
    try {
        std::wstring from;
        if (!platform::win::widen(target.c_str(), &from)) {
            errno = EINVAL;
            return -1;
        }
        for (int attempt = 0; attempt < 100; ++attempt) {
            *name = temp_name(target);
            std::wstring to;
            if (!platform::win::widen(name->c_str(), &to)) {
                errno = EINVAL;
                return -1;
            }
            if (CreateHardLinkW(to.c_str(), from.c_str(), nullptr)) return 0;
            const DWORD code = GetLastError();
            if (code != ERROR_ALREADY_EXISTS && code != ERROR_FILE_EXISTS) {
                // FAT and some shares have no hard links: the set keeps a copy there.
                errno = code == ERROR_INVALID_FUNCTION || code == ERROR_NOT_SUPPORTED ? EOPNOTSUPP
                                                                                      : platform::win::errno_of(code);
                return -1;
            }
        }
        errno = EEXIST;
        return -1;
    } catch (const std::bad_alloc &) {
        errno = ENOMEM;
        return -1;
    }
}

// A file someone holds open is waited for when the set is staged; a
// read-only one is the kind of refusal that can be seen beforehand.
int probe_replaceable(const char *path, std::string *why) noexcept {
    try {
        std::wstring wide;
        if (!platform::win::widen(path, &wide)) return fail(why, ERROR_INVALID_NAME);
        const DWORD attrs = GetFileAttributesW(wide.c_str());
        if (attrs == INVALID_FILE_ATTRIBUTES) return 0;
        if (attrs & FILE_ATTRIBUTE_DIRECTORY) {
            *why = strerror(EISDIR);
            return -1;
        }
        if (attrs & FILE_ATTRIBUTE_READONLY) {
            *why = "read-only; it cannot be replaced";
            return -1;
        }
        return 0;
    } catch (const std::bad_alloc &) {
        return fail(why, ERROR_NOT_ENOUGH_MEMORY);
    }
}

std::string canonical_path(const std::string &path) {
    std::wstring wide;
    if (!platform::win::widen(path.c_str(), &wide)) return path;
    wchar_t full[MAX_PATH * 4];
    const DWORD n = GetFullPathNameW(wide.c_str(), sizeof full / sizeof full[0], full, nullptr);
    if (n == 0 || n >= sizeof full / sizeof full[0]) return path;
    std::string out = platform::win::narrow(full);
    for (char &c : out)
        if (c == '\\') c = '/';
    return out;
}

int create_temp_beside(const std::string &target, mode_t mode, std::string *name) noexcept {
    try {
        HANDLE h = create_temp(target, mode, name);
        if (h == INVALID_HANDLE_VALUE) {
            errno = platform::win::errno_of(GetLastError());
            return -1;
        }
        int fd = _open_osfhandle(reinterpret_cast<intptr_t>(h), _O_WRONLY | _O_BINARY);
        if (fd < 0) CloseHandle(h);
        return fd;
    } catch (const std::bad_alloc &) {
        errno = ENOMEM;
        return -1;
    }
}

}  // namespace files
