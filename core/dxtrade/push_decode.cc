#include "core/dxtrade/push_decode.h"

#include <array>
#include <string_view>

#include <fmt/format.h>

#include "core/base/debug.h"
#include "core/dxtrade/json_text.h"
#include "core/json/json_fast_fields.h"
#include "core/json/json_reader.h"
#include "core/trading/record_json.h"

namespace tidedesk::dxtrade {
namespace {

// The DXtrade wire records of push bodies that only the decoder sees.
struct AccountsBody {
  std::optional<DxTradeAccount> currentAccount;
  std::vector<DxTradeAccount> availableAccounts;
};

struct AccountMetricsBody {
  std::optional<tidedesk::AccountMetrics> allMetrics;
};

struct ShortLocateDestinationsBody {
  std::vector<std::string> destinationCodes;
};

struct QuoteWire {
  std::optional<std::string> symbol;
  std::optional<double> bid;
  std::optional<double> ask;
  std::optional<double> markPrice;
  std::optional<std::int64_t> date;
};

struct TradeWire {
  std::optional<std::string> symbol;
  std::optional<double> last;
  std::optional<std::int64_t> volume;
  std::optional<std::int64_t> quantity;
  std::optional<std::int64_t> time;
  std::optional<std::int64_t> lastDirection;
};

struct SummaryWire {
  std::optional<std::string> symbol;
  std::optional<double> dayHigh;
  std::optional<double> dayLow;
  std::optional<double> dayOpen;
  std::optional<double> dayClosePrice;
  std::optional<double> prevDayClose;
  std::optional<std::int64_t> openInterest;
  std::optional<std::int64_t> quantity;
};

// Reading kinds of the wire records beyond the shared ones.

// Any value, null included, kept whole.
struct AnyValue {
  static ReadFailure read(const JsonView& value, nlohmann::json& out) {
    out = value.to_generic();
    return std::nullopt;
  }
  static bool read_fast(FastValue value, nlohmann::json& out) {
    out = fast_to_json(value);
    return true;
  }
};

// An array whose every element is a string.
ReadFailure read_texts(const JsonView& value, std::vector<std::string>& out) {
  if (!value.is_array())
    return invalid_type(value, "a sequence");
  if (value.array_size() > kMaxListRecords)
    return invalid_length(value.array_size(), "at most 100000 records", value.end());
  out.reserve(value.array_size());
  for (std::size_t i = 0; i < value.array_size(); ++i) {
    const JsonView element = value.element(i);
    const nlohmann::json* text = element.generic_if();
    if (text == nullptr || !text->is_string())
      return invalid_type(element, "a string");
    out.push_back(text->get<std::string>());
  }
  return std::nullopt;
}

bool read_texts_fast(FastValue value, std::vector<std::string>& out) {
  if (fast_array_size(value) > kMaxListRecords)
    return false;
  out.reserve(fast_array_size(value));
  return for_each_fast_element(value, [&](FastValue element) {
    auto text = fast_string(element);
    if (text)
      out.emplace_back(*text);
    return text.has_value();
  });
}

// A list of texts; null gives absent.
struct OptionalTextList {
  static ReadFailure read(const JsonView& value, std::optional<std::vector<std::string>>& out) {
    if (value.is_null())
      return std::nullopt;
    std::vector<std::string> texts;
    if (auto failure = read_texts(value, texts))
      return failure;
    out = std::move(texts);
    return std::nullopt;
  }
  static bool read_fast(FastValue value, std::optional<std::vector<std::string>>& out) {
    if (fast_is_null(value))
      return true;
    return read_texts_fast(value, out.emplace());
  }
};

// A list of texts that must be there when its key is: null is refused.
struct TextList {
  static ReadFailure read(const JsonView& value, std::vector<std::string>& out) {
    return read_texts(value, out);
  }
  static bool read_fast(FastValue value, std::vector<std::string>& out) {
    return read_texts_fast(value, out);
  }
};

ReadFailure read_account(const JsonView& value, DxTradeAccount& out);
bool read_account_fast(FastValue value, DxTradeAccount& out);

// An account; null gives absent.
struct OptionalAccount {
  static ReadFailure read(const JsonView& value, std::optional<DxTradeAccount>& out) {
    if (value.is_null())
      return std::nullopt;
    DxTradeAccount account;
    if (auto failure = read_account(value, account))
      return failure;
    out = std::move(account);
    return std::nullopt;
  }
  static bool read_fast(FastValue value, std::optional<DxTradeAccount>& out) {
    return fast_is_null(value) || read_account_fast(value, out.emplace());
  }
};

// A list of accounts that must be there when its key is: null is refused.
struct AccountList {
  static ReadFailure read(const JsonView& value, std::vector<DxTradeAccount>& out) {
    if (!value.is_array())
      return invalid_type(value, "a sequence");
    if (value.array_size() > kMaxListRecords)
      return invalid_length(value.array_size(), "at most 100000 records", value.end());
    out.resize(value.array_size());
    for (std::size_t i = 0; i < out.size(); ++i) {
      if (auto failure = read_account(value.element(i), out[i]))
        return failure;
    }
    return std::nullopt;
  }
  static bool read_fast(FastValue value, std::vector<DxTradeAccount>& out) {
    if (fast_array_size(value) > kMaxListRecords)
      return false;
    return for_each_fast_element(
        value, [&](FastValue element) { return read_account_fast(element, out.emplace_back()); });
  }
};

}  // namespace
}  // namespace tidedesk::dxtrade

namespace tidedesk {
namespace {

using namespace kinds;
namespace dx = dxtrade;

constexpr std::array kDxTradeAccountFields{
    fast_field<dx::AnyValue, &dx::DxTradeAccount::id>("id"),
    fast_field<Text, &dx::DxTradeAccount::accountCode>("accountCode"),
    fast_field<Flag, &dx::DxTradeAccount::paperMoney>("paperMoney"),
    fast_field<Text, &dx::DxTradeAccount::cashType>("cashType"),
    fast_field<dx::OptionalTextList, &dx::DxTradeAccount::tradeAssetTypes>("tradeAssetTypes"),
    fast_field<Text, &dx::DxTradeAccount::currency>("currency"),
};

constexpr std::array kAccountsBodyFields{
    fast_field<dx::OptionalAccount, &dx::AccountsBody::currentAccount>("currentAccount"),
    fast_field<dx::AccountList, &dx::AccountsBody::availableAccounts>("availableAccounts"),
};

constexpr std::array kAccountMetricsBodyFields{
    fast_field<Record<AccountMetrics>, &dx::AccountMetricsBody::allMetrics>("allMetrics"),
};

constexpr std::array kShortLocateDestinationsBodyFields{
    fast_field<dx::TextList, &dx::ShortLocateDestinationsBody::destinationCodes>(
        "destinationCodes"),
};

constexpr std::array kQuoteWireFields{
    fast_field<Text, &dx::QuoteWire::symbol>("symbol"),
    fast_field<Number, &dx::QuoteWire::bid>("bid"),
    fast_field<Number, &dx::QuoteWire::ask>("ask"),
    fast_field<Number, &dx::QuoteWire::markPrice>("markPrice"),
    fast_field<Int64, &dx::QuoteWire::date>("date"),
};

constexpr std::array kTradeWireFields{
    fast_field<Text, &dx::TradeWire::symbol>("symbol"),
    fast_field<Number, &dx::TradeWire::last>("last"),
    fast_field<Int64, &dx::TradeWire::volume>("volume"),
    fast_field<Int64, &dx::TradeWire::quantity>("quantity"),
    fast_field<Int64, &dx::TradeWire::time>("time"),
    fast_field<Int64, &dx::TradeWire::lastDirection>("lastDirection"),
};

constexpr std::array kSummaryWireFields{
    fast_field<Text, &dx::SummaryWire::symbol>("symbol"),
    fast_field<Number, &dx::SummaryWire::dayHigh>("dayHigh"),
    fast_field<Number, &dx::SummaryWire::dayLow>("dayLow"),
    fast_field<Number, &dx::SummaryWire::dayOpen>("dayOpen"),
    fast_field<Number, &dx::SummaryWire::dayClosePrice>("dayClosePrice"),
    fast_field<Number, &dx::SummaryWire::prevDayClose>("prevDayClose"),
    fast_field<Int64, &dx::SummaryWire::openInterest>("openInterest"),
    fast_field<Int64, &dx::SummaryWire::quantity>("quantity"),
};

}  // namespace

template <>
const RecordSchema& record_schema<dx::DxTradeAccount>() {
  static const RecordSchema schema{"struct DxTradeAccount", kDxTradeAccountFields,
                                   &read_fields_fast<kDxTradeAccountFields>};
  return schema;
}
template <>
const RecordSchema& record_schema<dx::AccountsBody>() {
  static const RecordSchema schema{"struct AccountsBody", kAccountsBodyFields,
                                   &read_fields_fast<kAccountsBodyFields>};
  return schema;
}
template <>
const RecordSchema& record_schema<dx::AccountMetricsBody>() {
  static const RecordSchema schema{"struct AccountMetricsBody", kAccountMetricsBodyFields,
                                   &read_fields_fast<kAccountMetricsBodyFields>};
  return schema;
}
template <>
const RecordSchema& record_schema<dx::ShortLocateDestinationsBody>() {
  static const RecordSchema schema{"struct ShortLocateDestinationsBody",
                                   kShortLocateDestinationsBodyFields,
                                   &read_fields_fast<kShortLocateDestinationsBodyFields>};
  return schema;
}
template <>
const RecordSchema& record_schema<dx::QuoteWire>() {
  static const RecordSchema schema{"struct QuoteWire", kQuoteWireFields,
                                   &read_fields_fast<kQuoteWireFields>};
  return schema;
}
template <>
const RecordSchema& record_schema<dx::TradeWire>() {
  static const RecordSchema schema{"struct TradeWire", kTradeWireFields,
                                   &read_fields_fast<kTradeWireFields>};
  return schema;
}
template <>
const RecordSchema& record_schema<dx::SummaryWire>() {
  static const RecordSchema schema{"struct SummaryWire", kSummaryWireFields,
                                   &read_fields_fast<kSummaryWireFields>};
  return schema;
}

}  // namespace tidedesk

namespace tidedesk::dxtrade {
namespace {

using nlohmann::json;

// `id` is the one required field of an account: it may hold any value, null included, but must
// be there.
ReadFailure read_account(const JsonView& value, DxTradeAccount& out) {
  out.id = json(json::value_t::discarded);
  if (auto failure = read_record_view(value, out))
    return failure;
  if (value.is_array() && value.array_size() == 0) {
    return invalid_length(0, "struct DxTradeAccount with 6 elements", value.end());
  }
  if (out.id.is_discarded())
    return read_error_at("missing field `id`", value.end());
  return std::nullopt;
}

bool read_account_fast(FastValue value, DxTradeAccount& out) {
  out.id = json(json::value_t::discarded);
  return read_record_fast(value, record_schema<DxTradeAccount>(), &out, false) &&
         !out.id.is_discarded();
}

// The body of a list message: an array whose every element is a record R.
template <class R>
ReadFailure read_sequence(const json& body, std::vector<R>& out) {
  const JsonView view(body);
  if (!view.is_array())
    return invalid_type(view, "a sequence");
  std::optional<std::vector<R>> list;
  if (auto failure = kinds::List<R>::read(view, list))
    return failure;
  out = std::move(*list);
  return std::nullopt;
}

template <class R>
bool read_sequence_fast(FastValue body, std::vector<R>& out) {
  return fast_is_array(body) && read_records_fast(body, out);
}

// The wire items of quote, trade and summary bodies only live until their message is made, so
// one list per thread serves every message (unless one held very many items).
template <class Wire, class Make>
bool with_wire_items(FastValue body, Make make) {
  constexpr std::size_t kKeptItems = 1024;
  thread_local std::vector<Wire> items;
  items.clear();
  const bool read = read_sequence_fast(body, items);
  if (read)
    make(items);
  if (items.capacity() > kKeptItems)
    std::vector<Wire>().swap(items);
  return read;
}

ReadFailure failure_of(const CoreError& error) {
  const auto* json_error = error.get_if<CoreError::Json>();
  return JsonReadError{json_error ? json_error->message : error.message(), false};
}

void complete_order(Order& order, const std::string& account_id) {
  if (!order.account && !account_id.empty())
    order.account = account_id;
  if (!order.instrument && order.instruments && order.instruments->first_key())
    order.instrument = order.instruments->first_key();
  if (!order.side && order.quantity)
    order.side = *order.quantity < 0 ? "SELL" : "BUY";
  if (!order.tif && order.timeInForce)
    order.tif = order.timeInForce;
  if (!order.issueTime && order.createdTime) {
    order.issueTime = format_epoch_ms_utc(*order.createdTime);
  }
  if (!order.transactionTime) {
    if (order.lastFillTime) {
      order.transactionTime = format_epoch_ms_utc(*order.lastFillTime);
    } else if (order.modifiedTime) {
      order.transactionTime = format_epoch_ms_utc(*order.modifiedTime);
    }
  }
}

// The messages, from the records read out of their bodies.

WsMessage accounts_message(AccountsBody& accounts) {
  return WsMessage::Accounts{std::move(accounts.currentAccount),
                             std::move(accounts.availableAccounts)};
}

WsMessage account_switched_message(std::string target) {
  debug_line([&] { return fmt::format("[ws] ACCOUNT_SWITCHED to {}", target); });
  return WsMessage::AccountSwitched{std::move(target)};
}

WsMessage orders_message(std::vector<Order> orders, std::string& account_id) {
  for (Order& order : orders)
    complete_order(order, account_id);
  return WsMessage::Orders{std::move(account_id), std::move(orders)};
}

// Quote and trade items become Quote records; items without a symbol are dropped.
template <class Message, class Wire, class ToQuote>
WsMessage quotes_message(std::vector<Wire>& items, ToQuote to_quote) {
  Message message;
  message.quotes.reserve(items.size());
  for (Wire& item : items) {
    if (item.symbol)
      message.quotes.push_back(to_quote(item));
  }
  return message;
}

WsMessage quote_message(std::vector<QuoteWire>& items) {
  return quotes_message<WsMessage::Quote>(items, [](QuoteWire& item) {
    return Quote{std::move(*item.symbol), item.bid, item.ask, item.markPrice, item.date};
  });
}

WsMessage trade_message(std::vector<TradeWire>& items) {
  return quotes_message<WsMessage::Trade>(items, [](TradeWire& item) {
    return Quote{std::move(*item.symbol), std::nullopt, std::nullopt, item.last, item.time};
  });
}

// One decoder per message type. Each reads `body` (which stays whole, for Unhandled) and sets
// `out` to the message, or returns the reading failure; `out` left empty means Unhandled
// without a failure.
using Decoder = ReadFailure (*)(const json& body, std::string& account_id,
                                std::optional<WsMessage>& out);

// The same from a fast document: false wherever the general decoder is needed (a failure, or a
// message that is Unhandled, which carries the body as a generic value).
using FastDecoder = bool (*)(FastValue body, std::string& account_id,
                             std::optional<WsMessage>& out);

ReadFailure decode_accounts(const json& body, std::string&, std::optional<WsMessage>& out) {
  AccountsBody accounts;
  if (auto failure = read_record_view(JsonView(body), accounts))
    return failure;
  if (body.is_array() && body.empty()) {
    return invalid_length(0, "struct AccountsBody with 2 elements", nullptr);
  }
  out.emplace(accounts_message(accounts));
  return std::nullopt;
}

bool fast_accounts(FastValue body, std::string&, std::optional<WsMessage>& out) {
  AccountsBody accounts;
  if (!read_record_fast(body, record_schema<AccountsBody>(), &accounts, false))
    return false;
  out.emplace(accounts_message(accounts));
  return true;
}

ReadFailure decode_account_switched(const json& body, std::string&, std::optional<WsMessage>& out) {
  std::string target;
  if (body.is_object()) {
    if (auto it = body.find("accountId"); it != body.end() && it->is_string()) {
      target = it->get<std::string>();
    }
  }
  out.emplace(account_switched_message(std::move(target)));
  return std::nullopt;
}

bool fast_account_switched(FastValue body, std::string&, std::optional<WsMessage>& out) {
  // The last of repeated keys counts, as in a generic value.
  std::optional<std::string_view> target;
  if (fast_is_object(body)) {
    for_each_fast_member(body, [&](std::string_view key, FastValue value) {
      if (key == "accountId")
        target = fast_string(value);
      return true;
    });
  }
  out.emplace(account_switched_message(std::string(target.value_or(""))));
  return true;
}

ReadFailure decode_account_metrics(const json& body, std::string& account_id,
                                   std::optional<WsMessage>& out) {
  AccountMetricsBody metrics;
  if (auto failure = read_record_view(JsonView(body), metrics))
    return failure;
  if (metrics.allMetrics) {
    out.emplace(WsMessage::AccountMetrics{std::move(*metrics.allMetrics), std::move(account_id)});
  }
  return std::nullopt;
}

bool fast_account_metrics(FastValue body, std::string& account_id, std::optional<WsMessage>& out) {
  AccountMetricsBody metrics;
  if (!read_record_fast(body, metrics) || !metrics.allMetrics)
    return false;
  out.emplace(WsMessage::AccountMetrics{std::move(*metrics.allMetrics), std::move(account_id)});
  return true;
}

ReadFailure decode_orders(const json& body, std::string& account_id,
                          std::optional<WsMessage>& out) {
  debug_line([&] { return fmt::format("[ws] ORDERS raw body: {}", compact_json(body)); });
  if (!body.is_array())
    return invalid_type(JsonView(body), "a sequence");
  auto orders = read_orders(body.get_ref<const json::array_t&>());
  if (!orders.ok())
    return failure_of(orders.error());
  out.emplace(orders_message(std::move(orders).value(), account_id));
  return std::nullopt;
}

bool fast_orders(FastValue body, std::string& account_id, std::optional<WsMessage>& out) {
  debug_line(
      [&] { return fmt::format("[ws] ORDERS raw body: {}", compact_json(fast_to_json(body))); });
  std::vector<Order> orders;
  if (!read_sequence_fast(body, orders))
    return false;
  out.emplace(orders_message(std::move(orders), account_id));
  return true;
}

ReadFailure decode_positions(const json& body, std::string& account_id,
                             std::optional<WsMessage>& out) {
  debug_line([&] { return fmt::format("[ws] POSITIONS raw body: {}", compact_json(body)); });
  std::vector<Position> positions;
  if (auto failure = read_sequence(body, positions))
    return failure;
  out.emplace(WsMessage::Positions{std::move(account_id), std::move(positions)});
  return std::nullopt;
}

bool fast_positions(FastValue body, std::string& account_id, std::optional<WsMessage>& out) {
  debug_line(
      [&] { return fmt::format("[ws] POSITIONS raw body: {}", compact_json(fast_to_json(body))); });
  std::vector<Position> positions;
  if (!read_sequence_fast(body, positions))
    return false;
  out.emplace(WsMessage::Positions{std::move(account_id), std::move(positions)});
  return true;
}

ReadFailure decode_quote(const json& body, std::string&, std::optional<WsMessage>& out) {
  std::vector<QuoteWire> items;
  if (auto failure = read_sequence(body, items))
    return failure;
  out.emplace(quote_message(items));
  return std::nullopt;
}

bool fast_quote(FastValue body, std::string&, std::optional<WsMessage>& out) {
  return with_wire_items<QuoteWire>(
      body, [&](std::vector<QuoteWire>& items) { out.emplace(quote_message(items)); });
}

ReadFailure decode_trade(const json& body, std::string&, std::optional<WsMessage>& out) {
  std::vector<TradeWire> items;
  if (auto failure = read_sequence(body, items))
    return failure;
  out.emplace(trade_message(items));
  return std::nullopt;
}

bool fast_trade(FastValue body, std::string&, std::optional<WsMessage>& out) {
  return with_wire_items<TradeWire>(
      body, [&](std::vector<TradeWire>& items) { out.emplace(trade_message(items)); });
}

ReadFailure decode_summary(const json& body, std::string&, std::optional<WsMessage>& out) {
  // Read in full so that a faulty item fails the message; nothing of it is kept.
  std::vector<SummaryWire> items;
  if (auto failure = read_sequence(body, items))
    return failure;
  out.emplace(WsMessage::Summary{});
  return std::nullopt;
}

bool fast_summary(FastValue body, std::string&, std::optional<WsMessage>& out) {
  return with_wire_items<SummaryWire>(
      body, [&](std::vector<SummaryWire>&) { out.emplace(WsMessage::Summary{}); });
}

ReadFailure decode_short_locate_destinations(const json& body, std::string&,
                                             std::optional<WsMessage>& out) {
  ShortLocateDestinationsBody destinations;
  if (auto failure = read_record_view(JsonView(body), destinations))
    return failure;
  out.emplace(WsMessage::ShortLocateDestinations{std::move(destinations.destinationCodes)});
  return std::nullopt;
}

bool fast_short_locate_destinations(FastValue body, std::string&, std::optional<WsMessage>& out) {
  ShortLocateDestinationsBody destinations;
  if (!read_record_fast(body, destinations))
    return false;
  out.emplace(WsMessage::ShortLocateDestinations{std::move(destinations.destinationCodes)});
  return true;
}

ReadFailure decode_instruments(const json& body, std::string&, std::optional<WsMessage>& out) {
  std::vector<Instrument> instruments;
  if (auto failure = read_sequence(body, instruments))
    return failure;
  out.emplace(WsMessage::Instruments{std::move(instruments)});
  return std::nullopt;
}

bool fast_instruments(FastValue body, std::string&, std::optional<WsMessage>& out) {
  std::vector<Instrument> instruments;
  if (!read_sequence_fast(body, instruments))
    return false;
  out.emplace(WsMessage::Instruments{std::move(instruments)});
  return true;
}

struct TypeDecoder {
  std::string_view type;
  Decoder decode;
  FastDecoder decode_fast;
};

constexpr std::array<TypeDecoder, 10> kDecoders{{
    {"ACCOUNTS", decode_accounts, fast_accounts},
    {"ACCOUNT_SWITCHED", decode_account_switched, fast_account_switched},
    {"ACCOUNT_METRICS", decode_account_metrics, fast_account_metrics},
    {"ORDERS", decode_orders, fast_orders},
    {"POSITIONS", decode_positions, fast_positions},
    {"QUOTE", decode_quote, fast_quote},
    {"TRADE", decode_trade, fast_trade},
    {"SUMMARY", decode_summary, fast_summary},
    {"SHORT_LOCATE_DESTINATIONS", decode_short_locate_destinations, fast_short_locate_destinations},
    {"INSTRUMENTS", decode_instruments, fast_instruments},
}};

// value_to_text of an envelope's accountId, absent meaning null.
std::string account_id_text(const std::optional<FastValue>& account_id) {
  if (!account_id || fast_is_null(*account_id))
    return {};
  if (auto text = fast_string(*account_id))
    return std::string(*text);
  return value_to_text(fast_to_json(*account_id));
}

std::optional<WsMessage> decode_fast(const FastEnvelope& envelope) {
  std::string account_id = account_id_text(envelope.accountId);
  for (const TypeDecoder& decoder : kDecoders) {
    if (envelope.type != decoder.type)
      continue;
    std::optional<WsMessage> message;
    if (!envelope.body || !decoder.decode_fast(*envelope.body, account_id, message))
      return std::nullopt;
    return message;
  }
  return WsMessage::Unhandled{std::string(envelope.type),
                              envelope.body ? fast_to_json(*envelope.body) : json()};
}

}  // namespace

WsMessage decode_message(WsEnvelope envelope) {
  std::string account_id = value_to_text(envelope.accountId);
  for (const TypeDecoder& decoder : kDecoders) {
    if (envelope.type != decoder.type)
      continue;
    std::optional<WsMessage> message;
    if (auto failure = decoder.decode(envelope.body, account_id, message)) {
      debug_line([&] {
        return fmt::format("[ws] Failed to parse {} body: {}", decoder.type, failure->message);
      });
    } else if (message) {
      return std::move(*message);
    }
    break;
  }
  return WsMessage::Unhandled{std::move(envelope.type), std::move(envelope.body)};
}

std::optional<WsMessage> decode_envelope_text_fast(std::string_view text) {
  std::optional<WsMessage> message;
  with_fast_document(text, kMaxEnvelopeDepth, [&](FastValue root) {
    FastEnvelope envelope;
    if (read_ws_envelope_fast(root, envelope))
      message = decode_fast(envelope);
    return true;
  });
  return message;
}

}  // namespace tidedesk::dxtrade
