#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/dxtrade/ws_envelope.h"
#include "core/trading/records.h"

namespace tidedesk::dxtrade {

// One account as DXtrade describes it in an ACCOUNTS message. `id` is kept whole, whatever its
// JSON type (null included); the account state's Account is made from it later.
struct DxTradeAccount {
  nlohmann::json id;
  std::optional<std::string> accountCode;
  std::optional<bool> paperMoney;
  std::optional<std::string> cashType;
  std::optional<std::vector<std::string>> tradeAssetTypes;
  std::optional<std::string> currency;

  bool operator==(const DxTradeAccount&) const = default;
};

// One decoded push message: a plain value that owns its payload. The account ids of
// AccountMetrics, Orders and Positions are the envelope's accountId as text (value_to_text), the
// empty text when the envelope has none.
struct WsMessage {
  struct Accounts {
    std::optional<DxTradeAccount> current;
    std::vector<DxTradeAccount> available;
    bool operator==(const Accounts&) const = default;
  };
  struct AccountSwitched {
    std::string account_id;
    bool operator==(const AccountSwitched&) const = default;
  };
  struct AccountMetrics {
    tidedesk::AccountMetrics metrics;
    std::string account_id;
    bool operator==(const AccountMetrics&) const = default;
  };
  struct Orders {
    std::string account_id;
    std::vector<Order> orders;
    bool operator==(const Orders&) const = default;
  };
  struct Positions {
    std::string account_id;
    std::vector<Position> positions;
    bool operator==(const Positions&) const = default;
  };
  struct Instruments {
    std::vector<Instrument> instruments;
    bool operator==(const Instruments&) const = default;
  };
  struct Quote {
    std::vector<tidedesk::Quote> quotes;
    bool operator==(const Quote&) const = default;
  };
  struct Trade {
    std::vector<tidedesk::Quote> quotes;
    bool operator==(const Trade&) const = default;
  };
  struct Summary {
    std::vector<tidedesk::Quote> quotes;  // Always empty: summaries carry no prices we keep.
    bool operator==(const Summary&) const = default;
  };
  struct ShortLocateDestinations {
    std::vector<std::string> codes;
    bool operator==(const ShortLocateDestinations&) const = default;
  };
  // A type that is none of the above, or a body that could not be read: the envelope's type and
  // body, unchanged.
  struct Unhandled {
    std::string message_type;
    nlohmann::json body;
    bool operator==(const Unhandled&) const = default;
  };

  using Variant =
      std::variant<Accounts, AccountSwitched, AccountMetrics, Orders, Positions, Instruments, Quote,
                   Trade, Summary, ShortLocateDestinations, Unhandled>;

  // From any one of the variants above.
  template <class V>
  requires(!std::is_same_v<std::decay_t<V>, WsMessage> && std::is_constructible_v<Variant, V>)
      WsMessage(V&& v)
      : value(std::forward<V>(v)) {}

  template <class V>
  bool is() const {
    return std::holds_alternative<V>(value);
  }
  template <class V>
  const V* get_if() const {
    return std::get_if<V>(&value);
  }
  template <class V>
  V* get_if() {
    return std::get_if<V>(&value);
  }

  bool operator==(const WsMessage&) const = default;

  Variant value;
};

// Turns one envelope, taken over, into exactly one message. The body is read by the message
// type (compared exactly): ACCOUNTS, ACCOUNT_SWITCHED, ACCOUNT_METRICS, ORDERS, POSITIONS, QUOTE,
// TRADE, SUMMARY, SHORT_LOCATE_DESTINATIONS, INSTRUMENTS. Orders left partly empty by DXtrade are
// completed (account, instrument, side, tif, issue and transaction times). Never fails: an
// unknown type, a body that cannot be read, or metrics without values give Unhandled with the
// envelope's type and body; reading is all or nothing per message. With the debug switch on it
// writes "[ws]" lines (raw ORDERS and POSITIONS bodies, the switch target, each reading failure);
// with it off, nothing. Keeps no state; safe on any thread.
WsMessage decode_message(WsEnvelope envelope);

// Reads the text of one envelope straight into its message, without generic values for what
// becomes records: the message that read_ws_envelope and decode_message give for the same text,
// or absent where only they can give it (the text is no envelope or fails the fast reader, a body
// fails to read, metrics without values). The decoder's debug lines are written as
// decode_message writes them, but not the reading failures', so with the debug switch on the
// general path is the one to take. Keeps no state; safe on any thread.
// `readable_after` is as for with_fast_document (core/json/json_fast.h).
std::optional<WsMessage> decode_envelope_text_fast(std::string_view text,
                                                   std::size_t readable_after = 0);

}  // namespace tidedesk::dxtrade
