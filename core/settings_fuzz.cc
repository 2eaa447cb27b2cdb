// Reads arbitrary text as settings. Every failure must be a drawn parse error, and whatever
// reads must write out as text that reads back to the same text again.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/debug.h"
#include "core/settings.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tidedesk;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (!is_valid_utf8(text))
    return 0;  // refused before parsing

  auto parsed = parse_config(text);
  if (!parsed.ok()) {
    const auto* error = parsed.error().get_if<CoreError::Config>();
    if (error == nullptr || error->text.rfind("TOML parse error at line ", 0) != 0 ||
        error->text.back() != '\n') {
      std::abort();
    }
    return 0;
  }
  auto written = write_config(parsed.value());
  if (!written.ok())
    std::abort();  // every value read from TOML has a TOML form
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
