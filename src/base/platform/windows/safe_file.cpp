// The safe file writer on Windows: temporary file beside the target, written,
// flushed to disk, then moved over the target in one step.
#include "base/safe_file.h"

#include <atomic>
#include <cstdint>
#include <new>

#include "base/platform/windows/win.h"

namespace files {

namespace {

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

// "<target>.tmp.XXXXXX", created exclusively, so a guessable name is harmless.
HANDLE create_temp(const std::wstring &target, SECURITY_ATTRIBUTES *sa, std::wstring *name) {
    static std::atomic<uint64_t> counter{0};
    static const wchar_t kAlphabet[] = L"abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    for (int attempt = 0; attempt < 100; ++attempt) {
        LARGE_INTEGER now{};
        QueryPerformanceCounter(&now);
        uint64_t x = (uint64_t)now.QuadPart ^ ((uint64_t)GetCurrentProcessId() << 40) ^
                     (counter.fetch_add(1) * 0x9E3779B97F4A7C15ull);
        x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
        x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
        x ^= x >> 31;
        std::wstring suffix(6, L'a');
        for (wchar_t &c : suffix) {
            c = kAlphabet[x % 62];
            x /= 62;
        }
        *name = target + L".tmp." + suffix;
        HANDLE h = CreateFileW(name->c_str(), GENERIC_WRITE, 0, sa, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (h != INVALID_HANDLE_VALUE || GetLastError() != ERROR_FILE_EXISTS) return h;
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

int store_replacing(const char *path, const void *data, size_t len, mode_t mode, std::string *error) {
    std::wstring target;
    if (!platform::win::widen(path, &target)) {
        if (error) *error = "the path is not valid UTF-8";
        return -1;
    }
    // Owner-only files get their own protected access list; every other file
    // inherits the directory's, as any file created there would.
    const bool owner_only = mode != kDefaultMode && (mode & 077) == 0;
    platform::win::OwnerOnly owner(false);
    if (owner_only && !owner.ok()) return fail(error, GetLastError());
    std::wstring tmp;
    Handle file(create_temp(target, owner_only ? owner.attributes() : nullptr, &tmp));
    if (file.h == INVALID_HANDLE_VALUE) return fail(error, GetLastError());
    bool ok = write_all(file.h, data, len) && FlushFileBuffers(file.h);
    DWORD err = ok ? 0 : GetLastError();
    if (ok && !file.close()) {
        ok = false;
        err = GetLastError();
    }
    if (ok && !MoveFileExW(tmp.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        ok = false;
        err = GetLastError();
    }
    if (!ok) {
        if (file.h != INVALID_HANDLE_VALUE) file.close();
        DeleteFileW(tmp.c_str());
        return fail(error, err);
    }
    return 0;
}

}  // namespace

int store(const char *path, const void *data, size_t len, mode_t mode, std::string *error) noexcept {
    try {
        return store_replacing(path, data, len, mode, error);
    } catch (const std::bad_alloc &) {
        return -1;
    }
}

}  // namespace files
