/*
 * Draws a TOML parse error as a header with line and column, the failing line with secret spans
 * replaced by "***", a row of carets under the failing span, and the reason. line_range picks out
 * the line's bytes, and mask_line builds the masked text with maps from each original character to
 * its shown characters. draw_settings_failure turns the error span into shown positions, cuts
 * lines longer than the window with "..." at either end, and masks quotes in the reason when the
 * line had secrets. position_of turns a byte offset into a line and a column counted in UTF-8
 * characters.
 */
#include "core/settings_drawing.h"

#include <algorithm>

#include <fmt/format.h>

namespace tidedesk {
namespace {

// The most characters of the shown line that are drawn; longer lines are cut to this window.
constexpr std::size_t kWindowChars = 200;
// How many characters before the first caret the window keeps when it cuts a long line.
constexpr std::size_t kContextBeforeCarets = 60;

// True for every byte that is not a UTF-8 continuation byte (10xxxxxx), so counting these bytes
// counts characters.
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

// The line with secrets masked, with where each original character starts and ends in it.
struct MaskedLine {
  std::string text;
  std::vector<std::size_t> char_bytes;  // byte offset of each character of `text`, and the end
  std::vector<std::size_t> start_of;    // per original character: its first character in `text`
  std::vector<std::size_t> end_of;      // per original character: one past its last in `text`
  bool masked = false;
};

MaskedLine mask_line(std::string_view text, TextSpan line, const std::vector<TextSpan>& secrets) {
  std::vector<bool> secret(line.end - line.begin, false);
  for (const TextSpan& s : secrets) {
    // Each secret is clipped to the line; a span that misses the line gives b >= e and marks
    // nothing.
    const std::size_t b = std::max(s.begin, line.begin);
    const std::size_t e = std::min(s.end, line.end);
    for (std::size_t k = b; k < e; ++k)
      secret[k - line.begin] = true;
  }
  MaskedLine out;
  // Appends a piece and records the byte offset of each character it starts, so char_bytes indexes
  // the shown text by character.
  const auto emit = [&](std::string_view piece) {
    for (std::size_t k = 0; k < piece.size(); ++k) {
      if (is_lead_byte(piece[k]))
        out.char_bytes.push_back(out.text.size() + k);
    }
    out.text += piece;
  };
  bool in_run = false;
  std::size_t run_start = 0;
  // Steps one whole UTF-8 character at a time: `next` skips the continuation bytes, and the first
  // byte decides whether the character is secret.
  for (std::size_t k = line.begin; k < line.end;) {
    std::size_t next = k + 1;
    while (next < line.end && !is_lead_byte(text[next]))
      ++next;
    if (secret[k - line.begin]) {
      // A run of adjacent secret characters collapses to one "***", and every character of the run
      // maps to those same three shown characters. For "pw=ab" with "ab" secret: shown "pw=***",
      // start_of [0,1,2,3,3], end_of [1,2,3,6,6].
      if (!in_run) {
        run_start = out.char_bytes.size();
        emit("***");
        out.masked = in_run = true;
      }
      out.start_of.push_back(run_start);
      out.end_of.push_back(run_start + 3);
    } else {
      // A plain character ends the run, so a later secret starts a new "***".
      in_run = false;
      out.start_of.push_back(out.char_bytes.size());
      emit(text.substr(k, next - k));
      out.end_of.push_back(out.char_bytes.size());
    }
    k = next;
  }
  // End sentinel, so char_bytes[n] is the byte length for n shown characters.
  out.char_bytes.push_back(out.text.size());
  return out;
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
    // A quote with no closing quote is kept as it stands.
    if (close == std::string_view::npos)
      continue;
    const bool expectation =
        k >= kExpected.size() && reason.substr(k - kExpected.size(), kExpected.size()) == kExpected;
    // The kept expectation includes its closing quote. Example: "invalid key 'pw'" becomes
    // "invalid key '***'".
    out += expectation ? reason.substr(k + 1, close - k) : "***'";
    k = close;
  }
  return out;
}

}  // namespace

TextPosition position_of(std::string_view text, std::size_t offset) {
  // Offsets past the end are treated as the end of the text.
  offset = std::min(offset, text.size());
  TextPosition at;
  std::size_t line_start = 0;
  for (std::size_t k = 0; k < offset; ++k) {
    if (text[k] == '\n') {
      ++at.line;
      line_start = k + 1;
    }
  }
  // The column counts characters (lead bytes) from the line start up to the offset, not bytes.
  for (std::size_t k = line_start; k < offset; ++k)
    at.column += is_lead_byte(text[k]);
  return at;
}

std::string draw_settings_failure(std::string_view text, const std::vector<TextSpan>& secrets,
                                  TextPosition begin, TextPosition end, std::string_view reason,
                                  bool reason_quotes_text) {
  // Line and column count from 1; zero is raised to 1.
  const std::size_t line_number = std::max<std::size_t>(begin.line, 1);
  const std::size_t column = std::max<std::size_t>(begin.column, 1);
  const MaskedLine line = mask_line(text, line_range(text, line_number), secrets);
  const std::size_t original_chars = line.start_of.size();
  const std::size_t shown_chars = line.char_bytes.size() - 1;

  // The span in original characters: [b, e), at least one character, at most one past the end.
  std::size_t highlight = 1;
  // A span on one line covers its columns. One running onto later lines covers the rest of this
  // line. Anything else gets a single character.
  if (end.line == begin.line && end.column > begin.column) {
    highlight = end.column - begin.column;
  } else if (end.line > begin.line && original_chars >= column) {
    highlight = original_chars - column + 1;
  }
  const std::size_t b = column - 1;
  // The span may reach one past the line end. Example: 10 characters, column 9, end column 20
  // gives highlight 11, b 8, room 3, e 11.
  const std::size_t room = original_chars + 1 > b ? original_chars + 1 - b : 1;
  const std::size_t e = b + std::max<std::size_t>(1, std::min(highlight, room));

  // The same span in the shown line.
  const auto shown_start = [&](std::size_t k) {
    // Positions past the line end continue one for one past the shown text.
    return k < original_chars ? line.start_of[k] : shown_chars + (k - original_chars);
  };
  const auto shown_end = [&](std::size_t k) {  // one past original character k - 1
    return k == 0                   ? 0
           : k - 1 < original_chars ? line.end_of[k - 1]
                                    : shown_chars + (k - original_chars);
  };
  const std::size_t caret = shown_start(b);
  // At least one caret; a span inside a masked run covers its whole "***".
  std::size_t carets = std::max<std::size_t>(1, shown_end(e) - std::min(caret, shown_end(e)));

  std::string content = line.text;
  std::size_t caret_column = caret;  // from 0, in the drawn content
  if (shown_chars > kWindowChars) {
    // Starts the window 60 characters before the caret, but no later than where it would run past
    // the line end.
    std::size_t from = caret > kContextBeforeCarets ? caret - kContextBeforeCarets : 0;
    from = std::min(from, shown_chars - kWindowChars);
    const std::size_t to = from + kWindowChars;
    // Cuts through char_bytes so that both ends fall on character boundaries.
    content = (from > 0 ? "..." : "") +
              line.text.substr(line.char_bytes[from], line.char_bytes[to] - line.char_bytes[from]) +
              (to < shown_chars ? "..." : "");
    // The caret moves left by the cut characters and right by a leading "...".
    caret_column = caret - from + (from > 0 ? 3 : 0);
    carets = std::max<std::size_t>(1, std::min(carets, to + 1 - std::min(caret, to)));
  }

  // Quotes in the reason are masked only when the reason quotes the file and this line had
  // secrets, so a secret is not shown through the reason.
  const bool quoting_risk = reason_quotes_text && line.masked;
  // The line number's width plus one, so the bare "|" rows line up with "12 | ...".
  const std::string gutter(fmt::format("{}", line_number).size() + 1, ' ');
  return fmt::format("TOML parse error at line {}, column {}\n{}|\n{} | {}\n{}| {}{}\n{}\n",
                     line_number, column, gutter, line_number, content, gutter,
                     std::string(caret_column, ' '), std::string(carets, '^'),
                     quoting_risk ? mask_quotes(reason) : std::string(reason));
}

}  // namespace tidedesk
