// SPDX-License-Identifier: Apache-2.0
// Why a set rather than six separate writes: a web server reads
// fullchain.pem and privkey.pem by path, so a new chain beside an old key is
// a server that cannot start. The names stay regular files (not links into a
// versioned directory), as backups, permission set-ups and web servers expect.
#include "core/cert_store.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "base/file_set.h"
#include "base/platform/files.h"
#include "base/platform/folder_trust.h"
#include "base/safe_file.h"
#include "core/core.h"

namespace {

constexpr mode_t kKeyFileMode = 0600;
constexpr mode_t kCertFileMode = files::kDefaultMode;
constexpr std::string_view kEndMarker = "-----END CERTIFICATE-----";
constexpr const char *kJournalName = ".lumivane-store.journal";
constexpr const char *kStoredNames[] = {"fullchain.pem",   "cert.pem",    "chain.pem", "privkey.pem",
                                        "certificate.pem", "private.key", "account.key"};
constexpr size_t kCertificateFiles = 6;  // the first six names; account.key is written by init

std::string storage_path(const char *dir, const char *name) {
    char path[600];
    snprintf(path, sizeof path, "%s/%s", dir, name);
    return path;
}

// Offset just past the first end marker and the CR/LF run after it, or npos.
size_t leaf_end(std::string_view chain) {
    size_t at = chain.find(kEndMarker);
    if (at == std::string_view::npos) return at;
    at += kEndMarker.size();
    while (at < chain.size() && (chain[at] == '\r' || chain[at] == '\n')) ++at;
    return at;
}

int cannot_write(const std::string &path, const char *reason) {
    acme_set_error("cannot write %s: %s", path.c_str(), reason);
    return -1;
}

// One stored name: what a later write would replace must be absent or a
// regular file a rename can replace (not immutable, not mounted over).
int check_name(const char *dir, const char *name) {
    const std::string path = storage_path(dir, name);
    std::string target, reason;
    if (files::probe_replaceable(path.c_str(), &reason) != 0 ||
        files::resolve_target(path.c_str(), &target, &reason) != 0)
        return cannot_write(path, reason.c_str());
    if (files::directory_of(target) != files::directory_of(path)) {
        std::string why;
        if (files::probe_directory(target, &why) != 0) return cannot_write(path, why.c_str());
    }
    return 0;
}

std::vector<std::string> stored_paths(const char *dir) {
    std::vector<std::string> paths;
    for (const char *name : kStoredNames) paths.push_back(storage_path(dir, name));
    return paths;
}

void recover_locked(const char *dir) {
    files::Recovery r;
    files::recover_set(storage_path(dir, kJournalName), stored_paths(dir), &r);
    for (const std::string &p : r.completed) acme_log(2, "storage: completed the interrupted update of %s", p.c_str());
    for (const std::string &p : r.removed) acme_log(2, "storage: removed %s left by an interrupted run", p.c_str());
    if (!r.problem.empty()) acme_log(1, "storage: cannot complete an interrupted update: %s", r.problem.c_str());
}

}  // namespace

int storage_check(const char *dir) {
    std::string why;
    // Whoever else can change this folder could plant links or FIFOs at the stored names.
    if (!platform::folder_is_private(dir[0] ? dir : "/", &why)) {
        acme_set_error("cannot use storage directory %s: %s \xE2\x80\x94 keys are kept only where no other user can "
                       "change them",
                       dir, why.c_str());
        acme_log(0, "%s", g_err);
        return -1;
    }
    if (files::probe_directory(storage_path(dir, kJournalName), &why) != 0) {
        acme_set_error("cannot use storage directory %s: %s", dir, why.c_str());
        acme_log(0, "%s", g_err);
        return -1;
    }
    // The journal is replaced by name too, before the first file of a set.
    if (files::probe_replaceable(storage_path(dir, kJournalName).c_str(), &why) != 0) {
        cannot_write(storage_path(dir, kJournalName), why.c_str());
        acme_log(0, "%s", g_err);
        return -1;
    }
    for (size_t i = 0; i < kCertificateFiles; ++i)
        if (check_name(dir, kStoredNames[i]) != 0) {
            acme_log(0, "%s", g_err);
            return -1;
        }
    return 0;
}

void storage_recover(const char *dir) {
    files::DirLock lock(dir);
    recover_locked(dir);
}

int store_certificate_set(std::string_view chain, std::string_view key) {
    const char *dir = g.storage_dir;
    files::DirLock lock(dir);
    recover_locked(dir);

    struct Planned {
        const char *name;
        std::string_view data;
        mode_t mode;
        bool log_saved;
    };
    std::vector<Planned> plan{{"fullchain.pem", chain, kCertFileMode, true}};
    size_t split = leaf_end(chain);
    if (split != std::string_view::npos) {
        plan.push_back({"cert.pem", chain.substr(0, split), kCertFileMode, true});
        plan.push_back({"chain.pem", chain.substr(split), kCertFileMode, true});
    }
    plan.push_back({"privkey.pem", key, kKeyFileMode, true});
    plan.push_back({"certificate.pem", chain, kCertFileMode, false});
    plan.push_back({"private.key", key, kKeyFileMode, false});

    std::vector<files::SetEntry> entries;
    for (const Planned &p : plan) entries.push_back({storage_path(dir, p.name), p.data, p.mode});
    std::string failed, why;
    if (files::store_set(storage_path(dir, kJournalName), entries, &failed, &why) != 0) {
        cannot_write(failed, why.c_str());
        acme_log(0, "%s", g_err);
        return -1;
    }
    for (size_t i = 0; i < plan.size(); ++i)
        if (plan[i].log_saved) acme_log(2, "saved %s", entries[i].path.c_str());
    set_field(g_path_fullchain, entries[0].path);
    set_field(g_path_key, storage_path(dir, "privkey.pem"));
    return 0;
}
