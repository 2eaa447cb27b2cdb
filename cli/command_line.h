#pragma once

#include <optional>
#include <string>
#include <vector>

#include "cli/commands.h"

namespace tidedesk::cli {

// The parsed command line.
struct Cli {
  std::optional<std::string> config;  // the --config value, unchanged
  Commands command = Commands::Status;
};

// What parsing the arguments led to: a command to run, or texts to print and an exit code
// (help and version: standard output and 0; usage errors: standard error and 2).
struct ParseOutcome {
  std::optional<Cli> cli;
  int exit_code = 0;
  std::string out;
  std::string err;
};

inline constexpr const char* kProgramName = "tidedesk-cli";
inline constexpr const char* kVersionText = "0.5.40 (5fd4cfdd-dirty)";

// Parses the process arguments (argv[0] is the program path and is not read). The commands, their
// names and help texts are those of command_table().
ParseOutcome parse_command_line(const std::vector<std::string>& args);

}  // namespace tidedesk::cli
