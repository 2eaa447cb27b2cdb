#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace tidedesk::testing {

// A new empty folder under the system temporary folder; the caller removes it.
std::filesystem::path make_temp_dir(const std::string& prefix);

// The bytes as one gzip member.
std::string gzip_text(std::string_view in);

}  // namespace tidedesk::testing
