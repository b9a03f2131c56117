// SPDX-License-Identifier: Apache-2.0
// The command line of lumivane-acme: what was asked, checked before anything runs.
#pragma once
#include <string>
#include <vector>

namespace cli {

inline constexpr const char *kProductionDirectory = "https://acme-v02.api.letsencrypt.org/directory";
inline constexpr const char *kStagingDirectory = "https://acme-staging-v02.api.letsencrypt.org/directory";
inline constexpr const char *kStorageRoot = "/var/lib/lumivane-acme";
inline constexpr int kMaxNames = 16;  // the library's limit

struct Options {
    std::vector<std::string> names;
    std::string directory = kProductionDirectory;
    std::string email;
    std::string storage;  // default: kStorageRoot/<first name>
    // Loopback unless --listen names an address or gives a port alone: behind
    // a web server that forwards the challenge path, nobody else needs it.
    std::string listen_addr = "127.0.0.1";
    int listen_port = 8080;
    bool listen_given = false;
    std::string webroot;
    bool skip_preflight = false;
    bool insecure = false;
    std::string log_file;
    int log_level = 2;
    int verbosity = 0;  // -1 quiet, 0 steps and summary, 1 the library's narration too
    bool json = false;

    int days = 30;
    bool force = false;
    bool use_ari = true;
    std::string deploy_hook;  // --deploy-hook, else $LUMIVANE_ACME_DEPLOY_HOOK (empty: none)
    int lock_timeout_s = 60;

    // A .pfx is written only with a password (never empty).
    std::string pfx_password;
    bool pfx_password_on_command_line = false;  // --pfx-password: warn, it shows in the process list
    std::string iis_ccs;                        // --iis-ccs DIR: <name>.pfx per name

    // Empty: not given (the library's default, ec256; an existing account
    // key is used whatever its type).
    std::string key_type;          // --key-type
    std::string account_key_type;  // --account-key-type
    bool reuse_key = false;        // --reuse-key: keep the stored certificate key

    bool check = false;
    std::string iis_config_path;  // --emit-iis-config
    bool help = false, version = false;
};

struct ParseResult {
    Options options;
    std::string error;  // non-empty: a usage error naming the option or value
};

// The variable that gives the deploy hook when --deploy-hook does not: the
// systemd unit's environment file can hold a command with blanks in it.
inline constexpr const char *kDeployHookVariable = "LUMIVANE_ACME_DEPLOY_HOOK";

ParseResult parse_options(int argc, char **argv);
std::string help_text();

}  // namespace cli
