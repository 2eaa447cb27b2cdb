#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace tidedesk {

// One step of reading UTF-8: the sequence that starts a text.
struct Utf8Sequence {
  // The bytes it takes: the whole sequence when valid; otherwise the longest start of a valid
  // sequence found there (at least one byte), so that a cut sequence counts as one fault.
  std::size_t length = 0;
  bool valid = false;
  std::uint32_t code_point = 0;  // when valid
};

// Reads the sequence at the start of `rest` (not empty). Overlong forms, surrogates and values
// beyond U+10FFFF are not valid.
Utf8Sequence utf8_sequence_at(std::string_view rest);

// True when the bytes form valid UTF-8.
bool is_valid_utf8(std::string_view text);

// The number of characters of a UTF-8 text: its bytes that are no continuation byte (0x80 to
// 0xBF), so that each invalid byte of another kind counts as one.
std::size_t char_count(std::string_view text);

// The first `max_chars` characters (Unicode scalar values, not bytes) of a UTF-8 text.
std::string_view cut_chars(std::string_view text, std::size_t max_chars);

// The bytes as UTF-8, each maximal invalid subsequence replaced by one U+FFFD.
std::string utf8_lossy(std::string_view bytes);

// A text from outside (a broker, a server, the settings file) as it may be shown on a terminal
// within one line: every control character (U+0000 to U+001F and U+007F to U+009F: ESC, line
// ends and tabs too) and every byte that is not part of valid UTF-8 becomes U+FFFD, one for each,
// so that the text can neither move the cursor, clear the screen nor retitle the terminal, and a
// shown column is one character wide for each replacement.
std::string display_text(std::string_view text);

// The same for a message that may span lines: line ends ("\n") and tabs stay, every other
// control character is replaced.
std::string display_lines(std::string_view text);

}  // namespace tidedesk
