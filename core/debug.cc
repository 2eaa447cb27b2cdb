#include "core/debug.h"

#include <cstdlib>
#include <string>

#include "core/display_text.h"
#include "core/output.h"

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

std::string_view cut_chars(std::string_view text, std::size_t max_chars) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // A character starts at every byte that is not a continuation byte.
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
      if (count == max_chars) return text.substr(0, i);
      ++count;
    }
  }
  return text;
}

bool is_valid_utf8(std::string_view text) {
  while (!text.empty()) {
    std::uint32_t cp = 0;
    const std::size_t len = utf8_sequence_at(text, cp);
    if (len == 0)
      return false;
    text.remove_prefix(len);
  }
  return true;
}

std::size_t utf8_sequence_at(std::string_view rest, std::uint32_t& cp) {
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
  // Overlong forms, surrogates and values beyond U+10FFFF are not UTF-8.
  if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) ||
      cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    return 0;
  }
  return len;
}

}  // namespace tidedesk
