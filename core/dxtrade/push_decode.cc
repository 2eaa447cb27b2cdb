#include "core/dxtrade/push_decode.h"

#include <array>
#include <string_view>

#include <fmt/format.h>

#include "core/base/debug.h"
#include "core/dxtrade/json_text.h"
#include "core/json/json_fast.h"
#include "core/json/json_writer.h"
#include "core/json/record_fields.h"
#include "core/trading/epoch_time.h"
#include "core/trading/record_json.h"

namespace tidedesk::dxtrade {
namespace {

// The DXtrade wire records of push bodies that only the decoder sees.
struct AccountsBody {
  std::optional<DxTradeAccount> currentAccount;
  std::optional<std::vector<DxTradeAccount>> availableAccounts;
};

struct AccountSwitchedBody {
  std::optional<std::string> accountId;
};

struct AccountMetricsBody {
  std::optional<tidedesk::AccountMetrics> allMetrics;
};

struct ShortLocateDestinationsBody {
  std::optional<std::vector<std::string>> destinationCodes;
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

}  // namespace
}  // namespace tidedesk::dxtrade

namespace tidedesk {

using namespace kinds;
namespace dx = dxtrade;

// `id` is the one required field of an account: it may hold any value, null included, but must
// be there; so an empty array is no account either.
template <>
const RecordSchema& record_schema<dx::DxTradeAccount>() {
  static const std::array fields{
      field<AnyValue, &dx::DxTradeAccount::id>("id", kFieldRequired),
      field<Text, &dx::DxTradeAccount::accountCode>("accountCode"),
      field<Flag, &dx::DxTradeAccount::paperMoney>("paperMoney"),
      field<Text, &dx::DxTradeAccount::cashType>("cashType"),
      field<TextList, &dx::DxTradeAccount::tradeAssetTypes>("tradeAssetTypes"),
      field<Text, &dx::DxTradeAccount::currency>("currency"),
  };
  static const RecordSchema schema{"struct DxTradeAccount", fields, true};
  return schema;
}

// A list of accounts must be there when its key is: null is refused.
template <>
const RecordSchema& record_schema<dx::AccountsBody>() {
  static const std::array fields{
      field<Record<dx::DxTradeAccount>, &dx::AccountsBody::currentAccount>("currentAccount"),
      field<List<dx::DxTradeAccount>, &dx::AccountsBody::availableAccounts>("availableAccounts",
                                                                            kFieldNotNull),
  };
  static const RecordSchema schema{"struct AccountsBody", fields, true};
  return schema;
}

template <>
const RecordSchema& record_schema<dx::AccountSwitchedBody>() {
  static const std::array fields{
      field<LenientText, &dx::AccountSwitchedBody::accountId>("accountId"),
  };
  static const RecordSchema schema{"struct AccountSwitchedBody", fields};
  return schema;
}

template <>
const RecordSchema& record_schema<dx::AccountMetricsBody>() {
  static const std::array fields{
      field<Record<AccountMetrics>, &dx::AccountMetricsBody::allMetrics>("allMetrics"),
  };
  static const RecordSchema schema{"struct AccountMetricsBody", fields};
  return schema;
}

// The list of codes must be there when its key is: null is refused.
template <>
const RecordSchema& record_schema<dx::ShortLocateDestinationsBody>() {
  static const std::array fields{
      field<TextList, &dx::ShortLocateDestinationsBody::destinationCodes>("destinationCodes",
                                                                          kFieldNotNull),
  };
  static const RecordSchema schema{"struct ShortLocateDestinationsBody", fields};
  return schema;
}

template <>
const RecordSchema& record_schema<dx::QuoteWire>() {
  static const std::array fields{
      field<Text, &dx::QuoteWire::symbol>("symbol"),
      field<Number, &dx::QuoteWire::bid>("bid"),
      field<Number, &dx::QuoteWire::ask>("ask"),
      field<Number, &dx::QuoteWire::markPrice>("markPrice"),
      field<Int64, &dx::QuoteWire::date>("date"),
  };
  static const RecordSchema schema{"struct QuoteWire", fields};
  return schema;
}

template <>
const RecordSchema& record_schema<dx::TradeWire>() {
  static const std::array fields{
      field<Text, &dx::TradeWire::symbol>("symbol"),
      field<Number, &dx::TradeWire::last>("last"),
      field<Int64, &dx::TradeWire::volume>("volume"),
      field<Int64, &dx::TradeWire::quantity>("quantity"),
      field<Int64, &dx::TradeWire::time>("time"),
      field<Int64, &dx::TradeWire::lastDirection>("lastDirection"),
  };
  static const RecordSchema schema{"struct TradeWire", fields};
  return schema;
}

template <>
const RecordSchema& record_schema<dx::SummaryWire>() {
  static const std::array fields{
      field<Text, &dx::SummaryWire::symbol>("symbol"),
      field<Number, &dx::SummaryWire::dayHigh>("dayHigh"),
      field<Number, &dx::SummaryWire::dayLow>("dayLow"),
      field<Number, &dx::SummaryWire::dayOpen>("dayOpen"),
      field<Number, &dx::SummaryWire::dayClosePrice>("dayClosePrice"),
      field<Number, &dx::SummaryWire::prevDayClose>("prevDayClose"),
      field<Int64, &dx::SummaryWire::openInterest>("openInterest"),
      field<Int64, &dx::SummaryWire::quantity>("quantity"),
  };
  static const RecordSchema schema{"struct SummaryWire", fields};
  return schema;
}

}  // namespace tidedesk

namespace tidedesk::dxtrade {
namespace {

using nlohmann::json;

// A message body as either path holds it: a generic value on the general path, or a value of a
// fast document on the fast path. Each message's decoder is written once, over this; on the fast
// path a reading failure carries no text, as the text then falls back to the general path, which
// meets the same failure and words it.
class PushBody {
 public:
  explicit PushBody(const json& generic) : generic_(&generic) {}
  explicit PushBody(FastValue fast) : fast_(fast) {}

  bool is_object() const { return generic_ ? generic_->is_object() : fast_is_object(fast_); }

  template <class R>
  ReadFailure read(R& record) const {
    if (generic_)
      return read_record_view(JsonView(*generic_), record);
    return fallback_unless(read_record_fast(fast_, record));
  }

  // An array whose every element is a record R; anything else fails, expecting "a sequence".
  template <class R>
  ReadFailure read_list(std::vector<R>& out) const {
    if (generic_)
      return read_records(JsonView(*generic_), out);
    return fallback_unless(read_records_fast(fast_, out));
  }

  json to_generic() const { return generic_ ? *generic_ : fast_to_json(fast_); }

 private:
  static ReadFailure fallback_unless(bool read) {
    if (read)
      return std::nullopt;
    return JsonReadError{};
  }

  const json* generic_ = nullptr;
  FastValue fast_;
};

// The wire items of quote, trade and summary bodies only live until their message is made, and
// these are most of the stream: one list per thread serves every message, so that its memory is
// not taken and given back for each one (unless one message held very many items).
template <class Wire, class Make>
ReadFailure with_wire_items(const PushBody& body, Make make) {
  constexpr std::size_t kKeptItems = 1024;
  thread_local std::vector<Wire> items;
  items.clear();
  ReadFailure failure = body.read_list(items);
  if (!failure)
    make(items);
  if (items.capacity() > kKeptItems)
    std::vector<Wire>().swap(items);
  return failure;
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

// One decoder per message type, for both paths. Each reads `body` (which stays whole, for
// Unhandled) and sets `out` to the message, or returns the reading failure; `out` left empty
// means Unhandled without a failure.
using Decoder = ReadFailure (*)(const PushBody& body, std::string& account_id,
                                std::optional<WsMessage>& out);

ReadFailure decode_accounts(const PushBody& body, std::string&, std::optional<WsMessage>& out) {
  AccountsBody accounts;
  if (auto failure = body.read(accounts))
    return failure;
  out.emplace(WsMessage::Accounts{
      std::move(accounts.currentAccount),
      std::move(accounts.availableAccounts).value_or(std::vector<DxTradeAccount>{})});
  return std::nullopt;
}

ReadFailure decode_account_switched(const PushBody& body, std::string&,
                                    std::optional<WsMessage>& out) {
  // Only an object names the target: any other body, or a target that is no string, gives the
  // empty text.
  AccountSwitchedBody switched;
  if (body.is_object()) {
    if (auto failure = body.read(switched))
      return failure;
  }
  out.emplace(account_switched_message(std::move(switched.accountId).value_or("")));
  return std::nullopt;
}

ReadFailure decode_account_metrics(const PushBody& body, std::string& account_id,
                                   std::optional<WsMessage>& out) {
  AccountMetricsBody metrics;
  if (auto failure = body.read(metrics))
    return failure;
  if (metrics.allMetrics) {
    out.emplace(WsMessage::AccountMetrics{std::move(*metrics.allMetrics), std::move(account_id)});
  }
  return std::nullopt;
}

ReadFailure decode_orders(const PushBody& body, std::string& account_id,
                          std::optional<WsMessage>& out) {
  debug_line(
      [&] { return fmt::format("[ws] ORDERS raw body: {}", compact_json(body.to_generic())); });
  std::vector<Order> orders;
  if (auto failure = body.read_list(orders))
    return failure;
  out.emplace(orders_message(std::move(orders), account_id));
  return std::nullopt;
}

ReadFailure decode_positions(const PushBody& body, std::string& account_id,
                             std::optional<WsMessage>& out) {
  debug_line(
      [&] { return fmt::format("[ws] POSITIONS raw body: {}", compact_json(body.to_generic())); });
  std::vector<Position> positions;
  if (auto failure = body.read_list(positions))
    return failure;
  out.emplace(WsMessage::Positions{std::move(account_id), std::move(positions)});
  return std::nullopt;
}

ReadFailure decode_quote(const PushBody& body, std::string&, std::optional<WsMessage>& out) {
  return with_wire_items<QuoteWire>(
      body, [&](std::vector<QuoteWire>& items) { out.emplace(quote_message(items)); });
}

ReadFailure decode_trade(const PushBody& body, std::string&, std::optional<WsMessage>& out) {
  return with_wire_items<TradeWire>(
      body, [&](std::vector<TradeWire>& items) { out.emplace(trade_message(items)); });
}

ReadFailure decode_summary(const PushBody& body, std::string&, std::optional<WsMessage>& out) {
  // Read in full so that a faulty item fails the message; nothing of it is kept.
  return with_wire_items<SummaryWire>(
      body, [&](std::vector<SummaryWire>&) { out.emplace(WsMessage::Summary{}); });
}

ReadFailure decode_short_locate_destinations(const PushBody& body, std::string&,
                                             std::optional<WsMessage>& out) {
  ShortLocateDestinationsBody destinations;
  if (auto failure = body.read(destinations))
    return failure;
  out.emplace(WsMessage::ShortLocateDestinations{
      std::move(destinations.destinationCodes).value_or(std::vector<std::string>{})});
  return std::nullopt;
}

ReadFailure decode_instruments(const PushBody& body, std::string&, std::optional<WsMessage>& out) {
  std::vector<Instrument> instruments;
  if (auto failure = body.read_list(instruments))
    return failure;
  out.emplace(WsMessage::Instruments{std::move(instruments)});
  return std::nullopt;
}

struct TypeDecoder {
  std::string_view type;
  Decoder decode;
};

constexpr std::array<TypeDecoder, 10> kDecoders{{
    {"ACCOUNTS", decode_accounts},
    {"ACCOUNT_SWITCHED", decode_account_switched},
    {"ACCOUNT_METRICS", decode_account_metrics},
    {"ORDERS", decode_orders},
    {"POSITIONS", decode_positions},
    {"QUOTE", decode_quote},
    {"TRADE", decode_trade},
    {"SUMMARY", decode_summary},
    {"SHORT_LOCATE_DESTINATIONS", decode_short_locate_destinations},
    {"INSTRUMENTS", decode_instruments},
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
    // A failure, and a message that is Unhandled after all, fall back to the general path.
    if (!envelope.body || decoder.decode(PushBody(*envelope.body), account_id, message) ||
        !message) {
      return std::nullopt;
    }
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
    if (auto failure = decoder.decode(PushBody(envelope.body), account_id, message)) {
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

std::optional<WsMessage> decode_envelope_text_fast(std::string_view text,
                                                   std::size_t readable_after) {
  std::optional<WsMessage> message;
  with_fast_document(text, readable_after, kMaxEnvelopeDepth, [&](FastValue root) {
    FastEnvelope envelope;
    if (read_ws_envelope_fast(root, envelope))
      message = decode_fast(envelope);
    return true;
  });
  return message;
}

}  // namespace tidedesk::dxtrade
