// SPDX-License-Identifier: Apache-2.0
// --emit-iis-config: the library's web.config, written where no
// administrator's own web.config is lost.
#pragma once
#include <string>

namespace iis_config {

// Writes the web.config for the mode at path. A file there that this tool
// did not write (no marker comment of its own at the top) may hold the site's
// settings: it is refused unless force, and with force it is kept beside the
// new one under a dated name, returned in *backup. False with *why set on
// failure; the file at path is then as it was.
bool emit(const std::string &path, int port, bool proxy, bool force, std::string *backup, std::string *why);

}  // namespace iis_config
