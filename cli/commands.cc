/*
 * Holds the one table of commands, binding each Commands value to its command-line name, help text
 * and runner. At compile time it checks that every entry sits at the index of its enum value,
 * which command_def's lookup relies on.
 */
#include "cli/commands.h"

#include <array>
#include <cstddef>
#include <utility>

#include "cli/probe_history.h"
#include "cli/reports.h"

namespace tidedesk::cli {
namespace {

// The four reports print from the state that the connect returned; nothing else is used.
template <void (*Print)(const AccountState&)>
int report(BrokerSession& session) {
  // Each instantiation is a separate function with the runner's signature, so a print function
  // fits CommandDef::run; reports always give 0.
  Print(session.state);
  return 0;
}

// probe-history takes the session over and releases it itself.
int run_probe_history(BrokerSession& session) { return probe_history(std::move(session)); }

constexpr std::array<CommandDef, 5> kCommands{{
    {Commands::Status, "status", "Connect and show account status", &report<print_status>},
    {Commands::Positions, "positions", "Connect and show open positions", &report<print_positions>},
    {Commands::Orders, "orders", "Connect and show pending orders", &report<print_orders>},
    {Commands::Accounts, "accounts", "Show accounts", &report<print_accounts>},
    {Commands::ProbeHistory, "probe-history",
     "Probe trade journal and trade history endpoints (dumps raw JSON)", &run_probe_history},
}};

// Entry i must hold the enumerator whose value is i; together with the last entry being
// ProbeHistory, the array covers the whole enum.
constexpr bool in_enum_order() {
  for (std::size_t i = 0; i < kCommands.size(); ++i) {
    if (static_cast<std::size_t>(kCommands[i].command) != i)
      return false;
  }
  return true;
}
static_assert(in_enum_order() && kCommands.back().command == Commands::ProbeHistory,
              "one entry per command, in the order of Commands");

}  // namespace

std::span<const CommandDef> command_table() { return kCommands; }

// Indexes the table by enum value, which the static_assert keeps in step with the entries.
const CommandDef& command_def(Commands command) {
  return kCommands[static_cast<std::size_t>(command)];
}

}  // namespace tidedesk::cli
