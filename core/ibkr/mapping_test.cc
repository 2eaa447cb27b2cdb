#include "core/ibkr/mapping.h"

#include <gtest/gtest.h>

namespace tidedesk::ibkr {
namespace {

TEST(IbkrMappingTest, AccountFromCode) {
  Account paper = account_from_code("DU123");
  EXPECT_EQ(paper.id, "DU123");
  EXPECT_EQ(paper.account_code, "DU123");
  EXPECT_EQ(paper.currency, "USD");
  EXPECT_EQ(paper.paper_money, true);
  EXPECT_FALSE(paper.cash_type.has_value());
  EXPECT_FALSE(paper.trade_asset_types.has_value());
  for (const char* live : {"U123", "du123", "D", "", "XDU1", "Du12"}) {
    SCOPED_TRACE(live);
    Account account = account_from_code(live);
    EXPECT_EQ(account.id, live);
    EXPECT_EQ(account.paper_money, false);
  }
}

TEST(IbkrMappingTest, TextTables) {
  struct Case {
    std::string (*fn)(std::string_view);
    const char* in;
    const char* want;
  };
  const Case cases[] = {
      {status_from_ib, "ApiPending", "PENDING"},
      {status_from_ib, "PendingSubmit", "PENDING"},
      {status_from_ib, "PreSubmitted", "PENDING"},
      {status_from_ib, "Submitted", "WORKING"},
      {status_from_ib, "Filled", "FILLED"},
      {status_from_ib, "Cancelled", "CANCELLED"},
      {status_from_ib, "ApiCancelled", "CANCELLED"},
      {status_from_ib, "Inactive", "REJECTED"},
      {status_from_ib, "PendingCancel", "PENDINGCANCEL"},
      {status_from_ib, "submitted", "SUBMITTED"},
      {status_from_ib, "", ""},
      {order_type_from_ib, "MKT", "MARKET"},
      {order_type_from_ib, "LMT", "LIMIT"},
      {order_type_from_ib, "STP", "STOP"},
      {order_type_from_ib, "STP LMT", "STOP_LIMIT"},
      {order_type_from_ib, "TRAIL", "TRAIL"},
      {order_type_from_ib, "lmt", "lmt"},
      {order_type_from_ib, "", ""},
      {tif_from_ib, "GTC", "GTC"},
      {tif_from_ib, "IOC", "IOC"},
      {tif_from_ib, "GTD", "GTD"},
      {tif_from_ib, "DAY", "DAY"},
      {tif_from_ib, "OPG", "DAY"},
      {tif_from_ib, "FOK", "DAY"},
      {tif_from_ib, "DTC", "DAY"},
      {tif_from_ib, "AUC", "DAY"},
      {tif_from_ib, "gtc", "DAY"},
      {security_type_text, "STK", "Stock"},
      {security_type_text, "FOP", "FuturesOption"},
      {security_type_text, "CASH", "ForexPair"},
      {security_type_text, "FUND", "MutualFund"},
      {security_type_text, "CFD", "CFD"},
      {security_type_text, "XYZ", "Other(\"XYZ\")"},
      {security_type_text, "stk", "Other(\"stk\")"},
      {security_type_text, "", "Other(\"\")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(c.fn(c.in), c.want);
  }
}

}  // namespace
}  // namespace tidedesk::ibkr
