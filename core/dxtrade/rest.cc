/*
 * Builds the request bodies and reads the answers of the DXtrade REST calls, without doing any I/O
 * itself. Request ids come from a random version-4 UUID, whose 128-bit value is folded to a number
 * from 1000 to 9999 and joined with a caller's tail. The order body is written with nlohmann::json
 * in sorted key order, and the close-position body with ordered_json in insertion order.
 * Symbol-search answers are read through the two record schemas defined here, then turned into
 * SymbolMatch entries.
 */
#include "core/dxtrade/rest.h"

#include <charconv>
#include <cmath>
#include <limits>

#include <fmt/format.h>
#include <uuid/uuid.h>

#include "core/dxtrade/json_text.h"
#include "core/json/json_writer.h"

namespace tidedesk {
namespace {

using dxtrade::DxTradeSuggest;
using dxtrade::SuggestResponse;

}  // namespace

// The field table and schema are function-local statics, built once on first use and returned by
// reference. `id` is read raw, so numbers, strings, booleans and nested values are all kept.
template <>
const RecordSchema& record_schema<DxTradeSuggest>() {
  static const std::array fields{
      field<kinds::Raw, &DxTradeSuggest::id>("id"),
      field<kinds::Text, &DxTradeSuggest::name>("name"),
      field<kinds::Text, &DxTradeSuggest::description>("description"),
      field<kinds::Text, &DxTradeSuggest::type>("type"),
  };
  static const RecordSchema schema{"struct DxTradeSuggest", fields};
  return schema;
}

// `suggests` is like a list of records, except that null is refused too.
template <>
const RecordSchema& record_schema<SuggestResponse>() {
  static const std::array fields{
      field<kinds::List<DxTradeSuggest>, &SuggestResponse::suggests>("suggests", kFieldNotNull),
  };
  static const RecordSchema schema{"struct SuggestResponse", fields};
  return schema;
}

}  // namespace tidedesk

namespace tidedesk::dxtrade {

using json = nlohmann::json;

UuidBytes random_uuid_v4() {
  uuid_t raw;
  // The generated bytes are copied in order into the array, most significant first.
  uuid_generate_random(raw);
  UuidBytes out;
  std::copy(std::begin(raw), std::end(raw), out.begin());
  return out;
}

std::string uuid_text(const UuidBytes& uuid) {
  uuid_t raw;
  std::copy(uuid.begin(), uuid.end(), std::begin(raw));
  // uuid_unparse_lower writes 36 characters plus a terminating NUL, hence 37 bytes. The NUL is
  // left out of the returned string.
  char text[37];
  uuid_unparse_lower(raw, text);
  return std::string(text, 36);
}

int request_id_number(const UuidBytes& uuid) {
  // The remainder of the 128-bit number, one byte at a time (Horner's scheme).
  unsigned rest = 0;
  for (std::uint8_t b : uuid)
    rest = (rest * 256 + b) % 9000;
  return static_cast<int>(rest) + 1000;
}

std::string request_id(const UuidBytes& uuid, std::string_view tail) {
  return fmt::format("gwt-uid-{}-{}", request_id_number(uuid), tail);
}

std::optional<std::int64_t> parse_instrument_id(const std::optional<std::string>& text) {
  if (!text)
    return std::nullopt;
  std::string_view s(*text);
  bool negative = false;
  // std::from_chars accepts a leading '-' but not '+', so the sign is removed here and '-' is put
  // back below. A second sign, as in "+-5", then fails the digit check.
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s.empty() || s.find_first_not_of("0123456789") != std::string_view::npos) {
    return std::nullopt;
  }
  std::string digits = negative ? "-" + std::string(s) : std::string(s);
  std::int64_t value = 0;
  // Digits beyond the 64-bit range make from_chars report an error, giving nothing.
  // "-9223372036854775808" still parses because the minus is restored before parsing.
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec != std::errc() || end != digits.data() + digits.size())
    return std::nullopt;
  return value;
}

json signed_quantity(const std::string& side, double quantity) {
  // Only the exact text "SELL" negates. The sign of `quantity` itself is ignored, so BUY with -3
  // gives 3.
  double q = side == "SELL" ? -std::fabs(quantity) : std::fabs(quantity);
  // An infinity counts as whole and saturates; NaN is never whole.
  if (quantity != 0 && q == std::trunc(q)) {
    constexpr double kTwo63 = 9223372036854775808.0;
    // 2^63 is the first double past the int64 maximum, so anything at or above it saturates. -2^63
    // itself is exactly the int64 minimum and is cast directly, which is how SELL 2^63 gives
    // -9223372036854775808.
    if (q >= kTwo63)
      return std::numeric_limits<std::int64_t>::max();
    if (q < -kTwo63)
      return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(q);
  }
  return q;
}

std::string order_body(const OrderBodyArgs& args) {
  // `json` keeps object members sorted by key, so the body comes out in byte-wise key order
  // whatever order they are set in.
  json leg = json::object();
  // An instrument id that is absent or not a decimal integer leaves instrumentId out of the leg.
  if (auto id = parse_instrument_id(args.instrument_id))
    leg["instrumentId"] = *id;
  leg["positionEffect"] = args.position_effect.value_or("OPENING");
  leg["ratioQuantity"] = 1;
  leg["symbol"] = args.symbol;

  json body = json::object();
  body["accountId"] = args.account_id;
  body["directExchange"] = false;
  body["legs"] = json::array({leg});
  // A limit price goes in only for LIMIT and STOP_LIMIT orders, and only when one is given. Other
  // order types drop it.
  if ((args.order_type == "LIMIT" || args.order_type == "STOP_LIMIT") && args.limit_price) {
    body["limitPrice"] = *args.limit_price;
  }
  body["orderSide"] = args.side;
  body["orderType"] = args.order_type;
  body["quantity"] = signed_quantity(args.side, args.quantity);
  body["requestId"] = args.request_id;
  body["timeInForce"] = args.time_in_force;
  return compact_json(body);
}

std::string close_position_body(const std::optional<std::string>& account_id,
                                const std::string& position_code, const std::string& symbol,
                                const std::string& request_id) {
  // ordered_json keeps insertion order, which puts accountId first in the key and positionKey
  // before requestId.
  nlohmann::ordered_json key = nlohmann::ordered_json::object();
  if (account_id)
    key["accountId"] = *account_id;
  key["positionCode"] = position_code;
  key["symbol"] = symbol;
  nlohmann::ordered_json body = nlohmann::ordered_json::object();
  body["positionKey"] = std::move(key);
  body["requestId"] = request_id;
  // Compact output with non-ASCII kept as UTF-8. The replace handler writes invalid UTF-8 as
  // U+FFFD instead of throwing.
  return body.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::string instruments_subscribe_body(const std::vector<std::string>& symbols) {
  return compact_json(json{{"instruments", symbols}});
}

std::string marketdata_subscribe_body(const std::vector<std::string>& symbols) {
  return compact_json(json{{"symbolsToAdd", symbols}, {"symbolsToRemove", json::array()}});
}

Result<std::vector<SymbolMatch>> read_symbol_matches(std::string_view text) {
  Result<SuggestResponse> response = read_record_text<SuggestResponse>(text);
  if (!response.ok())
    return std::move(response).error();
  std::vector<SymbolMatch> matches;
  // An absent suggests member gives an empty list. A null one has already failed in the reader
  // through kFieldNotNull.
  if (!response.value().suggests)
    return matches;
  for (DxTradeSuggest& entry : *response.value().suggests) {
    SymbolMatch m;
    // A null id counts as absent, so the match's id stays empty. Any other value becomes its JSON
    // text.
    if (entry.id)
      m.id = value_to_text(*entry.id);
    m.symbol = std::move(entry.name);
    m.description = std::move(entry.description);
    m.type = std::move(entry.type);
    matches.push_back(std::move(m));
  }
  return matches;
}

}  // namespace tidedesk::dxtrade
