#pragma once

#include <span>

#include "core/trading/broker.h"

namespace tidedesk::cli {

// The five commands, in their order of definition.
enum class Commands { Status, Positions, Orders, Accounts, ProbeHistory };

// One command: its name and help text as the command line shows them, and what runs it on the
// connected session, giving the process exit code. The parser and the main routine both read
// the one table below, so a command is named, described and run from one place.
struct CommandDef {
  Commands command;
  const char* name;
  const char* help;
  int (*run)(BrokerSession& session);
};

// Every command, in the order of `Commands`.
std::span<const CommandDef> command_table();

// The table's entry for `command`.
const CommandDef& command_def(Commands command);

}  // namespace tidedesk::cli
