#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "core/settings/settings_scan.h"

namespace tidedesk {

// A place in a settings text: line and column, both from 1, the column counted in characters.
struct SettingsPosition {
  std::size_t line = 1;
  std::size_t column = 1;
};

// At most 200 characters of a file's text that a reason quotes, with "..." where it was cut, so
// that a long value or key cannot fill the screen.
std::string cut_for_reason(std::string_view text);

// The position of a byte offset of `text`.
SettingsPosition position_of(std::string_view text, std::size_t offset);

// The text of a settings failure with a position, as the TOML reader draws it:
//   TOML parse error at line {}, column {}
//      |
//   {n} | the offending line
//      |       ^^^^ (under the span from `begin` to `end`, at least one caret)
//   {reason}
// Whatever of the line lies inside a secret span shows as "***", one for each run, with the
// carets moved to match. A line longer than 200 characters (after that) is shown as a window of
// 200 characters around the carets, with "..." where it was cut. When `reason_quotes_text`, the
// reason may quote the file's own characters ('x'); those quotes are emptied to '***' whenever
// the line holds a secret span, and such a reason is cut as cut_for_reason does.
std::string draw_settings_failure(std::string_view text, const std::vector<TextSpan>& secrets,
                                  SettingsPosition begin, SettingsPosition end,
                                  std::string_view reason, bool reason_quotes_text);

}  // namespace tidedesk
