// The TOML text of a Config, in the layout of the rewrite.

#include <cstdint>
#include <limits>

#include <fmt/format.h>

#include "core/settings/settings.h"
#include "core/settings/settings_value_text.h"

namespace tidedesk {
namespace {

// Appends one "key = value" line; the value must already be TOML text, since it is copied as
// given.
void write_line(std::string& out, std::string_view key, std::string_view value) {
  out += key;
  out += " = ";
  out += value;
  out += '\n';
}

// A blank line separates each header from what came before, but not at the start, so a config with
// no top-level keys begins with its header.
void write_section(std::string& out, std::string_view header) {
  if (!out.empty())
    out += '\n';
  out += header;
  out += '\n';
}

}  // namespace

Result<std::string> write_config(const Config& config) {
  // TOML integers are signed 64-bit; a larger refresh interval has no TOML form.
  if (config.tui.refresh_ms >
      static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return config_error("refresh_ms is out of the range of a TOML integer");
  }
  std::string out;
  // Top-level keys must come before the first header, or TOML would read them into that table. An
  // empty hotkey list has no [[hotkeys]] tables below, so it is written as an empty array.
  if (config.hotkeys.empty())
    write_line(out, "hotkeys", "[]");
  if (config.theme)
    write_line(out, "theme", toml_string(*config.theme));

  const BrokerConfig& broker = config.broker;
  write_section(out, "[broker]");
  write_line(out, "broker_type", toml_string(broker_type_name(broker.broker_type)));
  write_line(out, "base_url", toml_string(broker.base_url));
  if (broker.gateway_address)
    write_line(out, "gateway_address", toml_string(*broker.gateway_address));
  if (broker.client_id)
    write_line(out, "client_id", fmt::format("{}", *broker.client_id));

  write_section(out, "[account]");
  if (config.account.id)
    write_line(out, "id", toml_string(*config.account.id));
  write_line(out, "allow_live", config.account.allow_live ? "true" : "false");

  write_section(out, "[tui]");
  write_line(out, "refresh_ms", fmt::format("{}", config.tui.refresh_ms));
  if (config.tui.debug_log)
    write_line(out, "debug_log", toml_string(*config.tui.debug_log));

  // Each [[hotkeys]] header starts a new table of the array, so these come last; an absent
  // quantity or offset is left out.
  for (const HotkeyBinding& binding : config.hotkeys) {
    write_section(out, "[[hotkeys]]");
    write_line(out, "key", toml_string(binding.key));
    write_line(out, "action", toml_string(binding.action));
    if (binding.quantity)
      write_line(out, "quantity", float_for_toml(*binding.quantity));
    if (binding.price_offset)
      write_line(out, "price_offset", float_for_toml(*binding.price_offset));
  }
  return out;
}

}  // namespace tidedesk
