/*
 * Builds a RawJson from a generic value, noting its first key, or from text with a given first
 * key; value() returns the stored value or parses the text on every call.
 */
#include "core/json/raw_json.h"

#include <utility>

namespace tidedesk {

RawJson::RawJson(nlohmann::json value) {
  // nlohmann::json keeps object members sorted by key, so begin() is the byte-wise smallest key.
  if (value.is_object() && !value.empty())
    first_key_ = value.begin().key();
  value_ = std::move(value);
}

RawJson RawJson::from_text(std::string text, std::optional<std::string> first_key) {
  RawJson raw;
  raw.text_ = std::move(text);
  raw.first_key_ = std::move(first_key);
  return raw;
}

nlohmann::json RawJson::value() const {
  if (value_)
    return *value_;
  return nlohmann::json::parse(text_);
}

}  // namespace tidedesk
