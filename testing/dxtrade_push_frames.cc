/*
 * Builds the text of DXtrade push frames for tests: a tracking handshake frame, and envelope
 * frames in which each JSON text is preceded by its byte length and "|". push_frame wraps one
 * envelope and hands it to push_frames, which joins the length-prefixed dumps. accounts_frame
 * builds on push_frame, while dx_account and sample_orders only produce JSON bodies to put into
 * such envelopes.
 */
#include "testing/dxtrade_push_frames.h"

#include <fmt/format.h>

namespace tidedesk::testing {

std::string tracking_frame(std::string_view tracking_id) {
  std::string message = fmt::format("{}|0|X|", tracking_id);
  // The length counts only the message after the separator: tracking id "abc" gives message
  // "abc|0|X|" of 8 bytes, so the frame is "8|abc|0|X|".
  return fmt::format("{}|{}", message.size(), message);
}

std::string push_frame(std::string_view type, const nlohmann::json& account_id,
                       const nlohmann::json& body) {
  // nlohmann::json objects are sorted maps, so the dump lists the keys as accountId, body, type,
  // whatever order they are written in here; a null account_id dumps as null.
  nlohmann::json envelope = {{"type", type}, {"accountId", account_id}, {"body", body}};
  return push_frames(nlohmann::json::array({envelope}));
}

std::string push_frames(const nlohmann::json& envelopes) {
  std::string out;
  for (const auto& e : envelopes) {
    std::string text = e.dump();
    // Envelopes are joined with no separator between them, so a reader splits them by their
    // lengths alone; size() counts bytes, not characters.
    out += fmt::format("{}|{}", text.size(), text);
  }
  return out;
}

nlohmann::json dx_account(std::string_view id, bool paper, std::string_view currency) {
  return {{"id", id},
          {"accountCode", id},
          {"paperMoney", paper},
          {"cashType", "MARGIN"},
          {"tradeAssetTypes", {"STOCK", "OPTION"}},
          {"currency", currency}};
}

std::string accounts_frame(const nlohmann::json& current, const nlohmann::json& available) {
  return push_frame("ACCOUNTS", nullptr,
                    {{"currentAccount", current}, {"availableAccounts", available}});
}

nlohmann::json sample_orders(int count, int first_id, std::string_view account_id) {
  nlohmann::json orders = nlohmann::json::array();
  for (int i = 0; i < count; ++i) {
    int id = first_id + i;
    // Quantity and price grow with the position in the batch: i = 1 gives quantity 20 and
    // limitPrice 151.5, and the single leg repeats both with nothing filled.
    orders.push_back({{"account", account_id},
                      {"orderId", id},
                      {"orderCode", fmt::format("OC{}", id)},
                      {"type", "LIMIT"},
                      {"instrument", "AAPL"},
                      {"status", "WORKING"},
                      {"finalStatus", false},
                      {"side", "BUY"},
                      {"tif", "DAY"},
                      {"orderChainId", id},
                      {"quantity", 10 * (i + 1)},
                      {"limitPrice", 150.5 + i},
                      {"legs",
                       {{{"instrument", "AAPL"},
                         {"positionEffect", "OPENING"},
                         {"price", 150.5 + i},
                         {"legRatio", 1},
                         {"quantity", 10 * (i + 1)},
                         {"filledQuantity", 0},
                         {"remainingQuantity", 10 * (i + 1)}}}}});
  }
  return orders;
}

}  // namespace tidedesk::testing
