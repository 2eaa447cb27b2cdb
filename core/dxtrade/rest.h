#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/base/result.h"
#include "core/json/record_fields.h"
#include "core/trading/records.h"

namespace tidedesk::dxtrade {

// The request bodies and answers of the DXtrade REST operations, as pure functions; the
// operations themselves are DxTradeBroker's (core/dxtrade/dxtrade_broker.h).

// The 16 bytes of a UUID, most significant first.
using UuidBytes = std::array<std::uint8_t, 16>;

// A fresh version-4 UUID from the operating system's random source.
UuidBytes random_uuid_v4();

// The 36-character lower-case form of a UUID ("xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx").
std::string uuid_text(const UuidBytes& uuid);

// The first number of a request id: the UUID read as one unsigned 128-bit integer, its remainder
// by 9000, plus 1000 (so 1000 to 9999).
int request_id_number(const UuidBytes& uuid);

// "gwt-uid-{number of `uuid`}-{tail}".
std::string request_id(const UuidBytes& uuid, std::string_view tail);

// The instrument id as a JSON integer: an optional '+' or '-', at least one decimal digit and
// nothing else, within the signed 64-bit range. Anything else gives nothing.
std::optional<std::int64_t> parse_instrument_id(const std::optional<std::string>& text);

// The order quantity as sent: -|quantity| for the side "SELL" (exactly), |quantity| for any other;
// an integer when the quantity is not zero and the result is whole (saturated to the 64-bit
// range), otherwise a float (NaN becomes null when written).
nlohmann::json signed_quantity(const std::string& side, double quantity);

// The arguments of place_order, with the account and request id it puts into the body.
struct OrderBodyArgs {
  std::string account_id;
  std::string request_id;
  std::string symbol;
  std::string side;
  std::string order_type;
  double quantity = 0;
  std::optional<double> limit_price;
  std::string time_in_force;
  std::optional<std::string> position_effect;
  std::optional<std::string> instrument_id;
};

// The order body (members in byte-wise key order), written compactly.
std::string order_body(const OrderBodyArgs& args);

// The close-position body, members in declaration order: {"positionKey":{"accountId",
// "positionCode","symbol"},"requestId"}, accountId left out when absent; written compactly.
std::string close_position_body(const std::optional<std::string>& account_id,
                                const std::string& position_code, const std::string& symbol,
                                const std::string& request_id);

// The two market-data subscription bodies, written compactly.
std::string instruments_subscribe_body(const std::vector<std::string>& symbols);
std::string marketdata_subscribe_body(const std::vector<std::string>& symbols);

// One entry of a symbol-search answer.
struct DxTradeSuggest {
  std::optional<nlohmann::json> id;  // any value, kept whole; null counts as absent
  std::optional<std::string> name;
  std::optional<std::string> description;
  std::optional<std::string> type;

  bool operator==(const DxTradeSuggest&) const = default;
};

// The answer of a symbol search; `suggests` absent means an empty list, null is an error.
struct SuggestResponse {
  std::optional<std::vector<DxTradeSuggest>> suggests;

  bool operator==(const SuggestResponse&) const = default;
};

// The symbol matches of a symbol-search answer text, in the answer's order. Fails with
// CoreError::Json holding the reader's text (a known key given twice, a wrong type).
Result<std::vector<SymbolMatch>> read_symbol_matches(std::string_view text);

}  // namespace tidedesk::dxtrade

namespace tidedesk {
template <>
const RecordSchema& record_schema<dxtrade::DxTradeSuggest>();
template <>
const RecordSchema& record_schema<dxtrade::SuggestResponse>();
}  // namespace tidedesk
