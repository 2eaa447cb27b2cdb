#pragma once

#include <string_view>

namespace tidedesk {

// The debug switch: on when the environment variable TIDEDESK_DEBUG is present with a valid
// UTF-8 value (any value, the empty one included). Computed once, on the first call, safely from
// any thread; it never changes afterwards.
bool debug_enabled();

// The rule behind debug_enabled, read from the environment on each call.
bool debug_from_env();

// Writes one diagnostic line (a line end is added) to standard error in a single write, so lines
// from several threads never interleave. Gated lines are built only after asking debug_enabled.
void write_diagnostic_line(std::string_view line);

// Like write_diagnostic_line, only when the debug switch is on. The argument is a callable that
// builds the line, so nothing is formatted while the switch is off.
template <class BuildLine>
void debug_line(BuildLine&& build) {
  if (debug_enabled())
    write_diagnostic_line(build());
}

}  // namespace tidedesk
