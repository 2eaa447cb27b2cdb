// Whether a rewritten text reads back as the settings it was written from.

#include <cmath>
#include <optional>

#include "core/settings/settings.h"

namespace tidedesk {
namespace {

// Equal values, where a NaN matches a NaN (== would call a record with a NaN unlike itself).
bool same_float(const std::optional<double>& a, const std::optional<double>& b) {
  if (a.has_value() != b.has_value())
    return false;
  if (!a)
    return true;
  if (std::isnan(*a) || std::isnan(*b))
    return std::isnan(*a) && std::isnan(*b);
  return *a == *b && std::signbit(*a) == std::signbit(*b);
}

bool same_settings(const Config& a, const Config& b) {
  if (a.hotkeys.size() != b.hotkeys.size())
    return false;
  for (std::size_t i = 0; i < a.hotkeys.size(); ++i) {
    const HotkeyBinding& x = a.hotkeys[i];
    const HotkeyBinding& y = b.hotkeys[i];
    if (x.key != y.key || x.action != y.action || !same_float(x.quantity, y.quantity) ||
        !same_float(x.price_offset, y.price_offset)) {
      return false;
    }
  }
  return a.broker == b.broker && a.account == b.account && a.tui == b.tui && a.theme == b.theme;
}

}  // namespace

Status check_reads_back(const Config& config, std::string_view text) {
  auto back = parse_config(text);
  if (!back.ok())
    return config_error("the new text does not read back");
  Config expected = config;
  expected.broker.username.reset();
  expected.broker.password.reset();
  if (!same_settings(back.value(), expected))
    return config_error("the new text reads back as other settings");
  return {};
}

}  // namespace tidedesk
