#include "core/ibkr/tws/messages.h"

#include <type_traits>

#include <fmt/format.h>

#include "core/ibkr/tws/account_messages.h"
#include "core/ibkr/tws/contract_messages.h"
#include "core/ibkr/tws/field_io.h"
#include "core/ibkr/tws/order_messages.h"
#include "core/ibkr/tws/session_messages.h"

namespace tidedesk::ibkr::tws {

namespace {

// Builds the message of kind M in place inside `out` and reads its fields into it.
template <class M, class Variant>
void read_in_place(FieldIn& in, Variant& out, int sv) {
  layout(in, out.template emplace<M>(), sv);
}

// Reads the fields after the id into `out`; false for an id this client does not read.
bool read_incoming(FieldIn& in, int32_t id, Incoming& out, int sv) {
  switch (static_cast<InMsg>(id)) {
    case InMsg::OrderStatus:
      read_in_place<OrderStatus>(in, out, sv);
      return true;
    case InMsg::ErrMsg:
      read_in_place<Notice>(in, out, sv);
      return true;
    case InMsg::OpenOrder:
      read_in_place<OpenOrder>(in, out, sv);
      return true;
    case InMsg::NextValidId:
      read_in_place<NextValidId>(in, out, sv);
      return true;
    case InMsg::ContractData:
      read_in_place<ContractData>(in, out, sv);
      return true;
    case InMsg::ExecutionData:
      read_in_place<ExecutionData>(in, out, sv);
      return true;
    case InMsg::ManagedAccts:
      read_in_place<ManagedAccounts>(in, out, sv);
      return true;
    case InMsg::ContractDataEnd:
      read_in_place<ContractDataEnd>(in, out, sv);
      return true;
    case InMsg::OpenOrderEnd:
      read_in_place<OpenOrderEnd>(in, out, sv);
      return true;
    case InMsg::CommissionReport:
      read_in_place<CommissionReport>(in, out, sv);
      return true;
    case InMsg::Position:
      read_in_place<PositionRow>(in, out, sv);
      return true;
    case InMsg::PositionEnd:
      read_in_place<PositionEnd>(in, out, sv);
      return true;
    case InMsg::AccountSummary:
      read_in_place<AccountSummaryRow>(in, out, sv);
      return true;
    case InMsg::AccountSummaryEnd:
      read_in_place<AccountSummaryEnd>(in, out, sv);
      return true;
    case InMsg::SymbolSamples:
      read_in_place<SymbolSamples>(in, out, sv);
      return true;
    case InMsg::Pnl:
      read_in_place<Pnl>(in, out, sv);
      return true;
  }
  return false;
}

InMsg incoming_id(const Incoming& message) {
  static constexpr InMsg ids[] = {InMsg::OrderStatus,    InMsg::ErrMsg,
                                  InMsg::OpenOrder,      InMsg::NextValidId,
                                  InMsg::ContractData,   InMsg::ExecutionData,
                                  InMsg::ManagedAccts,   InMsg::ContractDataEnd,
                                  InMsg::OpenOrderEnd,   InMsg::CommissionReport,
                                  InMsg::Position,       InMsg::PositionEnd,
                                  InMsg::AccountSummary, InMsg::AccountSummaryEnd,
                                  InMsg::SymbolSamples,  InMsg::Pnl};
  return ids[message.index()];
}

OutMsg outgoing_id(const Outgoing& request) {
  static constexpr OutMsg ids[] = {OutMsg::StartApi,
                                   OutMsg::ReqManagedAccts,
                                   OutMsg::ReqPositions,
                                   OutMsg::CancelPositions,
                                   OutMsg::ReqAllOpenOrders,
                                   OutMsg::ReqAccountSummary,
                                   OutMsg::CancelAccountSummary,
                                   OutMsg::ReqPnl,
                                   OutMsg::CancelPnl,
                                   OutMsg::PlaceOrder,
                                   OutMsg::CancelOrder,
                                   OutMsg::ReqMatchingSymbols,
                                   OutMsg::ReqContractData};
  return ids[request.index()];
}

std::optional<Outgoing> empty_outgoing(int32_t id) {
  switch (static_cast<OutMsg>(id)) {
    case OutMsg::StartApi:
      return StartApi{};
    case OutMsg::ReqManagedAccts:
      return ReqManagedAccts{};
    case OutMsg::ReqPositions:
      return ReqPositions{};
    case OutMsg::CancelPositions:
      return CancelPositions{};
    case OutMsg::ReqAllOpenOrders:
      return ReqAllOpenOrders{};
    case OutMsg::ReqAccountSummary:
      return ReqAccountSummary{};
    case OutMsg::CancelAccountSummary:
      return CancelAccountSummary{};
    case OutMsg::ReqPnl:
      return ReqPnl{};
    case OutMsg::CancelPnl:
      return CancelPnl{};
    case OutMsg::PlaceOrder:
      return PlaceOrder{};
    case OutMsg::CancelOrder:
      return CancelOrder{};
    case OutMsg::ReqMatchingSymbols:
      return ReqMatchingSymbols{};
    case OutMsg::ReqContractData:
      return ReqContractData{};
  }
  return std::nullopt;
}

// Visits the fields after the id of whatever message `message` holds.
template <class IO, class Variant>
void message_fields(IO& io, Variant& message, int sv) {
  std::visit(
      [&](auto& m) {
        using M = std::decay_t<decltype(m)>;
        if constexpr (!std::is_same_v<M, OtherMessage> && !std::is_same_v<M, OtherRequest>)
          layout(io, m, sv);
      },
      message);
}

}  // namespace

bool is_warning_code(int32_t code) { return code >= 2100 && code < 2200; }

TwsResult<Incoming> decode_incoming(std::string_view body, int server_version) {
  // One result, returned as it stands: the record is built in its final place.
  TwsResult<Incoming> result(std::in_place);
  FieldIn in(body);
  int32_t id = in.reader().integer();
  if (!in.ok()) {
    result = protocol_error(fmt::format("unreadable message id: {}", *in.reader().problem()));
    return result;
  }
  if (!read_incoming(in, id, *result, server_version)) {
    result->emplace<OtherMessage>(OtherMessage{id});
    return result;
  }
  if (!in.ok()) {
    result = protocol_error(fmt::format("could not read {} message: {}", incoming_name(*result),
                                        *in.reader().problem()));
  }
  return result;
}

std::string encode_incoming(const Incoming& message, int server_version) {
  if (std::holds_alternative<OtherMessage>(message))
    return {};
  Incoming copy = message;
  FieldOut out;
  int32_t id = static_cast<int32_t>(incoming_id(copy));
  out.integer(id);
  message_fields(out, copy, server_version);
  return out.body();
}

std::string encode_outgoing(const Outgoing& request, int server_version) {
  if (std::holds_alternative<OtherRequest>(request))
    return {};
  Outgoing copy = request;
  FieldOut out;
  int32_t id = static_cast<int32_t>(outgoing_id(copy));
  out.integer(id);
  message_fields(out, copy, server_version);
  return out.body();
}

TwsResult<Outgoing> decode_outgoing(std::string_view body, int server_version) {
  FieldIn in(body);
  int32_t id = in.reader().integer();
  if (!in.ok())
    return protocol_error(fmt::format("unreadable request id: {}", *in.reader().problem()));
  auto request = empty_outgoing(id);
  if (!request)
    return Outgoing{OtherRequest{id}};
  message_fields(in, *request, server_version);
  if (auto* place = std::get_if<PlaceOrder>(&*request))
    place->order.order_id = place->order_id;
  if (!in.ok()) {
    return protocol_error(fmt::format("could not read {} request: {}", outgoing_name(*request),
                                      *in.reader().problem()));
  }
  return std::move(*request);
}

std::string_view incoming_name(const Incoming& message) {
  static constexpr std::string_view names[] = {"ORDER_STATUS",
                                               "ERR_MSG",
                                               "OPEN_ORDER",
                                               "NEXT_VALID_ID",
                                               "CONTRACT_DATA",
                                               "EXECUTION_DATA",
                                               "MANAGED_ACCTS",
                                               "CONTRACT_DATA_END",
                                               "OPEN_ORDER_END",
                                               "COMMISSION_REPORT",
                                               "POSITION",
                                               "POSITION_END",
                                               "ACCOUNT_SUMMARY",
                                               "ACCOUNT_SUMMARY_END",
                                               "SYMBOL_SAMPLES",
                                               "PNL",
                                               "OTHER"};
  return names[message.index()];
}

std::string_view outgoing_name(const Outgoing& request) {
  static constexpr std::string_view names[] = {"START_API",
                                               "REQ_MANAGED_ACCTS",
                                               "REQ_POSITIONS",
                                               "CANCEL_POSITIONS",
                                               "REQ_ALL_OPEN_ORDERS",
                                               "REQ_ACCOUNT_SUMMARY",
                                               "CANCEL_ACCOUNT_SUMMARY",
                                               "REQ_PNL",
                                               "CANCEL_PNL",
                                               "PLACE_ORDER",
                                               "CANCEL_ORDER",
                                               "REQ_MATCHING_SYMBOLS",
                                               "REQ_CONTRACT_DATA",
                                               "OTHER"};
  return names[request.index()];
}

}  // namespace tidedesk::ibkr::tws
