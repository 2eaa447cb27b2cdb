#include "core/dxtrade/json_text.h"

namespace tidedesk::dxtrade {

std::string value_to_text(const nlohmann::json& value) {
  if (value.is_null())
    return {};
  if (value.is_string())
    return value.get_ref<const std::string&>();
  return compact_json(value);
}

std::string compact_json(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace tidedesk::dxtrade
