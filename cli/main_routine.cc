#include "cli/main_routine.h"

#include <fmt/format.h>

#include "cli/command_line.h"
#include "cli/commands.h"
#include "cli/connect.h"
#include "core/base/output.h"
#include "core/base/utf8.h"
#include "core/settings/settings.h"

namespace tidedesk::cli {

int run_command(Commands command, BrokerSession& session) {
  return command_def(command).run(session);
}

int run_main(const std::vector<std::string>& args) {
  ParseOutcome parsed = parse_command_line(args);
  if (!parsed.out.empty())
    write_stdout(parsed.out);
  if (!parsed.err.empty())
    write_stderr(parsed.err);
  if (!parsed.cli)
    return parsed.exit_code;

  Result<Config> config = load_config(parsed.cli->config);
  // The settings file is outside text like any server's: what it holds is shown safely.
  if (!config.ok()) {
    write_stderr(
        fmt::format("Error loading config: {}\n", display_lines(config.error().message())));
    return 1;
  }
  write_stderr(fmt::format("Connecting to {}...\n", display_text(config.value().broker.base_url)));

  Result<BrokerSession> session = connect_broker(config.value());
  if (!session.ok()) {
    // The message may quote what the server sent.
    write_stderr(fmt::format("Connection failed: {}\n", display_lines(session.error().message())));
    return 1;
  }
  return run_command(parsed.cli->command, session.value());
}

}  // namespace tidedesk::cli
