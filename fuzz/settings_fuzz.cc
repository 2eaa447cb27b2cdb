// Reads arbitrary text as settings. Every failure must be a drawn parse error whose drawn line
// stays short, whatever reads must write out as text that reads back to the same text again, and
// the scan that hides the login in drawings must cover every login value the TOML reader finds.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include <toml++/toml.h>

#include "core/base/utf8.h"
#include "core/settings/settings.h"
#include "core/settings/settings_scan.h"

namespace {

using namespace tidedesk;

// The byte offset of a reader position (line and column from 1, the column in characters).
std::size_t offset_of(std::string_view text, const toml::source_position& at) {
  std::size_t offset = 0;
  for (std::size_t line = 1; line < at.line && offset < text.size(); ++offset) {
    if (text[offset] == '\n')
      ++line;
  }
  for (std::size_t column = 1; column < at.column && offset < text.size(); ++column) {
    ++offset;
    while (offset < text.size() && (static_cast<unsigned char>(text[offset]) & 0xC0) == 0x80)
      ++offset;
  }
  return offset;
}

// Every byte of the node's source lies in a secret span.
void expect_hidden(std::string_view text, const toml::node* node,
                   const std::vector<TextSpan>& spans) {
  if (node == nullptr)
    return;
  const std::size_t begin = offset_of(text, node->source().begin);
  const std::size_t end = offset_of(text, node->source().end);
  for (std::size_t k = begin; k < end; ++k) {
    bool hidden = false;
    for (const TextSpan& s : spans)
      hidden = hidden || (s.begin <= k && k < s.end);
    if (!hidden)
      std::abort();
  }
}

void check_login_is_covered(std::string_view text) {
  toml::table root;
  try {
    root = toml::parse(text);
  } catch (const toml::parse_error&) {
    return;
  }
  const SettingsScan scan = scan_settings(text, 128);
  const toml::node* broker = root.get("broker");
  if (broker == nullptr)
    return;
  if (const toml::table* table = broker->as_table()) {
    expect_hidden(text, table->get("username"), scan.secret_spans);
    expect_hidden(text, table->get("password"), scan.secret_spans);
  } else if (const toml::array* array = broker->as_array()) {
    expect_hidden(text, array->get(4), scan.secret_spans);
    expect_hidden(text, array->get(5), scan.secret_spans);
  }
}

// The third line of a drawing ("{n} | {line}") holds at most a window of 200 characters and
// two cut marks.
bool drawn_line_is_short(const std::string& error) {
  std::size_t start = 0;
  for (int line = 0; line < 2; ++line)
    start = error.find('\n', start) + 1;
  const std::size_t bar = error.find(" | ", start);
  const std::size_t end = error.find('\n', start);
  std::size_t chars = 0;
  for (std::size_t k = bar + 3; k < end; ++k)
    chars += (static_cast<unsigned char>(error[k]) & 0xC0) != 0x80;
  return chars <= 206;
}

// toml++ 3.3 (the packaged version) asks whether a character is non-ASCII whitespace through a
// table whose switch reaches its "unreachable" default for some characters (U+00A1 to U+0499,
// U+2C8E to U+3087, U+FB06 to U+FEFE), which UBSan reports inside the library. This mirrors that
// table; such inputs are left out until the reader is fixed upstream.
bool reader_mishandles(char32_t c) {
  if (c < 0xA0 || c > 0xFEFF || c == 0xA0 || c == 0x3000 || c == 0xFEFF)
    return false;
  const auto child = (static_cast<std::uint64_t>(c) - 0xA0) / 0x3FA;
  if ((std::uint64_t{1} << child) & 0x7FFFFFFFFFFFF75Eull)
    return false;
  return child != 5 && child != 7;
}

// `text` is valid UTF-8.
bool holds_characters_the_reader_mishandles(std::string_view text) {
  for (std::size_t k = 0; k < text.size(); ++k) {
    const auto lead = static_cast<unsigned char>(text[k]);
    char32_t c = 0;
    if ((lead & 0xE0) == 0xC0 && k + 1 < text.size()) {
      c = ((lead & 0x1Fu) << 6) | (static_cast<unsigned char>(text[k + 1]) & 0x3Fu);
    } else if ((lead & 0xF0) == 0xE0 && k + 2 < text.size()) {
      c = ((lead & 0x0Fu) << 12) | ((static_cast<unsigned char>(text[k + 1]) & 0x3Fu) << 6) |
          (static_cast<unsigned char>(text[k + 2]) & 0x3Fu);
    }
    if (reader_mishandles(c))
      return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (!is_valid_utf8(text))
    return 0;  // refused before parsing
  if (holds_characters_the_reader_mishandles(text))
    return 0;

  auto parsed = parse_config(text);
  if (!parsed.ok()) {
    const auto* error = parsed.error().get_if<CoreError::Config>();
    if (error == nullptr || error->text.rfind("TOML parse error at line ", 0) != 0 ||
        error->text.back() != '\n' || !drawn_line_is_short(error->text)) {
      std::abort();
    }
    if (!scan_settings(text, 128).too_deep_at)
      check_login_is_covered(text);
    return 0;
  }
  check_login_is_covered(text);
  auto written = write_config(parsed.value());
  if (!written.ok())
    std::abort();  // every value read from TOML has a TOML form
  if (!check_reads_back(parsed.value(), written.value()).ok())
    std::abort();
  auto reread = parse_config(written.value());
  if (!reread.ok())
    std::abort();
  auto rewritten = write_config(reread.value());
  if (!rewritten.ok() || rewritten.value() != written.value())
    std::abort();
  if (reread.value().broker.username || reread.value().broker.password)
    std::abort();
  return 0;
}
