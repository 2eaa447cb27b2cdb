#pragma once

#include <string>
#include <vector>

namespace tidedesk::cli {

// The whole program on the main thread: parse the arguments, load the settings, connect to the
// broker they name, run the command, and return the process exit code.
int run_main(const std::vector<std::string>& args);

}  // namespace tidedesk::cli
