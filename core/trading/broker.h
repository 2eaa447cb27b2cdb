#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "core/base/channel.h"
#include "core/base/result.h"
#include "core/trading/records.h"
#include "core/trading/state.h"

namespace tidedesk {

// The operations of one connected broker, implemented once per connector. A Broker lives in a
// std::shared_ptr shared by the session, the stream starter and the connector's background
// threads, and may be called from several threads at once: each implementation guards its own
// mutable parts. Texts are passed by reference and copied where kept. The operations are
// declared in their fixed slot order.
class Broker {
 public:
  virtual ~Broker() = default;

  // The broker's answer or a confirmation text.
  virtual Result<std::string> place_order(const std::string& symbol, const std::string& side,
                                          const std::string& order_type, double quantity,
                                          std::optional<double> limit_price,
                                          const std::string& time_in_force,
                                          const std::optional<std::string>& position_effect,
                                          const std::optional<std::string>& instrument_id) = 0;
  virtual Result<std::string> cancel_order(const std::string& account_id,
                                           const std::string& order_id) = 0;
  virtual Result<std::string> close_position(const std::string& position_code,
                                             const std::string& symbol) = 0;
  virtual Result<std::vector<SymbolMatch>> search_symbols(const std::string& text) = 0;
  virtual Result<Instrument> instrument_details(const std::string& symbol) = 0;
  virtual Status switch_account(const std::string& account_id) = 0;
  virtual Status subscribe_market_data(const std::vector<std::string>& symbols) = 0;
  virtual Result<std::vector<Position>> fetch_positions() = 0;
  virtual Result<std::vector<Order>> fetch_orders() = 0;
  // A fixed text naming the broker: "dxtrade" or "ibkr".
  virtual std::string_view broker_name() const = 0;
  // Both bounds are Unix epoch milliseconds. With DXtrade the orders arrive later as
  // StateUpdate::Orders on the update channel.
  virtual Status request_order_history(std::int64_t from_ms, std::int64_t to_ms) = 0;
  virtual void disconnect() = 0;
};

// How much the update channel holds before its producers wait for the receiver, counted in
// update_weight (records): one push can carry thousands of orders, and printing them is slower
// than decoding them, so the reader is held back (and through it the server's socket) instead
// of queueing without limit.
inline constexpr std::size_t kUpdateChannelCapacity = 8192;

// The most records one update on the channel holds: a longer list goes in parts (see
// StateUpdate::whole_length), so that what the channel holds, and what its receiver holds while
// it works on one update, stay within the capacity however long one list is.
inline constexpr std::size_t kUpdatePartRecords = kUpdateChannelCapacity / 4;

// Sends `update` on `sender`, a longer list in parts of kUpdatePartRecords; false once the
// receiving end is gone (the rest is dropped).
bool send_update(const Sender<StateUpdate>& sender, StateUpdate update);

// A new update channel with that capacity (tests pass a smaller one).
inline std::pair<Sender<StateUpdate>, Receiver<StateUpdate>> make_update_channel(
    std::size_t capacity = kUpdateChannelCapacity) {
  return make_channel<StateUpdate>(capacity, update_weight);
}

// What a started stream hands back: the receiving end of the update channel and the handle of
// the thread that feeds it. The caller may join the thread or detach it; a detached thread ends
// on its own once the receiving end is released.
struct StreamHandles {
  Receiver<StateUpdate> updates;
  std::thread thread;
};

// A move-only, one-shot starter for a connector's background stream. Calling it consumes it;
// calling an empty (moved-from or already used) starter is a bug. Releasing a starter that was
// never called releases whatever it holds (connection, broker reference).
class StreamStarter {
 public:
  StreamStarter() = default;
  template <class Start>
  explicit StreamStarter(Start start) : impl_(std::make_unique<Model<Start>>(std::move(start))) {}

  StreamStarter(StreamStarter&&) noexcept = default;
  StreamStarter& operator=(StreamStarter&&) noexcept = default;
  StreamStarter(const StreamStarter&) = delete;
  StreamStarter& operator=(const StreamStarter&) = delete;

  // True until called.
  explicit operator bool() const { return impl_ != nullptr; }

  // Starts the stream. Fails with the connector's CoreError.
  Result<StreamHandles> operator()();

 private:
  struct Concept {
    virtual ~Concept() = default;
    virtual Result<StreamHandles> start() = 0;
  };
  template <class Start>
  struct Model final : Concept {
    explicit Model(Start s) : start_fn(std::move(s)) {}
    Result<StreamHandles> start() override { return std::move(start_fn)(); }
    Start start_fn;
  };

  std::unique_ptr<Concept> impl_;
};

// The result of a connect: the account state as it stood at the end of the connect, the shared
// broker, and the one-shot stream starter. The caller owns it; nothing else refers to `state`.
struct BrokerSession {
  AccountState state;
  std::shared_ptr<Broker> broker;
  StreamStarter start_stream;
};

}  // namespace tidedesk
