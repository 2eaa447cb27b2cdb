#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "testing/fake_dxtrade_server.h"

namespace tidedesk::testing {

// One account of the fake DXtrade server with what its push stream reports.
struct FakeDxAccount {
  std::string id;
  bool paper = true;
  std::string currency = "USD";
  nlohmann::json metrics = nullptr;                    // the allMetrics object; null: none sent
  nlohmann::json positions = nlohmann::json::array();  // POSITIONS body
  nlohmann::json orders = nlohmann::json::array();     // ORDERS body
};

// How the push stream of each connection behaves.
enum class FakeStreamPacing {
  // A tracking-id frame, then ACCOUNTS, the current account's metrics, positions and orders in
  // frames of their own at once, then one metrics frame per tick.
  AccountsThenTicks,
  // A tracking-id frame, then one metrics frame per tick and never an ACCOUNTS message.
  NeverAccounts,
  // Closes the stream right after the handshake.
  CloseAtOnce,
  // A tracking-id frame, then POSITIONS frames of about `flood_frame_bytes`, each for an account
  // id not seen before, as fast as the client reads, for `flood_for`; then a close. Never an
  // ACCOUNTS message.
  PositionsFlood,
  // A tracking-id frame, then the frames of `flood_frames`, as fast as the client reads, for
  // `flood_for`; then a close. Never an ACCOUNTS message.
  FramesFlood,
};

struct FakeDxTradeOptions {
  std::string username = "demo";
  std::string password = "demo-password";
  std::string csrf_token = "csrf-9f2c";
  std::vector<FakeDxAccount> accounts;
  std::string current;  // the account current at the start; "" for none
  FakeStreamPacing pacing = FakeStreamPacing::AccountsThenTicks;
  // The pacing of the first stream connections, in order; later ones follow `pacing`.
  std::vector<FakeStreamPacing> stream_pacing;
  std::chrono::milliseconds tick{1000};
  int max_ticks = 60;  // a stream ends (closed) after this many ticks
  bool pings = false;  // a ping ahead of every tick frame
  // Text frames sent as they are right after the ACCOUNTS frame, ahead of the current account's
  // metrics, positions and orders (AccountsThenTicks).
  std::vector<std::string> frames_after_accounts;
  // ORDERS bodies pushed, one frame each, on the open streams after a history request; the
  // stream is closed after them when `close_after_history` is set.
  std::vector<nlohmann::json> history_batches;
  bool close_after_history = true;
  // Misbehaviour: after a history request, ORDERS frames of about `flood_frame_bytes` for the
  // current account, as fast as the client reads, for `flood_for`; then a close.
  bool flood_history = false;
  std::chrono::milliseconds flood_for{0};
  std::size_t flood_frame_bytes = 80 * 1024;
  // Frame n (n = 0, 1, ...) of a FramesFlood, and of a history flood in place of the ORDERS of
  // `flood_frame_bytes` when set.
  std::function<std::string(std::size_t)> flood_frames;
};

// Sets up the push flood `name` on `options` and gives the command it is aimed at, or nullptr for
// an unknown name. Before any ACCOUNTS message, for `status`: "positions" (POSITIONS of 80 KB for
// ever new accounts), "metrics" (ACCOUNT_METRICS for ever new accounts, 100 in a frame),
// "empty-orders" (ORDERS of 50,000 empty orders for ever new accounts), "big-frame" (frames of
// 16.5 MB, each 110 such ORDERS). After the history request, for `probe-history`: "orders"
// (ORDERS of 350 KB), "big-frame-history" (the frames of "big-frame"), "big-updates" (ORDERS of
// 100,000 empty orders). Each lasts `flood_for`, which the caller sets.
const char* set_push_flood(std::string_view name, FakeDxTradeOptions& options);

// A fake DXtrade trading server on top of FakeDxTradeServer: the login page with its CSRF token
// and session cookie, the JSON login (checked against the configured login), the account switch
// (which changes the account of later stream connections), the order-history request (which
// pushes `history_batches`) and the Atmosphere push stream at /client/connector.
class FakeDxTrade {
 public:
  explicit FakeDxTrade(FakeDxTradeOptions options);
  ~FakeDxTrade();
  FakeDxTrade(const FakeDxTrade&) = delete;
  FakeDxTrade& operator=(const FakeDxTrade&) = delete;

  FakeDxTradeServer& server();
  std::string base_url() const;
  // The account that the next stream connection reports as current.
  std::string current_account() const;
  // Stream connections accepted so far.
  int stream_connections() const;

  // The tracking id sent on stream connection `index` (from 0).
  static std::string tracking_id(int index);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// A demo set-up: one paper account with metrics, two positions and two pending orders.
FakeDxTradeOptions demo_dxtrade_options();

}  // namespace tidedesk::testing
