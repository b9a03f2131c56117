// SPDX-License-Identifier: Apache-2.0
#include "pending.h"

#include <optional>

#include "json.h"
#include "platform.h"

namespace cli {

namespace {

// The command's own files in the storage folder (the library's are swept by
// the library).
const char *const kOwnFiles[] = {".lumivane-acme.directory", ".lumivane-acme.pending-order",
                                 ".lumivane-acme.pending-deploy", "certificate.pfx"};

// A record is a few hundred bytes; anything far larger is not one of ours.
constexpr size_t kMaxRecord = 64 * 1024;

// Accepts base, ".tmp." and at least one decimal digit, so "certificate.pfx.tmp.4711" matches.
// "certificate.pfx.tmp." fails the length test, and "certificate.pfx.tmp.47a" fails in the digit
// loop.
bool is_pid_temp(const std::string &name, const std::string &base) {
    const std::string prefix = base + ".tmp.";
    if (name.size() <= prefix.size() || name.compare(0, prefix.size(), prefix) != 0) return false;
    for (size_t i = prefix.size(); i < name.size(); i++)
        if (name[i] < '0' || name[i] > '9') return false;
    return true;
}

// *found is set ahead of each exit: none while the file cannot be opened, unreadable through the
// read, size and parse checks, and ok at the end. The result holds a value exactly when *found is
// ok.
std::optional<Json> read_record(const std::string &path, Found *found, std::string *why) {
    std::string text;
    const platform::ReadResult r = platform::read_file(path, &text, why);
    *found = Found::none;
    if (r == platform::ReadResult::cannot_open) return std::nullopt;
    *found = Found::unreadable;
    if (r != platform::ReadResult::ok) return std::nullopt;
    // The limit is inclusive: 65536 bytes still go to the parser, 65537 do not.
    if (text.size() > kMaxRecord) {
        *why = path + " is too large to be a record of this tool";
        return std::nullopt;
    }
    std::optional<Json> v = parse_json(text);
    if (!v || !v->is_object()) {
        *why = path + " is not the JSON object this tool writes";
        return std::nullopt;
    }
    *found = Found::ok;
    return v;
}

}  // namespace

std::string pending_order_path(const std::string &storage) { return storage + "/.lumivane-acme.pending-order"; }
std::string pending_deploy_path(const std::string &storage) { return storage + "/.lumivane-acme.pending-deploy"; }

bool save_pending_order(const std::string &storage, const PendingOrder &p, std::string *why) {
    Json o = Json::object();
    // These member names are the ones load_pending_order looks up, so the two functions have to
    // change together.
    o["order_url"] = p.order_url;
    o["directory"] = p.directory;
    o["names"] = p.names;
    o["key"] = p.key_pem;
    return platform::write_private_file(pending_order_path(storage), to_text(o) + "\n", platform::Readers::owner, why);
}

// *out stays untouched when read_record fails, but it is already filled when the check at the end
// rejects the record. Callers should use it only after Found::ok.
Found load_pending_order(const std::string &storage, PendingOrder *out, std::string *why) {
    Found found;
    std::optional<Json> v = read_record(pending_order_path(storage), &found, why);
    if (found != Found::ok) return found;
    out->order_url = string_or(*v, "order_url");
    out->directory = string_or(*v, "directory");
    out->key_pem = string_or(*v, "key");
    // Clearing first keeps names from an earlier load out of a reused struct. Array elements that
    // are not strings are skipped without failing the load.
    out->names.clear();
    if (const auto names = v->find("names"); names != v->end() && names->is_array())
        for (const Json &n : *names)
            if (n.is_string()) out->names.push_back(n.get<std::string>());
    if (out->order_url.rfind("https://", 0) != 0 || out->key_pem.empty()) {
        *why = pending_order_path(storage) + " names no order URL or no certificate key";
        return Found::unreadable;
    }
    return Found::ok;
}

bool save_pending_deploy(const std::string &storage, const std::string &command, std::string *why) {
    Json o = Json::object();
    o["hook"] = command;
    return platform::write_private_file(pending_deploy_path(storage), to_text(o) + "\n", platform::Readers::owner, why);
}

// The result can be true with an empty *command, so callers have to test the return value and not
// the text. The reason for an unreadable record is dropped here.
bool load_pending_deploy(const std::string &storage, std::string *command) {
    Found found;
    std::string why;
    std::optional<Json> v = read_record(pending_deploy_path(storage), &found, &why);
    // An unreadable marker still says a deploy waits.
    *command = v ? string_or(*v, "hook") : "";
    return found != Found::none;
}

// The result holds the bare names of files that were really removed; one that could not be deleted
// is passed over silently.
std::vector<std::string> sweep_own_temporaries(const std::string &storage) {
    std::vector<std::string> removed;
    for (const std::string &name : platform::list_directory(storage))
        for (const char *own : kOwnFiles)
            if (is_pid_temp(name, own) && platform::remove_file(storage + "/" + name)) removed.push_back(name);
    return removed;
}

}  // namespace cli
