#include "core/dxtrade/push_updates.h"

#include <fmt/format.h>

#include "core/debug.h"
#include "core/dxtrade/json_text.h"

namespace tidedesk::dxtrade {
namespace {

// A vector of one update; braced initialisation would copy the update out of the list.
std::vector<StateUpdate> one(StateUpdate update) {
  std::vector<StateUpdate> updates;
  updates.push_back(std::move(update));
  return updates;
}

struct ToUpdates {
  std::vector<StateUpdate> operator()(WsMessage::Accounts& m) const {
    StateUpdate::Accounts update;
    if (m.current)
      update.current = account_from_dxtrade(std::move(*m.current));
    update.available.reserve(m.available.size());
    for (DxTradeAccount& account : m.available) {
      update.available.push_back(account_from_dxtrade(std::move(account)));
    }
    return one(std::move(update));
  }
  std::vector<StateUpdate> operator()(WsMessage::AccountSwitched& m) const {
    return one(StateUpdate::AccountSwitched{std::move(m.account_id)});
  }
  std::vector<StateUpdate> operator()(WsMessage::AccountMetrics& m) const {
    return one(StateUpdate::AccountMetrics{std::move(m.metrics), std::move(m.account_id)});
  }
  std::vector<StateUpdate> operator()(WsMessage::Orders& m) const {
    return one(StateUpdate::Orders{std::move(m.account_id), std::move(m.orders)});
  }
  std::vector<StateUpdate> operator()(WsMessage::Positions& m) const {
    return one(StateUpdate::Positions{std::move(m.account_id), std::move(m.positions)});
  }
  std::vector<StateUpdate> operator()(WsMessage::Instruments& m) const {
    return one(StateUpdate::Instruments{std::move(m.instruments)});
  }
  std::vector<StateUpdate> operator()(WsMessage::Quote& m) const {
    return quotes_to_updates(std::move(m.quotes));
  }
  std::vector<StateUpdate> operator()(WsMessage::Trade& m) const {
    return quotes_to_updates(std::move(m.quotes));
  }
  std::vector<StateUpdate> operator()(WsMessage::Summary& m) const {
    return quotes_to_updates(std::move(m.quotes));
  }
  std::vector<StateUpdate> operator()(WsMessage::ShortLocateDestinations& m) const {
    return one(StateUpdate::ShortLocateDestinations{std::move(m.codes)});
  }
  std::vector<StateUpdate> operator()(WsMessage::Unhandled& m) const {
    debug_line([&] {
      return fmt::format("[ws] Unhandled message type={} body={}", m.message_type,
                         cut_chars(compact_json(m.body), 200));
    });
    return {};
  }
};

}  // namespace

std::vector<StateUpdate> message_to_updates(WsMessage message) {
  return std::visit(ToUpdates{}, message.value);
}

Account account_from_dxtrade(DxTradeAccount account) {
  Account out;
  out.id = value_to_text(account.id);
  out.account_code = std::move(account.accountCode);
  out.cash_type = std::move(account.cashType);
  out.trade_asset_types = std::move(account.tradeAssetTypes);
  out.currency = std::move(account.currency);
  out.paper_money = account.paperMoney;
  return out;
}

std::vector<StateUpdate> quotes_to_updates(std::vector<Quote> quotes) {
  std::vector<StateUpdate> updates;
  updates.reserve(quotes.size());
  for (Quote& quote : quotes)
    updates.push_back(StateUpdate::Quote{std::move(quote)});
  return updates;
}

}  // namespace tidedesk::dxtrade
