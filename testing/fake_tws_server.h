#pragma once

// A scripted TWS / IB Gateway on 127.0.0.1 for tests, speaking the same codec as the client.
// It answers the handshake with min(its server version, the client's highest), sends
// MANAGED_ACCTS, NEXT_VALID_ID and the usual 2104/2106/2158 notices after START_API, answers
// each request from its script, and records every request it decodes. It can misbehave on cue.
//
// Each accepted connection is served by a thread of its own; all of them are stopped and joined
// by stop() or the destructor. The script may be changed between connections (set_script); a
// connection reads the script once, when it is accepted.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/ibkr/tws/messages.h"

namespace tidedesk::testing {

struct FakeTwsScript {
  int server_version = 176;  // the highest version this server speaks
  std::string connection_time = "20260115 09:30:00 EST";
  std::string managed_accounts = "DU111";
  int32_t next_valid_id = 1;
  // Sent after NEXT_VALID_ID on every connection (ERR_MSG with id -1 and these codes).
  std::vector<int32_t> connect_notice_codes = {2104, 2106, 2158};
  // Sent after the connect notices: order events and anything else a test wants pushed.
  std::vector<ibkr::tws::Incoming> after_connect;
  // Message bodies sent as given (framed) after `after_connect`: what the codec cannot write.
  std::vector<std::string> after_connect_raw;

  std::vector<ibkr::tws::PositionRow> positions;  // then POSITION_END
  // The answer to REQ_ALL_OPEN_ORDERS, in order; OPEN_ORDER_END follows.
  std::vector<ibkr::tws::Incoming> open_orders;
  // ACCOUNT_SUMMARY rows (their request id is set to the request's), then ACCOUNT_SUMMARY_END.
  std::vector<ibkr::tws::AccountSummaryRow> account_summary;
  std::vector<ibkr::tws::Pnl> pnl_updates;  // sent after REQ_PNL with its request id
  std::vector<ibkr::tws::ContractDescription> symbol_samples;
  std::vector<ibkr::tws::ContractDetails> contract_details;  // then CONTRACT_DATA_END
  // When set, REQ_MATCHING_SYMBOLS / REQ_CONTRACT_DATA get this ERR_MSG (id = request id).
  std::optional<ibkr::tws::Notice> symbol_search_error;
  std::optional<ibkr::tws::Notice> contract_details_error;
  // CANCEL_ORDER is answered with notice 202 and an ORDER_STATUS of this text ("" = nothing).
  std::string cancel_status = "Cancelled";

  // Misbehaviours.
  bool close_during_handshake = false;  // read the client's handshake, then close
  bool reset_during_handshake = false;  // read the client's handshake, then reset
  int reset_managed_accounts = 0;       // reset the connection on the first N REQ_MANAGED_ACCTS
  bool never_answer_handshake = false;  // read the handshake and stay silent
  bool never_answer_requests = false;   // finish the start, then answer no request
  // Send the rows of these answers but never their end marker (no rows: no answer at all).
  bool positions_without_end = false;
  bool open_orders_without_end = false;
  bool account_summary_without_end = false;
  // Answer REQ_POSITIONS with the `positions` rows over and over, without end, until the
  // connection ends or the server stops.
  bool endless_positions = false;
  // Reset the connection in the middle of the answer to REQ_POSITIONS / REQ_ALL_OPEN_ORDERS,
  // after this many of its messages (-1: never), on the first `cut_answers` such answers (over
  // all connections; later ones go whole).
  int reset_positions_after = -1;
  int reset_open_orders_after = -1;
  int cut_answers = 1;
  // When set, the answers to REQ_POSITIONS, REQ_ALL_OPEN_ORDERS and REQ_ACCOUNT_SUMMARY are
  // their rows over and over, one each this often, and never their end marker.
  std::optional<std::chrono::milliseconds> trickle_rows;
  // When set, this message body (framed) is sent over and over after the start, for
  // `flood_for` or until the connection ends, while requests are answered as usual.
  std::optional<std::string> flood_body;
  std::chrono::milliseconds flood_for{5000};
};

// A script with data in every answer: two positions of DU111 and one of DU222, an open order
// with its status, account-summary rows, two P&L updates, two symbol samples, one contract.
FakeTwsScript sample_tws_script();

// A position row of a stock and an account-summary row, as TWS sends them.
ibkr::tws::PositionRow position_row(std::string account, std::string symbol, int32_t con_id,
                                    double position, double avg_cost);
ibkr::tws::AccountSummaryRow summary_row(std::string account, std::string tag, std::string value,
                                         std::string currency = "USD");

// A plain limit order as TWS reports it: `id` as both order ids, a stock, BUY `quantity` LMT at
// `limit_price`, GTC, status Submitted.
ibkr::tws::OpenOrder limit_open_order(int32_t id, std::string account, std::string symbol,
                                      double quantity = 5, double limit_price = 12.5);

// One request the server decoded.
struct RecordedTwsRequest {
  int connection = 0;  // 1 for the first accepted connection, and so on
  int server_version = 0;
  ibkr::tws::Outgoing request;
};

class FakeTwsServer {
 public:
  explicit FakeTwsServer(FakeTwsScript script = {});
  ~FakeTwsServer();
  FakeTwsServer(const FakeTwsServer&) = delete;
  FakeTwsServer& operator=(const FakeTwsServer&) = delete;

  int port() const { return port_; }
  std::string address() const;  // "127.0.0.1:{port}"

  void set_script(FakeTwsScript script);

  // Every decoded request so far, in arrival order (over all connections).
  std::vector<RecordedTwsRequest> requests() const;
  // The decoded requests of one kind.
  template <class R>
  std::vector<R> requests_of() const {
    std::vector<R> out;
    for (auto& r : requests()) {
      if (auto* p = std::get_if<R>(&r.request))
        out.push_back(*p);
    }
    return out;
  }
  // Waits until `count` requests of kind R have arrived; false on time-out.
  template <class R>
  bool wait_for(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    return wait_until_recorded([&] { return requests_of_locked<R>() >= count; }, timeout);
  }
  // How many request bodies could not be decoded.
  int undecodable_requests() const;
  // Connections accepted so far.
  int connections() const;

  // Sends a message to every connection that has finished its start.
  void push(const ibkr::tws::Incoming& message);
  // Sends one message body as given (framed), for messages the codec does not know.
  void push_raw(const std::string& body);
  // Closes every connection (orderly) / resets every connection.
  void close_connections();
  void reset_connections();

  // A callback for each decoded request (called on the connection's thread).
  void on_request(std::function<void(const RecordedTwsRequest&)> callback);

  void stop();

 private:
  struct Conn;
  void accept_loop();
  void serve(std::shared_ptr<Conn> conn);
  // True when the answer being sent is to be cut (counts it).
  bool take_cut(const FakeTwsScript& script);
  bool wait_until_recorded(const std::function<bool()>& done, std::chrono::milliseconds timeout);
  template <class R>
  std::size_t requests_of_locked() const {
    std::size_t n = 0;
    for (auto& r : recorded_)
      n += std::holds_alternative<R>(r.request) ? 1 : 0;
    return n;
  }

  struct State;
  int listen_fd_ = -1;
  int port_ = 0;
  mutable std::mutex mu_;
  std::condition_variable recorded_cv_;
  FakeTwsScript script_;                                     // Guarded by mu_.
  std::vector<RecordedTwsRequest> recorded_;                 // Guarded by mu_.
  int undecodable_ = 0;                                      // Guarded by mu_.
  int resets_done_ = 0;                                      // Guarded by mu_.
  int answers_cut_ = 0;                                      // Guarded by mu_.
  int connection_count_ = 0;                                 // Guarded by mu_.
  bool stopping_ = false;                                    // Guarded by mu_.
  std::vector<std::shared_ptr<Conn>> conns_;                 // Guarded by mu_.
  std::function<void(const RecordedTwsRequest&)> callback_;  // Guarded by mu_.
  std::unique_ptr<State> state_;
};

}  // namespace tidedesk::testing
