#include "core/ibkr/mapping.h"

#include <utility>

#include "core/ibkr/text_rules.h"

namespace tidedesk::ibkr {

Account account_from_code(std::string_view code) {
  Account account;
  account.id = std::string(code);
  account.account_code = std::string(code);
  account.currency = "USD";
  account.paper_money = code.substr(0, 2) == "DU";
  return account;
}

std::string status_from_ib(std::string_view status) {
  if (status == "ApiPending" || status == "PendingSubmit" || status == "PreSubmitted") {
    return "PENDING";
  }
  if (status == "Submitted")
    return "WORKING";
  if (status == "Filled")
    return "FILLED";
  if (status == "Cancelled" || status == "ApiCancelled")
    return "CANCELLED";
  if (status == "Inactive")
    return "REJECTED";
  return upper_case(status);
}

std::string order_type_from_ib(std::string_view order_type) {
  if (order_type == "MKT")
    return "MARKET";
  if (order_type == "LMT")
    return "LIMIT";
  if (order_type == "STP")
    return "STOP";
  if (order_type == "STP LMT")
    return "STOP_LIMIT";
  return std::string(order_type);
}

std::string tif_from_ib(std::string_view tif) {
  if (tif == "GTC" || tif == "IOC" || tif == "GTD")
    return std::string(tif);
  return "DAY";
}

std::string security_type_text(std::string_view sec_type) {
  static constexpr std::pair<std::string_view, std::string_view> kNames[] = {
      {"STK", "Stock"},         {"OPT", "Option"},      {"FUT", "Future"}, {"IND", "Index"},
      {"FOP", "FuturesOption"}, {"CASH", "ForexPair"},  {"BAG", "Spread"}, {"WAR", "Warrant"},
      {"BOND", "Bond"},         {"CMDTY", "Commodity"}, {"NEWS", "News"},  {"FUND", "MutualFund"},
      {"CRYPTO", "Crypto"},     {"CFD", "CFD"},
  };
  for (const auto& [code, name] : kNames) {
    if (code == sec_type)
      return std::string(name);
  }
  return "Other(" + quoted_text(sec_type) + ")";
}

}  // namespace tidedesk::ibkr
