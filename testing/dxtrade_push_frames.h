#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace tidedesk::testing {

// Push frames as a DXtrade server sends them on its Atmosphere WebSocket.

// The first frame of a connection: "<length>|<tracking id>|0|X|".
std::string tracking_frame(std::string_view tracking_id);

// One envelope as a frame: "<length>|<json>" with the JSON text's length in bytes.
std::string push_frame(std::string_view type, const nlohmann::json& account_id,
                       const nlohmann::json& body);

// Several envelopes in one frame, each preceded by its own length.
std::string push_frames(const nlohmann::json& envelopes);

// The envelope bodies of the common messages.
nlohmann::json dx_account(std::string_view id, bool paper, std::string_view currency = "USD");
// ACCOUNTS with `current` (null for none) and the available accounts.
std::string accounts_frame(const nlohmann::json& current, const nlohmann::json& available);
// ORDERS for the account with `count` simple limit orders numbered from `first_id`.
nlohmann::json sample_orders(int count, int first_id = 1, std::string_view account_id = "");

}  // namespace tidedesk::testing
