#pragma once

#include <filesystem>
#include <string>

namespace tidedesk::testing {

// A new empty folder under the system temporary folder; the caller removes it.
std::filesystem::path make_temp_dir(const std::string& prefix);

}  // namespace tidedesk::testing
