#pragma once

#include <string>
#include <string_view>

namespace tidedesk {

// A text from outside (a broker, a server) as it may be shown on a terminal: every control
// character (U+0000 to U+001F and U+007F to U+009F: ESC, line ends and tabs too) and every byte
// that is not part of valid UTF-8 becomes U+FFFD, one for each, so that the text can neither
// move the cursor, clear the screen nor retitle the terminal, and a shown column is one
// character wide for each replacement.
std::string display_text(std::string_view text);

// The same for a message that may span lines: line ends ("\n") stay, every other control
// character is replaced.
std::string display_lines(std::string_view text);

}  // namespace tidedesk
