#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/base/result.h"
#include "core/json/record_fields.h"
#include "core/trading/records.h"

namespace tidedesk {

// Reading the JSON-shaped trading records. The field tables live in record_json.cc; the rules
// (kinds, object and array forms, error texts) are those of core/json/record_fields.h:
//   Order and OrderLeg read their numbers leniently (a number of another JSON type stays absent)
//   and their ids (orderId, orderChainId) from any JSON type; Position, Instrument and
//   AccountMetrics refuse a number of another type. Every failure is CoreError::Json whose
//   message is the reader's text.

template <>
const RecordSchema& record_schema<Order>();
template <>
const RecordSchema& record_schema<OrderLeg>();
template <>
const RecordSchema& record_schema<Position>();
template <>
const RecordSchema& record_schema<PositionKey>();
template <>
const RecordSchema& record_schema<Instrument>();
template <>
const RecordSchema& record_schema<AccountMetrics>();

// One record from an object or array; any other value, null included, fails.
inline Result<Order> read_order(const nlohmann::json& v) { return read_record<Order>(v); }
inline Result<Position> read_position(const nlohmann::json& v) { return read_record<Position>(v); }
inline Result<Instrument> read_instrument(const nlohmann::json& v) {
  return read_record<Instrument>(v);
}

// The `legs` of an order: null gives absent; otherwise an array of legs.
Result<std::optional<std::vector<OrderLeg>>> read_order_legs(const nlohmann::json& value);

// Null gives absent; otherwise the object or array form.
Result<std::optional<AccountMetrics>> read_account_metrics(const nlohmann::json& value);

// Null gives absent; otherwise the object or array form.
Result<std::optional<PositionKey>> read_position_key(const nlohmann::json& value);

// One Instrument straight from response text: known keys given twice fail with
// "duplicate field `{}`", and every error carries the line and column where it was met.
Result<Instrument> read_instrument_text(std::string_view text);

// Any JSON id as text: null gives absent, a string itself, a number as the JSON writer writes it
// (12345, 1.5), anything else its compact JSON text (true, [1,2]). Never fails.
std::optional<std::string> optional_string_or_number(const nlohmann::json& value);

// The same rule over one JSON value given as text; fails only when the text is not JSON.
Result<std::optional<std::string>> optional_string_or_number_text(std::string_view text);

// A number as a double (integers converted, rounding beyond 2^53); anything else gives absent.
std::optional<double> lenient_double(const nlohmann::json& value);

}  // namespace tidedesk
