// TempDir on Windows: a fresh folder under the user's temporary directory.
#include <atomic>
#include <chrono>
#include <filesystem>
#include <system_error>

#include "base/platform/process.h"
#include "support/process.h"

namespace testsupport {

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
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

}  // namespace testsupport
