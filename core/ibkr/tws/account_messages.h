/*
 * Declares the account messages as plain value structs, each with a compile-time id and a wire
 * name. Answers from the server carry an InMsg id and requests to it carry an OutMsg id. Equality
 * is defaulted field by field, so a decoded message can be compared with one built by hand. The
 * layout functions in the matching source file define each struct's field order. The X-macro list
 * at the end declares one layout per struct, and the source instantiates the same list, so a new
 * message must be added to the list and given a layout. The account summary and P&L messages pair
 * a request with its answers through request_id; the position and managed-account messages carry
 * no id.
 */
#pragma once

// The account messages, requests and answers: managed accounts, positions, the account
// summary and P&L.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/ibkr/tws/contract_messages.h"
#include "core/ibkr/tws/message_base.h"

namespace tidedesk::ibkr::tws {

struct ManagedAccounts {
  static constexpr InMsg kId = InMsg::ManagedAccts;
  static constexpr std::string_view kName = "MANAGED_ACCTS";
  // The text is kept unsplit here; the client splits it at commas and drops the empty names.
  std::string accounts;  // comma-separated codes, as sent
  bool operator==(const ManagedAccounts&) const = default;
};

// Carries no fields of its own; its layout writes only the version.
struct ReqManagedAccts {
  static constexpr OutMsg kId = OutMsg::ReqManagedAccts;
  static constexpr std::string_view kName = "REQ_MANAGED_ACCTS";
  bool operator==(const ReqManagedAccts&) const = default;
};

// POSITION (61).
struct PositionRow {
  static constexpr InMsg kId = InMsg::Position;
  static constexpr std::string_view kName = "POSITION";
  std::string account;
  Contract contract;
  // Both fields default to 0, so a default row equals a decoded row whose numbers were zero.
  double position = 0;
  double avg_cost = 0;
  bool operator==(const PositionRow&) const = default;
};

// Has no fields; it marks the end of the rows that answer a ReqPositions.
struct PositionEnd {
  static constexpr InMsg kId = InMsg::PositionEnd;
  static constexpr std::string_view kName = "POSITION_END";
  bool operator==(const PositionEnd&) const = default;
};

struct ReqPositions {
  static constexpr OutMsg kId = OutMsg::ReqPositions;
  static constexpr std::string_view kName = "REQ_POSITIONS";
  bool operator==(const ReqPositions&) const = default;
};

// The client sends this only when the last open positions stream is released.
struct CancelPositions {
  static constexpr OutMsg kId = OutMsg::CancelPositions;
  static constexpr std::string_view kName = "CANCEL_POSITIONS";
  bool operator==(const CancelPositions&) const = default;
};

// ACCOUNT_SUMMARY (63).
struct AccountSummaryRow {
  static constexpr InMsg kId = InMsg::AccountSummary;
  static constexpr std::string_view kName = "ACCOUNT_SUMMARY";
  // Must equal the id of the ReqAccountSummary that asked; the client routes rows and the end
  // marker to the subscription by this id.
  int32_t request_id = 0;
  std::string account;
  std::string tag;
  // Kept as text for every tag; no numeric conversion happens on decode.
  std::string value;
  std::string currency;
  bool operator==(const AccountSummaryRow&) const = default;
};

struct AccountSummaryEnd {
  static constexpr InMsg kId = InMsg::AccountSummaryEnd;
  static constexpr std::string_view kName = "ACCOUNT_SUMMARY_END";
  int32_t request_id = 0;
  bool operator==(const AccountSummaryEnd&) const = default;
};

// The client fills request_id from next_request_id, while group and tags are passed through
// exactly as the caller gave them.
struct ReqAccountSummary {
  static constexpr OutMsg kId = OutMsg::ReqAccountSummary;
  static constexpr std::string_view kName = "REQ_ACCOUNT_SUMMARY";
  int32_t request_id = 0;
  std::string group;
  std::string tags;
  bool operator==(const ReqAccountSummary&) const = default;
};

struct CancelAccountSummary {
  static constexpr OutMsg kId = OutMsg::CancelAccountSummary;
  static constexpr std::string_view kName = "CANCEL_ACCOUNT_SUMMARY";
  int32_t request_id = 0;
  bool operator==(const CancelAccountSummary&) const = default;
};

// PNL (94). Fields the negotiated server version does not carry are absent.
struct Pnl {
  static constexpr InMsg kId = InMsg::Pnl;
  static constexpr std::string_view kName = "PNL";
  int32_t request_id = 0;
  double daily_pnl = 0;
  // Stays unset below the threshold, so defaulted == tells an absent value from a 0 that was sent.
  std::optional<double> unrealized_pnl;  // server version 129 and later
  std::optional<double> realized_pnl;    // server version 135 and later
  bool operator==(const Pnl&) const = default;
};

struct ReqPnl {
  static constexpr OutMsg kId = OutMsg::ReqPnl;
  static constexpr std::string_view kName = "REQ_PNL";
  int32_t request_id = 0;
  std::string account;
  std::string model_code;
  bool operator==(const ReqPnl&) const = default;
};

struct CancelPnl {
  static constexpr OutMsg kId = OutMsg::CancelPnl;
  static constexpr std::string_view kName = "CANCEL_PNL";
  // The id names the ReqPnl stream to stop; the client sends this when that subscription is
  // released.
  int32_t request_id = 0;
  bool operator==(const CancelPnl&) const = default;
};

// The messages of this family, each once (see TIDEDESK_TWS_DECLARE_LAYOUT).
// clang-format off
#define TIDEDESK_TWS_ACCOUNT_MESSAGES(X) \
  X(ManagedAccounts)                     \
  X(ReqManagedAccts)                     \
  X(PositionRow)                         \
  X(PositionEnd)                         \
  X(ReqPositions)                        \
  X(CancelPositions)                     \
  X(AccountSummaryRow)                   \
  X(AccountSummaryEnd)                   \
  X(ReqAccountSummary)                   \
  X(CancelAccountSummary)                \
  X(Pnl)                                 \
  X(ReqPnl)                              \
  X(CancelPnl)
// clang-format on

TIDEDESK_TWS_ACCOUNT_MESSAGES(TIDEDESK_TWS_DECLARE_LAYOUT)

}  // namespace tidedesk::ibkr::tws
