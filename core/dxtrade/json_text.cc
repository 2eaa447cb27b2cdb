/*
 * Wraps optional_string_or_number and turns its empty result for null into the empty text.
 */
#include "core/dxtrade/json_text.h"

#include "core/trading/record_json.h"

namespace tidedesk::dxtrade {

std::string value_to_text(const nlohmann::json& value) {
  return optional_string_or_number(value).value_or(std::string());
}

}  // namespace tidedesk::dxtrade
