/*
 * Turns an Order into JSON text by building an nlohmann ordered_json tree and handing it to
 * pretty_json. ordered_json keeps keys in insertion order, so the order of the assignments in
 * write_order_json fixes the key order of the output. Absent optionals become null, and floats
 * that are not finite become null. legs becomes null or an array with one object per leg. Any
 * failure comes from pretty_json, returned through its Result.
 */
#include "core/trading/order_json.h"

#include <cmath>
#include <optional>

#include <nlohmann/json.hpp>

#include "core/json/json_writer.h"

namespace tidedesk {
namespace {

using ordered = nlohmann::ordered_json;

// Serves every non-float field: strings become JSON strings, integers and bools keep their JSON
// kinds, and an absent value becomes null.
template <class T>
ordered value_or_null(const std::optional<T>& value) {
  if (!value)
    return nullptr;
  return ordered(*value);
}

// JSON has no form for NaN or infinity, so both become null. For example, a limitPrice of -inf is
// written as null.
ordered float_or_null(const std::optional<double>& value) {
  if (!value || !std::isfinite(*value))
    return nullptr;
  return ordered(*value);
}

ordered leg_json(const OrderLeg& leg) {
  ordered out = ordered::object();
  out["instrument"] = value_or_null(leg.instrument);
  out["positionEffect"] = value_or_null(leg.positionEffect);
  out["price"] = float_or_null(leg.price);
  out["legRatio"] = float_or_null(leg.legRatio);
  out["quantity"] = float_or_null(leg.quantity);
  out["filledQuantity"] = float_or_null(leg.filledQuantity);
  out["remainingQuantity"] = float_or_null(leg.remainingQuantity);
  out["averagePrice"] = float_or_null(leg.averagePrice);
  return out;
}

// Absent legs give null, while an engaged but empty vector gives [], so the two cases stay apart
// in the text.
ordered legs_json(const std::optional<std::vector<OrderLeg>>& legs) {
  if (!legs)
    return nullptr;
  ordered out = ordered::array();
  for (const OrderLeg& leg : *legs)
    out.push_back(leg_json(leg));
  return out;
}

}  // namespace

Result<std::string> write_order_json(const Order& order) {
  // Each key is assigned even when null, so every key is always present. To add a key, assign it
  // at the place where it should appear in the text.
  ordered out = ordered::object();
  out["account"] = value_or_null(order.account);
  out["orderId"] = value_or_null(order.orderId);
  out["orderCode"] = value_or_null(order.orderCode);
  out["version"] = value_or_null(order.version);
  out["clientOrderId"] = value_or_null(order.clientOrderId);
  out["actionCode"] = value_or_null(order.actionCode);
  out["legCount"] = value_or_null(order.legCount);
  out["type"] = value_or_null(order.type);
  out["instrument"] = value_or_null(order.instrument);
  out["status"] = value_or_null(order.status);
  out["finalStatus"] = value_or_null(order.finalStatus);
  out["side"] = value_or_null(order.side);
  out["tif"] = value_or_null(order.tif);
  out["legs"] = legs_json(order.legs);
  out["issueTime"] = value_or_null(order.issueTime);
  out["transactionTime"] = value_or_null(order.transactionTime);
  out["orderChainId"] = value_or_null(order.orderChainId);
  out["quantity"] = float_or_null(order.quantity);
  out["limitPrice"] = float_or_null(order.limitPrice);
  out["averagePrice"] = float_or_null(order.averagePrice);
  out["filledQuantity"] = float_or_null(order.filledQuantity);
  out["remainingQuantity"] = float_or_null(order.remainingQuantity);
  out["timeInForce"] = value_or_null(order.timeInForce);
  // Formatting and the check on text both happen in pretty_json. A string that is not valid UTF-8
  // fails there rather than here.
  return pretty_json(out);
}

}  // namespace tidedesk
