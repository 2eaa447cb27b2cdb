#pragma once

#include <filesystem>
#include <string>

namespace tidedesk::testing {

// A new empty folder under the system temporary folder; the caller removes it.
std::filesystem::path make_temp_dir(const std::string& prefix);

// A Unix stream socket bound at `path` (a new name), not yet listening; -1 on failure. The
// caller closes it.
int bind_unix_socket(const std::filesystem::path& path);

}  // namespace tidedesk::testing
