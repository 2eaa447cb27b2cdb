#pragma once

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace tidedesk {

// A JSON value kept unread: either the generic value itself or its compact JSON text, which is
// read only when the value is asked for. Both forms stand for the same value and compare as it.
// The first key of a non-empty object, in byte-wise order, is kept beside either form.
class RawJson {
 public:
  RawJson(nlohmann::json value);  // Implicit: a generic value is a raw value.

  // From compact JSON text that holds one valid value, and the first key in byte-wise order
  // when that value is a non-empty object.
  static RawJson from_text(std::string text, std::optional<std::string> first_key);

  // The generic value: the last of repeated keys, members in byte-wise key order.
  nlohmann::json value() const;

  const std::optional<std::string>& first_key() const { return first_key_; }

  bool operator==(const RawJson& other) const { return value() == other.value(); }
  friend bool operator==(const RawJson& raw, const nlohmann::json& value) {
    return raw.value() == value;
  }

 private:
  RawJson() = default;

  std::optional<nlohmann::json> value_;
  std::string text_;
  std::optional<std::string> first_key_;
};

}  // namespace tidedesk
