#include "core/settings/settings_drawing.h"

#include <algorithm>

#include <fmt/format.h>

#include "core/base/utf8.h"

namespace tidedesk {
namespace {

constexpr std::size_t kWindowChars = 200;
constexpr std::size_t kContextBeforeCarets = 60;
constexpr std::size_t kReasonQuoteChars = 200;

bool is_lead_byte(char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }

// The byte range of line `number` (from 1) without its line end; empty past the end.
TextSpan line_range(std::string_view text, std::size_t number) {
  std::size_t start = 0;
  for (std::size_t i = 1; i < number; ++i) {
    const auto nl = text.find('\n', start);
    if (nl == std::string_view::npos)
      return {text.size(), text.size()};
    start = nl + 1;
  }
  std::size_t end = text.find('\n', start);
  if (end == std::string_view::npos)
    end = text.size();
  if (end > start && text[end - 1] == '\r')
    --end;
  return {start, end};
}

// The secret spans that touch the line, clipped to it, sorted and merged.
std::vector<TextSpan> secrets_in(TextSpan line, const std::vector<TextSpan>& secrets) {
  std::vector<TextSpan> in;
  for (const TextSpan& s : secrets) {
    const std::size_t b = std::max(s.begin, line.begin);
    const std::size_t e = std::min(s.end, line.end);
    if (b < e)
      in.push_back({b, e});
  }
  std::sort(in.begin(), in.end(),
            [](const TextSpan& x, const TextSpan& y) { return x.begin < y.begin; });
  std::vector<TextSpan> merged;
  for (const TextSpan& s : in) {
    if (!merged.empty() && s.begin <= merged.back().end)
      merged.back().end = std::max(merged.back().end, s.end);
    else
      merged.push_back(s);
  }
  return merged;
}

// Walks the line as it is shown: every run of secret characters as one "***". Calls
// visit(original index, shown index, shown width, piece) for each original character: a plain
// character is shown as itself (width 1); each character of a secret run is shown as the run's
// "***" (width 3, at the run's start), whose piece only the run's first character carries.
// Returns the number of characters shown. Linear in the line, whatever its length.
template <class Visit>
std::size_t walk_shown_line(std::string_view text, TextSpan line,
                            const std::vector<TextSpan>& secrets, Visit&& visit) {
  std::size_t shown = 0;
  std::size_t original = 0;
  std::size_t next_secret = 0;
  std::size_t run_start = 0;
  bool in_run = false;
  for (std::size_t k = line.begin; k < line.end; ++original) {
    std::size_t next = k + 1;
    while (next < line.end && !is_lead_byte(text[next]))
      ++next;
    while (next_secret < secrets.size() && secrets[next_secret].end <= k)
      ++next_secret;
    const bool secret = next_secret < secrets.size() && secrets[next_secret].begin <= k;
    if (secret) {
      if (!in_run) {
        run_start = shown;
        shown += 3;
        visit(original, run_start, 3, std::string_view("***"));
      } else {
        visit(original, run_start, 3, std::string_view());
      }
    } else {
      visit(original, shown, 1, text.substr(k, next - k));
      ++shown;
    }
    in_run = secret;
    k = next;
  }
  return shown;
}

// Empties every '...' quote of the reason to '***', except the reader's own expectations
// ("expected '='"), which never quote the file.
std::string mask_quotes(std::string_view reason) {
  constexpr std::string_view kExpected = "expected ";
  std::string out;
  for (std::size_t k = 0; k < reason.size(); ++k) {
    out += reason[k];
    if (reason[k] != '\'')
      continue;
    const auto close = reason.find('\'', k + 1);
    if (close == std::string_view::npos)
      continue;
    const bool expectation =
        k >= kExpected.size() && reason.substr(k - kExpected.size(), kExpected.size()) == kExpected;
    out += expectation ? reason.substr(k + 1, close - k) : "***'";
    k = close;
  }
  return out;
}

}  // namespace

std::string cut_for_reason(std::string_view text) {
  const std::string_view cut = cut_chars(text, kReasonQuoteChars);
  return cut.size() < text.size() ? std::string(cut) + "..." : std::string(text);
}

SettingsPosition position_of(std::string_view text, std::size_t offset) {
  offset = std::min(offset, text.size());
  SettingsPosition at;
  std::size_t line_start = 0;
  for (std::size_t k = 0; k < offset; ++k) {
    if (text[k] == '\n') {
      ++at.line;
      line_start = k + 1;
    }
  }
  for (std::size_t k = line_start; k < offset; ++k)
    at.column += is_lead_byte(text[k]);
  return at;
}

std::string draw_settings_failure(std::string_view text, const std::vector<TextSpan>& secrets,
                                  SettingsPosition begin, SettingsPosition end,
                                  std::string_view reason, bool reason_quotes_text) {
  const std::size_t line_number = std::max<std::size_t>(begin.line, 1);
  const std::size_t column = std::max<std::size_t>(begin.column, 1);
  const TextSpan line = line_range(text, line_number);
  const std::vector<TextSpan> hidden = secrets_in(line, secrets);
  std::size_t original_chars = 0;
  for (std::size_t k = line.begin; k < line.end; ++k)
    original_chars += is_lead_byte(text[k]);

  // The span in original characters: [b, e), at least one character, at most one past the end.
  std::size_t highlight = 1;
  if (end.line == begin.line && end.column > begin.column) {
    highlight = end.column - begin.column;
  } else if (end.line > begin.line && original_chars >= column) {
    highlight = original_chars - column + 1;
  }
  const std::size_t b = column - 1;
  const std::size_t room = original_chars + 1 > b ? original_chars + 1 - b : 1;
  const std::size_t e = b + std::max<std::size_t>(1, std::min(highlight, room));

  // The same span in the shown line: [caret, caret_end).
  std::size_t caret = 0;
  std::size_t caret_end = 0;
  const std::size_t shown_chars = walk_shown_line(
      text, line, hidden, [&](std::size_t k, std::size_t at, std::size_t width, std::string_view) {
        if (k == b)
          caret = at;
        if (k == e - 1)
          caret_end = at + width;
      });
  if (b >= original_chars)
    caret = shown_chars + (b - original_chars);
  if (e - 1 >= original_chars)
    caret_end = shown_chars + (e - original_chars);
  std::size_t carets = std::max<std::size_t>(1, caret_end - std::min(caret, caret_end));

  // At most a window of the shown line, around the carets.
  std::size_t from = 0;
  std::size_t to = shown_chars;
  if (shown_chars > kWindowChars) {
    from = caret > kContextBeforeCarets ? caret - kContextBeforeCarets : 0;
    from = std::min(from, shown_chars - kWindowChars);
    to = from + kWindowChars;
    carets = std::max<std::size_t>(1, std::min(carets, to + 1 - std::min(caret, to)));
  }
  std::string content = from > 0 ? "..." : "";
  walk_shown_line(text, line, hidden,
                  [&](std::size_t, std::size_t at, std::size_t width, std::string_view piece) {
                    // A "***" at the window's edge shows only its part inside.
                    for (std::size_t i = 0; i < piece.size() && width == 3; ++i) {
                      if (at + i >= from && at + i < to)
                        content += '*';
                    }
                    if (width == 1 && at >= from && at < to)
                      content += piece;
                  });
  if (to < shown_chars)
    content += "...";
  const std::size_t caret_column = caret - from + (from > 0 ? 3 : 0);  // from 0

  // Masked before it is cut, so that a cut can never leave half a quote unmasked.
  std::string shown_reason(reason);
  if (reason_quotes_text)
    shown_reason = cut_for_reason(hidden.empty() ? reason : mask_quotes(reason));
  const std::string gutter(fmt::format("{}", line_number).size() + 1, ' ');
  return fmt::format("TOML parse error at line {}, column {}\n{}|\n{} | {}\n{}| {}{}\n{}\n",
                     line_number, column, gutter, line_number, content, gutter,
                     std::string(caret_column, ' '), std::string(carets, '^'), shown_reason);
}

}  // namespace tidedesk
