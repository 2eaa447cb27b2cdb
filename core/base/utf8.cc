#include "core/base/utf8.h"

namespace tidedesk {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

bool is_control(std::uint32_t cp) { return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F); }

enum class Shown { AnyCharacter, NoControls, NoControlsButLines };

bool shown_as_is(std::uint32_t cp, Shown rule) {
  switch (rule) {
    case Shown::AnyCharacter:
      return true;
    case Shown::NoControls:
      return !is_control(cp);
    case Shown::NoControlsButLines:
      return !is_control(cp) || cp == '\n' || cp == '\t';
  }
  return false;
}

// Copies the text with U+FFFD in place of every character that `rule` does not show and of every
// invalid sequence: one for each of its bytes when `per_byte`, else one for the sequence.
std::string replace_in(std::string_view text, Shown rule, bool per_byte) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    // Bodies are mostly ASCII: copy a run of shown ASCII bytes at once.
    std::size_t run = 0;
    while (run < text.size() && static_cast<unsigned char>(text[run]) < 0x80 &&
           shown_as_is(static_cast<unsigned char>(text[run]), rule)) {
      ++run;
    }
    out += text.substr(0, run);
    text.remove_prefix(run);
    if (text.empty())
      break;
    const Utf8Sequence seq = utf8_sequence_at(text);
    if (seq.valid && shown_as_is(seq.code_point, rule)) {
      out += text.substr(0, seq.length);
    } else {
      for (std::size_t i = 0; i < (!seq.valid && per_byte ? seq.length : 1); ++i)
        out += kReplacement;
    }
    text.remove_prefix(seq.length);
  }
  return out;
}

}  // namespace

Utf8Sequence utf8_sequence_at(std::string_view rest) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(rest[k]); };
  const unsigned char c = byte(0);
  if (c < 0x80)
    return {1, true, c};
  // The range of the second byte excludes overlong forms, surrogates and values past U+10FFFF.
  std::size_t need = 0;
  std::uint32_t cp = 0;
  unsigned char lo = 0x80;
  unsigned char hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    need = 1;
    cp = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    need = 2;
    cp = c & 0x0F;
    lo = c == 0xE0 ? 0xA0 : lo;
    hi = c == 0xED ? 0x9F : hi;
  } else if (c >= 0xF0 && c <= 0xF4) {
    need = 3;
    cp = c & 0x07;
    lo = c == 0xF0 ? 0x90 : lo;
    hi = c == 0xF4 ? 0x8F : hi;
  } else {
    return {1, false, 0};
  }
  std::size_t taken = 1;
  for (; taken <= need && taken < rest.size(); ++taken) {
    const unsigned char b = byte(taken);
    const bool fits = taken == 1 ? (b >= lo && b <= hi) : (b & 0xC0) == 0x80;
    if (!fits)
      return {taken, false, 0};
    cp = (cp << 6) | (b & 0x3F);
  }
  if (taken <= need)
    return {taken, false, 0};
  return {taken, true, cp};
}

bool is_valid_utf8(std::string_view text) {
  while (!text.empty()) {
    const Utf8Sequence seq = utf8_sequence_at(text);
    if (!seq.valid)
      return false;
    text.remove_prefix(seq.length);
  }
  return true;
}

std::size_t char_count(std::string_view text) {
  std::size_t count = 0;
  for (char c : text) {
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80)
      ++count;
  }
  return count;
}

std::string_view cut_chars(std::string_view text, std::size_t max_chars) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // A character starts at every byte that is not a continuation byte.
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
      if (count == max_chars)
        return text.substr(0, i);
      ++count;
    }
  }
  return text;
}

std::string utf8_lossy(std::string_view bytes) {
  return replace_in(bytes, Shown::AnyCharacter, false);
}

std::string display_text(std::string_view text) {
  return replace_in(text, Shown::NoControls, true);
}

std::string display_lines(std::string_view text) {
  return replace_in(text, Shown::NoControlsButLines, true);
}

}  // namespace tidedesk
