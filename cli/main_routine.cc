#include "cli/main_routine.h"

#include "cli/command_line.h"
#include "core/output.h"

namespace tidedesk::cli {

int run_main(const std::vector<std::string>& args) {
  ParseOutcome parsed = parse_command_line(args);
  if (!parsed.out.empty()) write_stdout(parsed.out);
  if (!parsed.err.empty()) write_stderr(parsed.err);
  if (!parsed.cli) return parsed.exit_code;

  write_stderr("Error loading config: config error: loading settings is not available yet\n");
  return 1;
}

}  // namespace tidedesk::cli
