#pragma once

#include <vector>

#include "core/dxtrade/push_decode.h"
#include "core/trading/records.h"
#include "core/trading/state.h"

namespace tidedesk::dxtrade {

// Turns one decoded push message, taken over, into the state updates it stands for, in the order
// they are to be applied: one update per message, except quotes and trades (one per quote) and
// summaries and unhandled messages (none). Payloads move from the message into the updates, and
// account ids stay exactly as decoded. With the debug switch on, an unhandled message writes one
// "[ws] Unhandled message ..." line. Never fails; safe on any thread.
std::vector<StateUpdate> message_to_updates(WsMessage message);

// The same updates, appended to `updates` after what it holds, so that a caller handling message
// after message can keep one list and its memory. The payloads move out of `message`.
void append_message_updates(WsMessage&& message, std::vector<StateUpdate>& updates);

// The broker-neutral account of a DXtrade account record, taken over: the id as text
// (value_to_text, so null gives the empty text), everything else moved unchanged.
Account account_from_dxtrade(DxTradeAccount account);

// One StateUpdate::Quote per quote, in list order; none merged or dropped.
std::vector<StateUpdate> quotes_to_updates(std::vector<Quote> quotes);

}  // namespace tidedesk::dxtrade
