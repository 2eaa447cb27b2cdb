/*
 * Converts each decoded push message into broker-neutral state updates by visiting the message's
 * variant with ToUpdates, which holds a reference to the caller's output list and appends to it.
 * message_to_updates builds a fresh list through append_message_updates. quotes_to_updates wraps a
 * quote list in a Quote message first. Quote, Trade and Summary messages each add one update per
 * quote they carry. Unhandled messages add nothing and only hand a debug line to debug_line.
 */
#include "core/dxtrade/push_updates.h"

#include <algorithm>

#include <fmt/format.h>

#include "core/base/debug.h"
#include "core/base/utf8.h"
#include "core/dxtrade/json_text.h"
#include "core/json/json_writer.h"

namespace tidedesk::dxtrade {
namespace {

// Appends the updates of one message, each payload moved out of it.
class ToUpdates {
 public:
  // Holds only a reference, so the list must outlive the visitor; std::visit uses it within a
  // single call.
  explicit ToUpdates(std::vector<StateUpdate>& out) : out_(out) {}

  void operator()(WsMessage::Accounts& m) const {
    StateUpdate::Accounts update;
    // An absent current account stays absent in the update rather than becoming a default account.
    if (m.current)
      update.current = account_from_dxtrade(std::move(*m.current));
    update.available.reserve(m.available.size());
    for (DxTradeAccount& account : m.available) {
      update.available.push_back(account_from_dxtrade(std::move(account)));
    }
    out_.emplace_back(std::move(update));
  }
  void operator()(WsMessage::AccountSwitched& m) const {
    out_.emplace_back(StateUpdate::AccountSwitched{std::move(m.account_id)});
  }
  void operator()(WsMessage::AccountMetrics& m) const {
    out_.emplace_back(StateUpdate::AccountMetrics{std::move(m.metrics), std::move(m.account_id)});
  }
  void operator()(WsMessage::Orders& m) const {
    out_.emplace_back(StateUpdate::Orders{std::move(m.account_id), std::move(m.orders)});
  }
  void operator()(WsMessage::Positions& m) const {
    out_.emplace_back(StateUpdate::Positions{std::move(m.account_id), std::move(m.positions)});
  }
  void operator()(WsMessage::Instruments& m) const {
    out_.emplace_back(StateUpdate::Instruments{std::move(m.instruments)});
  }
  void operator()(WsMessage::Quote& m) const { quotes(m.quotes); }
  void operator()(WsMessage::Trade& m) const { quotes(m.quotes); }
  void operator()(WsMessage::Summary& m) const { quotes(m.quotes); }
  void operator()(WsMessage::ShortLocateDestinations& m) const {
    out_.emplace_back(StateUpdate::ShortLocateDestinations{std::move(m.codes)});
  }
  void operator()(WsMessage::Unhandled& m) const {
    // The line is handed over as a lambda. The body is compacted and cut to 200 characters, so a
    // large body still gives a short line.
    debug_line([&] {
      return fmt::format("[ws] Unhandled message type={} body={}", m.message_type,
                         cut_chars(compact_json(m.body), 200));
    });
  }

 private:
  void quotes(std::vector<Quote>& quotes) const {
    // Room for all of them at once, without giving up the list's doubling when it is kept.
    const std::size_t needed = out_.size() + quotes.size();
    // Reserving exactly `needed` on every message would grow the list by a few entries and copy it
    // each time. Taking at least double the capacity keeps appends amortised. Example: size 3,
    // capacity 4 and 5 quotes give needed 8, and max(8, 8) reserves 8. With size 3, capacity 10
    // and 5 quotes, no reserve is done.
    if (needed > out_.capacity())
      out_.reserve(std::max(needed, 2 * out_.capacity()));
    for (Quote& quote : quotes)
      out_.emplace_back(StateUpdate::Quote{std::move(quote)});
  }

  std::vector<StateUpdate>& out_;
};

}  // namespace

std::vector<StateUpdate> message_to_updates(WsMessage message) {
  std::vector<StateUpdate> updates;
  append_message_updates(std::move(message), updates);
  return updates;
}

void append_message_updates(WsMessage&& message, std::vector<StateUpdate>& updates) {
  // The message is an rvalue, so each handler may move payloads out. Afterwards the message's
  // payloads are left moved-from.
  std::visit(ToUpdates(updates), message.value);
}

Account account_from_dxtrade(DxTradeAccount account) {
  Account out;
  // The id may be any JSON value, so it is rendered as text. The other fields move across as they
  // are.
  out.id = value_to_text(account.id);
  out.account_code = std::move(account.accountCode);
  out.cash_type = std::move(account.cashType);
  out.trade_asset_types = std::move(account.tradeAssetTypes);
  out.currency = std::move(account.currency);
  out.paper_money = account.paperMoney;
  return out;
}

std::vector<StateUpdate> quotes_to_updates(std::vector<Quote> quotes) {
  return message_to_updates(WsMessage::Quote{std::move(quotes)});
}

}  // namespace tidedesk::dxtrade
