/*
 * One scanner serves both public functions. It decodes the text one UTF-8 sequence at a time,
 * copies valid non-control sequences, and writes U+FFFD for each control character, keeping "\n"
 * only in line mode.
 */
#include "core/display_text.h"

#include <cstdint>

#include "core/debug.h"

namespace tidedesk {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

bool is_control(std::uint32_t cp) { return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F); }

std::string replace_controls(std::string_view text, bool keep_line_ends) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    std::uint32_t cp = 0;
    const std::size_t len = utf8_sequence_at(text, cp);
    if (len == 0 || (is_control(cp) && !(keep_line_ends && cp == '\n'))) {
      out += kReplacement;
      // Invalid input advances one byte at a time, so a cut sequence "\xE2\x82" gives two
      // replacements.
      text.remove_prefix(len == 0 ? 1 : len);
    } else {
      out += text.substr(0, len);
      text.remove_prefix(len);
    }
  }
  return out;
}

}  // namespace

std::string display_text(std::string_view text) { return replace_controls(text, false); }

std::string display_lines(std::string_view text) { return replace_controls(text, true); }

}  // namespace tidedesk
