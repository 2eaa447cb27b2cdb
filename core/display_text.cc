#include "core/display_text.h"

#include <cstdint>

namespace tidedesk {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

// The length of the valid UTF-8 sequence at the start of `rest` and its code point; 0 when the
// bytes there are not valid UTF-8.
std::size_t sequence_at(std::string_view rest, std::uint32_t& cp) {
  const auto c = static_cast<unsigned char>(rest[0]);
  std::size_t len = 0;
  if (c < 0x80) {
    cp = c;
    return 1;
  }
  if ((c & 0xE0) == 0xC0) {
    len = 2;
    cp = c & 0x1F;
  } else if ((c & 0xF0) == 0xE0) {
    len = 3;
    cp = c & 0x0F;
  } else if ((c & 0xF8) == 0xF0) {
    len = 4;
    cp = c & 0x07;
  } else {
    return 0;
  }
  if (len > rest.size())
    return 0;
  for (std::size_t k = 1; k < len; ++k) {
    const auto cc = static_cast<unsigned char>(rest[k]);
    if ((cc & 0xC0) != 0x80)
      return 0;
    cp = (cp << 6) | (cc & 0x3F);
  }
  if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) ||
      cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    return 0;
  }
  return len;
}

bool is_control(std::uint32_t cp) { return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F); }

std::string replace_controls(std::string_view text, bool keep_line_ends) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    std::uint32_t cp = 0;
    const std::size_t len = sequence_at(text, cp);
    if (len == 0 || (is_control(cp) && !(keep_line_ends && cp == '\n'))) {
      out += kReplacement;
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
