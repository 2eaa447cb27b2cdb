#include "core/base/debug.h"

#include <cstdlib>
#include <string>

#include "core/base/output.h"
#include "core/base/utf8.h"

namespace tidedesk {

bool debug_from_env() {
  const char* value = std::getenv("TIDEDESK_DEBUG");
  return value != nullptr && is_valid_utf8(value);
}

bool debug_enabled() {
  static const bool enabled = debug_from_env();
  return enabled;
}

void write_diagnostic_line(std::string_view line) {
  // Lines quote what brokers and servers sent: no control character but a line end may reach
  // the terminal.
  std::string whole = display_lines(line);
  whole.push_back('\n');
  write_stderr(whole);
}

}  // namespace tidedesk
