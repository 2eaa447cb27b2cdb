#include "cli/main_routine.h"

#include <fmt/format.h>

#include "cli/command_line.h"
#include "core/output.h"
#include "core/settings.h"

namespace tidedesk::cli {

int run_main(const std::vector<std::string>& args) {
  ParseOutcome parsed = parse_command_line(args);
  if (!parsed.out.empty())
    write_stdout(parsed.out);
  if (!parsed.err.empty())
    write_stderr(parsed.err);
  if (!parsed.cli)
    return parsed.exit_code;

  Result<Config> config = load_config(parsed.cli->config);
  if (!config.ok()) {
    write_stderr(fmt::format("Error loading config: {}\n", config.error().message()));
    return 1;
  }
  write_stderr(fmt::format("Connecting to {}...\n", config.value().broker.base_url));

  // The connectors are not wired in yet: fail the connect step plainly.
  write_stderr(fmt::format("Connection failed: {}\n",
                           config_error("connector not available yet").message()));
  return 1;
}

}  // namespace tidedesk::cli
