// SPDX-License-Identifier: Apache-2.0
// The Windows side of remove_answer_files: a folder below the web root that is
// a reparse point (a symbolic link or junction) is passed through only when
// Administrators, SYSTEM or this process's user owns it, and only files that
// are neither links nor folders are deleted, through a handle on the name.
#include <windows.h>
#include <aclapi.h>

#include <string>
#include <vector>

#include "answer_files.h"

namespace cli {
namespace {

constexpr size_t kTempSuffix = 6;

std::wstring wide(const std::string &utf8) {
    int n = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(), (int)utf8.size(), nullptr, 0);
    std::wstring out(n > 0 ? (size_t)n : 0, L'\0');
    if (n > 0) MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(), (int)utf8.size(), out.data(), n);
    return out;
}

bool is_current_user(PSID sid) {
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return false;
    alignas(TOKEN_USER) unsigned char buf[256];
    DWORD len = 0;
    bool same = GetTokenInformation(token, TokenUser, buf, sizeof buf, &len) &&
                EqualSid(reinterpret_cast<TOKEN_USER *>(buf)->User.Sid, sid);
    CloseHandle(token);
    return same;
}

// Whether path is a folder to pass through: a plain one, or a reparse point
// that Administrators, SYSTEM or this process's user owns.
bool trusted_folder(const std::wstring &path) {
    DWORD attributes = GetFileAttributesW(path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES || !(attributes & FILE_ATTRIBUTE_DIRECTORY)) return false;
    if (!(attributes & FILE_ATTRIBUTE_REPARSE_POINT)) return true;
    PSID owner = nullptr;
    PSECURITY_DESCRIPTOR sd = nullptr;
    if (GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr,
                              nullptr, &sd) != ERROR_SUCCESS)
        return false;
    const bool ok = owner && (IsWellKnownSid(owner, WinBuiltinAdministratorsSid) ||
                              IsWellKnownSid(owner, WinLocalSystemSid) || is_current_user(owner));
    LocalFree(sd);
    return ok;
}

void remove_plain_file(const std::wstring &path) {
    HANDLE h = CreateFileW(path.c_str(), DELETE | FILE_READ_ATTRIBUTES,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                           FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE) return;
    BY_HANDLE_FILE_INFORMATION info;
    if (GetFileInformationByHandle(h, &info) &&
        !(info.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY))) {
        FILE_DISPOSITION_INFO gone{};
        gone.DeleteFile = TRUE;
        SetFileInformationByHandle(h, FileDispositionInfo, &gone, sizeof gone);
    }
    CloseHandle(h);
}

bool is_temp_of(const std::wstring &entry, const std::wstring &name) {
    const std::wstring prefix = name + L".tmp.";
    if (entry.size() != prefix.size() + kTempSuffix || entry.compare(0, prefix.size(), prefix) != 0) return false;
    for (size_t i = prefix.size(); i < entry.size(); ++i) {
        const wchar_t c = entry[i];
        if (!((c >= L'a' && c <= L'z') || (c >= L'A' && c <= L'Z') || (c >= L'0' && c <= L'9'))) return false;
    }
    return true;
}

}  // namespace

void remove_answer_files(const std::string &webroot, const std::set<std::string> &files,
                         const std::set<std::string> &temps_of) {
    const std::wstring well_known = wide(webroot) + L"\\.well-known", folder = well_known + L"\\acme-challenge";
    if (!trusted_folder(well_known) || !trusted_folder(folder)) return;
    for (const std::string &name : files) remove_plain_file(folder + L"\\" + wide(name));
    WIN32_FIND_DATAW found;
    HANDLE find = FindFirstFileW((folder + L"\\*").c_str(), &found);
    if (find == INVALID_HANDLE_VALUE) return;
    std::vector<std::wstring> temps;
    do {
        for (const std::string &name : temps_of)
            if (is_temp_of(found.cFileName, wide(name))) temps.push_back(found.cFileName);
    } while (FindNextFileW(find, &found));
    FindClose(find);
    for (const std::wstring &t : temps) remove_plain_file(folder + L"\\" + t);
}

}  // namespace cli
