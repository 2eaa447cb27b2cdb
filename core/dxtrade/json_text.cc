#include "core/dxtrade/json_text.h"

#include "core/json/json_writer.h"

namespace tidedesk::dxtrade {

std::string value_to_text(const nlohmann::json& value) {
  if (value.is_null())
    return {};
  if (value.is_string())
    return value.get_ref<const std::string&>();
  return compact_json(value);
}

}  // namespace tidedesk::dxtrade
