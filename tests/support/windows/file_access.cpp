// SPDX-License-Identifier: Apache-2.0
// Access lists read back for tests: the Windows side of file_access.h.
#include "support/file_access.h"

#include <aclapi.h>
#include <sddl.h>
#include <windows.h>

#include <vector>

#include "base/platform/process.h"
#include "base/platform/windows/win.h"

namespace testsupport {

namespace {

// Reads the access list of a file or folder and judges it for tests in two ways: one check accepts
// allow entries only for the current user, the system and the administrators, the other demands
// the same list that a newly made neighbour gets. Both take a snapshot through dacl_of, whose SIDs
// serve the first check and whose SDDL text serves the second and the failure messages. Nothing is
// kept between calls.
std::wstring wide(const std::string &s) {
    std::wstring w;
    platform::win::widen(s.c_str(), &w);
    return w;
}

// read stays false when the list could not be fetched, which keeps that case apart from a list
// without entries.
struct Dacl {
    bool read = false, is_protected = false;
    std::vector<std::wstring> sids;  // of the allowed entries
    std::string text;
};

std::wstring sid_text(PSID sid) {
    wchar_t *text = nullptr;
    if (!ConvertSidToStringSidW(sid, &text)) return L"?";
    std::wstring s(text);
    LocalFree(text);
    return s;
}

Dacl dacl_of(const std::string &path) {
    Dacl d;
    PACL acl = nullptr;
    PSECURITY_DESCRIPTOR sd = nullptr;
    if (GetNamedSecurityInfoW(wide(path).c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &acl,
                              nullptr, &sd) != ERROR_SUCCESS)
        return d;
    d.read = true;
    SECURITY_DESCRIPTOR_CONTROL control = 0;
    DWORD revision = 0;
    GetSecurityDescriptorControl(sd, &control, &revision);
    d.is_protected = (control & SE_DACL_PROTECTED) != 0;
    // An object without a list yields a null acl, which skips the loop and leaves sids empty. Only
    // plain allow entries are collected; deny entries show up in text alone.
    for (DWORD i = 0; acl && i < acl->AceCount; ++i) {
        void *ace = nullptr;
        if (GetAce(acl, i, &ace) && static_cast<ACE_HEADER *>(ace)->AceType == ACCESS_ALLOWED_ACE_TYPE)
            d.sids.push_back(sid_text(&static_cast<ACCESS_ALLOWED_ACE *>(ace)->SidStart));
    }
    wchar_t *text = nullptr;
    if (ConvertSecurityDescriptorToStringSecurityDescriptorW(sd, SDDL_REVISION_1, DACL_SECURITY_INFORMATION, &text,
                                                             nullptr)) {
        d.text = platform::win::narrow(text);
        LocalFree(text);
    }
    // acl points into sd, so sd is freed only after the walk and the text conversion.
    LocalFree(sd);
    return d;
}

std::wstring current_user() {
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return L"";
    // TOKEN_USER points to a SID stored in the same buffer. A SID takes at most 68 bytes, so 512
    // hold both.
    std::vector<BYTE> buf(512);
    DWORD size = 0;
    std::wstring user;
    if (GetTokenInformation(token, TokenUser, buf.data(), (DWORD)buf.size(), &size))
        user = sid_text(reinterpret_cast<TOKEN_USER *>(buf.data())->User.Sid);
    CloseHandle(token);
    return user;
}

}  // namespace

bool under_wine() {
    // Wine's ntdll exports this name and the one in Windows does not.
    HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    return ntdll && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

std::string access_text(const std::string &path) { return dacl_of(path).text; }

::testing::AssertionResult owner_only_access(const std::string &path) {
    const Dacl d = dacl_of(path);
    if (!d.read) return ::testing::AssertionFailure() << "cannot read the access list of " << path;
    const std::wstring user = current_user();
    bool has_user = false;
    for (const std::wstring &sid : d.sids) {
        has_user |= sid == user;
        // S-1-5-18 is the local system account and S-1-5-32-544 the administrators group.
        if (sid != user && sid != L"S-1-5-18" && sid != L"S-1-5-32-544")
            return ::testing::AssertionFailure() << path << " grants others: " << d.text;
    }
    // A list without allow entries passes the loop above and is caught here.
    if (!has_user) return ::testing::AssertionFailure() << path << " does not grant its user: " << d.text;
    if (!under_wine() && !d.is_protected)
        return ::testing::AssertionFailure() << path << " takes the folder's entries too: " << d.text;
    return ::testing::AssertionSuccess();
}

::testing::AssertionResult folder_access(const std::string &path) {
    // With process id 1234, C:\web\token is compared with C:\web/.access-reference-1234; a bare
    // file name uses the current folder.
    const size_t slash = path.find_last_of("/\\");
    const std::string reference = (slash == std::string::npos ? std::string(".") : path.substr(0, slash)) +
                                  "/.access-reference-" + std::to_string(platform::process_id());
    // A folder is compared with a new folder: folders hold the entries they pass on.
    const DWORD attrs = GetFileAttributesW(wide(path).c_str());
    const bool folder = attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY);
    if (folder) {
        if (!CreateDirectoryW(wide(reference).c_str(), nullptr))
            return ::testing::AssertionFailure() << "cannot create " << reference;
    } else {
        // CREATE_NEW refuses an existing file, whose list need not be the one a new file gets.
        HANDLE h = CreateFileW(wide(reference).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL,
                               nullptr);
        if (h == INVALID_HANDLE_VALUE) return ::testing::AssertionFailure() << "cannot create " << reference;
        CloseHandle(h);
    }
    // Both lists are read while the reference exists, and it is removed before the comparison, so
    // a failing check takes the same cleanup as a passing one.
    const Dacl want = dacl_of(reference), got = dacl_of(path);
    if (folder)
        RemoveDirectoryW(wide(reference).c_str());
    else
        DeleteFileW(wide(reference).c_str());
    // Two failed text conversions would compare equal, so an empty reference text counts as a
    // failure.
    if (!got.read || want.text.empty() || got.text != want.text)
        return ::testing::AssertionFailure() << path << " has " << got.text << ", a new " << (folder ? "folder" : "file")
                                             << " there " << want.text;
    return ::testing::AssertionSuccess();
}

}  // namespace testsupport
