/*
 * Builds the error for an answer that stayed cut: the last error's kind and text, plus the try
 * count once there were several.
 */
#include "core/ibkr/whole_answer.h"

#include <fmt/format.h>

namespace tidedesk::ibkr {

tws::TwsError cut_answer_error(std::string_view name, int tries, const tws::TwsError& last) {
  std::string text = fmt::format("TWS did not complete the {} answer: {}", name, last.text);
  if (tries > 1)
    text += fmt::format(" ({} tries)", tries);
  return {last.kind, std::move(text)};
}

}  // namespace tidedesk::ibkr
