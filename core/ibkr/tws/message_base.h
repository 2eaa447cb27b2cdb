#pragma once

// What every TWS message family shares: the server versions this client speaks and those from
// which a message changes, the message ids, and the declaration of a message's layout.

#include <cstdint>

namespace tidedesk::ibkr::tws {

// The range of server versions this client speaks; the handshake offers exactly this range.
inline constexpr int kMinServerVersion = 100;
inline constexpr int kMaxServerVersion = 200;

// Server versions from which a message changes (inclusive).
namespace sv {
inline constexpr int kPegBench = 102;
inline constexpr int kModelsSupport = 103;
inline constexpr int kExtOperator = 105;
inline constexpr int kSoftDollarTier = 106;
inline constexpr int kMatchingSymbols = 108;
inline constexpr int kMdSizeMultiplier = 110;
inline constexpr int kCashQty = 111;
inline constexpr int kAggGroup = 121;
inline constexpr int kUnderlyingInfo = 122;
inline constexpr int kMarketRules = 126;
inline constexpr int kPnl = 127;
inline constexpr int kUnrealizedPnl = 129;
inline constexpr int kMarketCapPrice = 131;
inline constexpr int kRealExpirationDate = 134;
inline constexpr int kRealizedPnl = 135;
inline constexpr int kLastLiquidity = 136;
inline constexpr int kDecisionMaker = 138;
inline constexpr int kMifidExecution = 139;
inline constexpr int kAutoPriceForHedge = 141;
inline constexpr int kWhatIfExtFields = 142;
inline constexpr int kOrderContainer = 145;
inline constexpr int kDPegOrders = 148;
inline constexpr int kPriceMgmtAlgo = 151;
inline constexpr int kStockType = 152;
inline constexpr int kDuration = 158;
inline constexpr int kPostToAts = 160;
inline constexpr int kAutoCancelParent = 162;
inline constexpr int kFractionalSizeSupport = 163;
inline constexpr int kSizeRules = 164;
inline constexpr int kAdvancedOrderReject = 166;
inline constexpr int kManualOrderTime = 169;
inline constexpr int kPegBestPegMidOffsets = 170;
inline constexpr int kBondIssuerId = 176;
inline constexpr int kFaProfileDesupport = 177;
inline constexpr int kPendingPriceRevision = 178;
inline constexpr int kFundDataFields = 180;
inline constexpr int kLastTradeDate = 182;
inline constexpr int kCustomerAccount = 183;
inline constexpr int kProfessionalCustomer = 184;
inline constexpr int kBondAccruedInterest = 185;
inline constexpr int kIneligibilityReasons = 186;
inline constexpr int kRfqFields = 187;
inline constexpr int kUndoRfqFields = 190;
inline constexpr int kIncludeOvernight = 189;
inline constexpr int kCmeTaggingFields = 192;
inline constexpr int kCmeTaggingFieldsInOpenOrder = 193;
inline constexpr int kErrorTime = 194;
inline constexpr int kOrderPreviewFields = 195;
inline constexpr int kSubmitter = 198;
inline constexpr int kImbalanceOnly = 199;
}  // namespace sv

// Message ids. Incoming (server -> client) and outgoing (client -> server) ids overlap, so they
// live in two enums.
enum class InMsg : int {
  OrderStatus = 3,
  ErrMsg = 4,
  OpenOrder = 5,
  NextValidId = 9,
  ContractData = 10,
  ExecutionData = 11,
  ManagedAccts = 15,
  ContractDataEnd = 52,
  OpenOrderEnd = 53,
  CommissionReport = 59,
  Position = 61,
  PositionEnd = 62,
  AccountSummary = 63,
  AccountSummaryEnd = 64,
  SymbolSamples = 79,
  Pnl = 94,
};

enum class OutMsg : int {
  PlaceOrder = 3,
  CancelOrder = 4,
  ReqContractData = 9,
  ReqAllOpenOrders = 16,
  ReqManagedAccts = 17,
  ReqPositions = 61,
  ReqAccountSummary = 62,
  CancelAccountSummary = 63,
  CancelPositions = 64,
  StartApi = 71,
  ReqMatchingSymbols = 81,
  ReqPnl = 92,
  CancelPnl = 93,
};

// Declares the layout of message M: its fields after the id, visited with FieldIn or FieldOut
// (field_io.h). Each family header lists its messages once, in a TIDEDESK_TWS_*_MESSAGES(X)
// list; that list declares the layouts here and instantiates both directions of each in the
// family's .cc file (TIDEDESK_TWS_INSTANTIATE_LAYOUT), so no message can be left out of one.
#define TIDEDESK_TWS_DECLARE_LAYOUT(M) \
  template <class IO>                  \
  void layout(IO& io, M& m, int server_version);

}  // namespace tidedesk::ibkr::tws
