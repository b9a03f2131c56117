// SPDX-License-Identifier: Apache-2.0
// The Windows side of answer_folder.h. Windows has no openat; the nearest
// sound form: every folder below the web root is opened without following a
// reparse point (a symbolic link or junction), one whose owner is not
// Administrators, SYSTEM or this process's user is refused, and every folder
// on the way (and a trusted link itself) stays open without FILE_SHARE_DELETE,
// so that nobody can rename or replace it until the folder is closed. Files
// are created new (CREATE_NEW never opens what is there) and removed through
// a handle opened on the name itself.
#include "base/platform/answer_folder.h"

#include <aclapi.h>


#include "base/platform/windows/win.h"

namespace platform {
namespace {

// Opens a folder below the web root and writes or removes files in it by name. open() walks down
// one name at a time, creates what is missing and keeps a handle on each step; write() fills a
// temporary file and moves it over the target; remove() deletes a file only while its identity
// equals the one write() gave out. The last two build their paths from path_ and rely on the
// handles in handle_ and held_ to keep that path leading to the same folder, so open() has to
// succeed first. Failures come back as a result plus a reason in *why.
constexpr int kTempTries = 16;
constexpr DWORD kNoDeleteShare = FILE_SHARE_READ | FILE_SHARE_WRITE;

// Owns one Win32 handle and closes it at the end of the scope, early returns included.
// INVALID_HANDLE_VALUE means empty, and release() passes ownership on. Assign h directly only
// while the object is empty, because the old handle would not be closed.
struct Handle {
    HANDLE h = INVALID_HANDLE_VALUE;
    explicit Handle(HANDLE v) : h(v) {}
    Handle(const Handle &) = delete;
    Handle &operator=(const Handle &) = delete;
    ~Handle() {
        if (valid()) CloseHandle(h);
    }
    bool valid() const { return h != INVALID_HANDLE_VALUE; }
    HANDLE release() {
        HANDLE v = h;
        h = INVALID_HANDLE_VALUE;
        return v;
    }
};

bool is_current_user(PSID sid) {
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return false;
    // TokenUser returns a TOKEN_USER followed by the SID it points to, so the buffer is larger
    // than the struct and aligned for it.
    alignas(TOKEN_USER) unsigned char buf[256];
    DWORD len = 0;
    bool same = GetTokenInformation(token, TokenUser, buf, sizeof buf, &len) &&
                EqualSid(reinterpret_cast<TOKEN_USER *>(buf)->User.Sid, sid);
    CloseHandle(token);
    return same;
}

// Whether Administrators, SYSTEM or this process's user owns what h names.
bool trusted_owner(HANDLE h) {
    PSID owner = nullptr;
    PSECURITY_DESCRIPTOR sd = nullptr;
    // Needs a handle opened with READ_CONTROL. A failure counts as an untrusted owner.
    if (GetSecurityInfo(h, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr, nullptr, &sd) !=
        ERROR_SUCCESS)
        return false;
    const bool ok = owner && (IsWellKnownSid(owner, WinBuiltinAdministratorsSid) ||
                              IsWellKnownSid(owner, WinLocalSystemSid) || is_current_user(owner));
    // owner points into sd, so sd can be freed only after the comparisons.
    LocalFree(sd);
    return ok;
}

// Opens only what exists. FILE_FLAG_BACKUP_SEMANTICS is what lets CreateFileW open a folder.
// Without follow, a link is opened as itself, so that its own attributes and owner can be read.
HANDLE open_entry(const std::wstring &path, DWORD access, DWORD share, bool follow) {
    return CreateFileW(path.c_str(), access, share, nullptr, OPEN_EXISTING,
                       FILE_FLAG_BACKUP_SEMANTICS | (follow ? 0 : FILE_FLAG_OPEN_REPARSE_POINT), nullptr);
}

bool info_of(HANDLE h, BY_HANDLE_FILE_INFORMATION *info) { return GetFileInformationByHandle(h, info) != 0; }

// Volume serial number and 64-bit file index together tell files apart whatever their path. The
// high half is widened before the shift, since a DWORD has only 32 bits: high 1 and low 2 give
// 0x100000002.
FileIdentity identity_of(const BY_HANDLE_FILE_INFORMATION &info) {
    return {info.dwVolumeSerialNumber, ((unsigned long long)info.nFileIndexHigh << 32) | info.nFileIndexLow};
}

bool is_reparse(const BY_HANDLE_FILE_INFORMATION &info) {
    return (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
}

// Windows reports a missing last name with the first code and a missing folder on the way with the
// second.
bool not_found(DWORD code) { return code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND; }

}  // namespace

AnswerFolder::~AnswerFolder() {
    // -1 is INVALID_HANDLE_VALUE as an integer and marks that no folder is open.
    if (handle_ != -1) CloseHandle((HANDLE)handle_);
    for (long long h : held_) CloseHandle((HANDLE)h);
}

AnswerOutcome AnswerFolder::open(const std::string &webroot, const std::vector<std::string> &below, std::string *why) {
    why->clear();
    path_ = webroot;
    for (const std::string &name : below) path_ += "/" + name;
    std::wstring wpath;
    if (!win::widen(webroot.c_str(), &wpath)) {
        *why = "cannot open the web root " + webroot + ": the path is not UTF-8";
        return AnswerOutcome::failed;
    }
    // New handles gather here and reach the members only at the end, so a failed open() leaves
    // handle_ and held_ as they were.
    std::vector<long long> held;
    auto hold = [&held](HANDLE h) { held.push_back((long long)h); };
    // The vector holds plain numbers that nothing closes by itself, so each failing return after
    // the root is held calls this first.
    auto drop_held = [&held] {
        for (long long h : held) CloseHandle((HANDLE)h);
        held.clear();
    };
    // The web root itself is the administrator's: its path is followed as given.
    Handle root(open_entry(wpath, FILE_READ_ATTRIBUTES, kNoDeleteShare, true));
    if (!root.valid()) {
        const DWORD code = win::path_error(GetLastError(), wpath);
        if (not_found(code)) {
            *why = "the web root " + webroot + " does not exist \xE2\x80\x94 check the webroot path (it is not created)";
            return AnswerOutcome::refused;
        }
        *why = "cannot open the web root " + webroot + ": " + win::error_text(code);
        return AnswerOutcome::failed;
    }
    hold(root.release());
    std::string shown = webroot;
    HANDLE last = INVALID_HANDLE_VALUE;
    for (const std::string &name : below) {
        std::wstring wname;
        win::widen(name.c_str(), &wname);
        wpath += L"\\" + wname;
        shown += "/" + name;
        // READ_CONTROL is there for trusted_owner, which reads the owner through this same handle.
        const DWORD access = FILE_READ_ATTRIBUTES | READ_CONTROL;
        Handle entry(open_entry(wpath, access, kNoDeleteShare, false));
        if (!entry.valid() && not_found(GetLastError())) {
            // Inherits the web root's access list, which lets the web server read it.
            CreateDirectoryW(wpath.c_str(), nullptr);
            // The result of the creation is not needed: if another process made the folder first,
            // this open finds it, and if nothing was made, this open fails and is reported below.
            // Links are still not followed, so whatever now has the name goes through the same
            // checks.
            entry.h = open_entry(wpath, access, kNoDeleteShare, false);
        }
        BY_HANDLE_FILE_INFORMATION info;
        if (!entry.valid() || !info_of(entry.h, &info)) {
            *why = "cannot open " + shown + ": " + win::error_text(GetLastError());
            drop_held();
            return AnswerOutcome::failed;
        }
        if (is_reparse(info)) {
            // The owner is read from the open handle rather than by path, so the link that is
            // checked is the one that is then held.
            if (!trusted_owner(entry.h)) {
                *why = "refusing to follow the link " + shown +
                       ": only links made by Administrators, SYSTEM or this process's user are followed";
                drop_held();
                return AnswerOutcome::refused;
            }
            hold(entry.release());  // the link itself stays, so it cannot be swapped
            entry.h = open_entry(wpath, access, kNoDeleteShare, true);
            // info is read again because it still describes the link; the folder test below has to
            // see what the link leads to.
            if (!entry.valid() || !info_of(entry.h, &info)) {
                *why = "cannot open " + shown + ": " + win::error_text(GetLastError());
                drop_held();
                return AnswerOutcome::failed;
            }
        }
        // The open succeeds on a plain file as well, so only the attribute tells a folder.
        if (!(info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
            *why = "cannot open " + shown + ": " + win::error_text(ERROR_DIRECTORY);
            drop_held();
            return AnswerOutcome::failed;
        }
        last = entry.release();
        // The folder joins the list at once, so that drop_held closes it too if a later name
        // fails.
        hold(last);
    }
    // The last one held is the folder itself.
    held.pop_back();
    // The handles of an earlier open() are closed only now that the new walk is complete.
    if (handle_ != -1) CloseHandle((HANDLE)handle_);
    for (long long h : held_) CloseHandle((HANDLE)h);
    handle_ = (long long)last;
    held_ = std::move(held);
    return AnswerOutcome::ok;
}

// The target name is touched only by the final move, when the data is complete and flushed. *id is
// set on success alone.
AnswerOutcome AnswerFolder::write(const std::string &name, const std::string &data, FileIdentity *id,
                                  std::string *why) {
    const std::string shown = path_ + "/" + name;
    std::wstring target;
    if (!win::widen(shown.c_str(), &target)) {
        *why = "the path is not UTF-8";
        return AnswerOutcome::failed;
    }
    {
        // Sharing everything, delete included, keeps this look from disturbing other users of the
        // file. The block closes the handle before the move needs the name. An absent target skips
        // the checks.
        Handle existing(open_entry(target, FILE_READ_ATTRIBUTES | READ_CONTROL,
                                   FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, false));
        BY_HANDLE_FILE_INFORMATION info;
        if (existing.valid() && info_of(existing.h, &info)) {
            if (is_reparse(info) && !trusted_owner(existing.h)) {
                *why = "refusing to replace the link " + shown +
                       ": only links made by Administrators, SYSTEM or this process's user are replaced";
                return AnswerOutcome::refused;
            }
            if (GetFileType(existing.h) != FILE_TYPE_DISK) {
                *why = "refusing to write " + shown + ": it is a FIFO, socket or device, not a regular file";
                return AnswerOutcome::refused;
            }
        }
    }
    std::wstring temp;
    Handle file(INVALID_HANDLE_VALUE);
    for (int i = 0; i < kTempTries && !file.valid(); ++i) {
        win::widen((path_ + "/" + answer_temp_name(name)).c_str(), &temp);
        // CREATE_NEW: never an existing file, nor a link someone put at that name.
        file.h = CreateFileW(temp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
        // Only a name already taken leads to another try. A different error ends the loop at once,
        // with GetLastError still giving the cause.
        if (!file.valid() && GetLastError() != ERROR_FILE_EXISTS) break;
    }
    if (!file.valid()) {
        *why = "create a temporary file: " + win::error_text(GetLastError());
        return AnswerOutcome::failed;
    }
    // The message is built first, while GetLastError still belongs to the failed step. The handle
    // is closed before the delete because the file was opened with no sharing and could not be
    // deleted while open.
    auto fail = [&](const char *step) {
        *why = std::string(step) + ": " + win::error_text(GetLastError());
        if (file.valid()) CloseHandle(file.release());
        DeleteFileW(temp.c_str());
        return AnswerOutcome::failed;
    };
    for (size_t done = 0; done < data.size();) {
        DWORD n = 0;
        // At most 1 MiB a call, which also fits the length into a DWORD: 2621440 bytes go out as
        // 1048576, 1048576 and 524288.
        DWORD chunk = (DWORD)std::min<size_t>(data.size() - done, 1u << 20);
        // Success with zero bytes written counts as a failure, since the loop would otherwise make
        // no progress.
        if (!WriteFile(file.h, data.data() + done, chunk, &n, nullptr) || n == 0) return fail("write");
        done += n;
    }
    BY_HANDLE_FILE_INFORMATION info;
    if (!FlushFileBuffers(file.h)) return fail("flush");
    // Taken while the handle is still open; a rename within the volume keeps the file index, so
    // the identity holds for the target name as well.
    if (!info_of(file.h, &info)) return fail("read the file's identity");
    // Opened without sharing, the file has to be closed before it can be moved. release() empties
    // file first, so fail() does not close the handle a second time.
    if (!CloseHandle(file.release())) return fail("close");
    if (!win::move_replacing(temp.c_str(), target.c_str())) return fail("rename");
    *id = identity_of(info);
    return AnswerOutcome::ok;
}

bool AnswerFolder::remove(const std::string &name, const FileIdentity &id, std::string *why) {
    std::wstring target;
    if (!win::widen((path_ + "/" + name).c_str(), &target)) {
        *why = "the path is not UTF-8";
        return false;
    }
    // The check and the deletion use this one handle, so the file checked is the file deleted even
    // if the name changes hands in between. DELETE access is needed for the disposition call.
    Handle file(open_entry(target, DELETE | FILE_READ_ATTRIBUTES,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, false));
    BY_HANDLE_FILE_INFORMATION info;
    if (!file.valid() || !info_of(file.h, &info)) {
        *why = win::error_text(GetLastError());
        return false;
    }
    // A file that has since replaced ours under the same name has another identity and is left in
    // place.
    if (is_reparse(info) || (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) || !(identity_of(info) == id)) {
        *why = "it is no longer the file this run wrote";
        return false;
    }
    FILE_DISPOSITION_INFO gone{};
    gone.DeleteFile = TRUE;
    // This only marks the file; it goes when its last handle closes, at the earliest when this
    // function returns.
    if (!SetFileInformationByHandle(file.h, FileDispositionInfo, &gone, sizeof gone)) {
        *why = win::error_text(GetLastError());
        return false;
    }
    return true;
}

}  // namespace platform
