#pragma once

#include <string>
#include <vector>

#include "cli/command_line.h"
#include "core/trading/broker.h"

namespace tidedesk::cli {

// The whole program on the main thread: parse the arguments, load the settings, connect to the
// broker they name, run the command, and return the process exit code.
int run_main(const std::vector<std::string>& args);

// Runs one command on a connected session and returns the exit code. The four reports print
// from the session's state alone.
int run_command(Commands command, BrokerSession& session);

}  // namespace tidedesk::cli
