#pragma once

#include <cstddef>
#include <optional>
#include <string_view>
#include <vector>

namespace tidedesk {

// A byte range [begin, end) of a settings text.
struct TextSpan {
  std::size_t begin = 0;
  std::size_t end = 0;

  bool operator==(const TextSpan&) const = default;
};

// What a light scan of a settings text's TOML structure finds before (and without) the TOML
// reader: where the login may stand, so that no error drawing shows it, and where the nesting
// first goes too deep for the reader to be given the text safely.
struct SettingsScan {
  // Values that may be part of the login, in text order: the value of every key whose last part
  // is "username" or "password" (bare, quoted or escaped, in any table, inline ones included),
  // and every value from the fifth on of an array given for a key "broker" (the array form of
  // the broker record). A string, array or inline table counts whole, across lines; an
  // unterminated one runs to its line's end (single-line strings) or to the end of the text.
  std::vector<TextSpan> secret_spans;
  // The byte offset of the first header part, key part or bracket that is more than `max_depth`
  // levels deep, counting each part of the current table header, each part of a dotted key and
  // each enclosing array or inline table.
  std::optional<std::size_t> too_deep_at;
};

// Scans any text: it never fails, runs in time linear in the text, uses no recursion, and stops
// counting depth at the first place that is too deep. Malformed parts are skipped up to their
// line's end, keeping whatever login they may hold inside a secret span.
SettingsScan scan_settings(std::string_view text, std::size_t max_depth);

}  // namespace tidedesk
