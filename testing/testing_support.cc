#include "testing/testing_support.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>

namespace tidedesk::testing {

std::filesystem::path make_temp_dir(const std::string& prefix) {
  std::string pattern = (std::filesystem::temp_directory_path() / (prefix + "XXXXXX")).string();
  if (::mkdtemp(pattern.data()) == nullptr) std::abort();
  return pattern;
}

}  // namespace tidedesk::testing
