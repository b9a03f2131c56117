// SPDX-License-Identifier: Apache-2.0
// TempDir on Windows: a fresh folder under the user's temporary directory.
#include <windows.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <system_error>

#include "base/platform/process.h"
#include "base/platform/windows/win.h"
#include "support/process.h"

namespace testsupport {

namespace {

// By the \\?\ form of its path, so that what lies deeper than MAX_PATH goes
// too (std::filesystem stops there); a link is removed, not followed.
void remove_tree(const std::wstring &dir, int depth) {
    WIN32_FIND_DATAW found;
    HANDLE h = depth < 64 ? FindFirstFileW((dir + L"\\*").c_str(), &found) : INVALID_HANDLE_VALUE;
    if (h != INVALID_HANDLE_VALUE) {
        do {
            const std::wstring name = found.cFileName;
            if (name == L"." || name == L"..") continue;
            const std::wstring child = dir + L"\\" + name;
            if (!(found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
                SetFileAttributesW(child.c_str(), FILE_ATTRIBUTE_NORMAL);
                DeleteFileW(child.c_str());
            } else if (found.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) {
                RemoveDirectoryW(child.c_str());
            } else {
                remove_tree(child, depth + 1);
            }
        } while (FindNextFileW(h, &found));
        FindClose(h);
    }
    RemoveDirectoryW(dir.c_str());
}

}  // namespace

TempDir::TempDir() {
    static std::atomic<unsigned> counter{0};
    std::error_code ec;
    auto base = std::filesystem::temp_directory_path(ec);
    if (ec) base = ".";
    for (int attempt = 0; attempt < 100; ++attempt) {
        auto tick = std::chrono::steady_clock::now().time_since_epoch().count();
        auto p = base / ("lumivane-test-" + std::to_string(platform::process_id()) + "-" +
                         std::to_string(counter.fetch_add(1)) + "-" + std::to_string(tick % 100000));
        if (std::filesystem::create_directory(p, ec)) {
            path_ = p.generic_string();
            return;
        }
    }
    path_ = base.generic_string();
}

TempDir::~TempDir() {
    if (path_.find("lumivane-test-") == std::string::npos) return;
    std::wstring wide;
    if (!platform::win::widen(path_.c_str(), &wide)) return;
    for (wchar_t &c : wide)
        if (c == L'/') c = L'\\';
    remove_tree(L"\\\\?\\" + wide, 0);
}

}  // namespace testsupport
