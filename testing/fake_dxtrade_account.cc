/*
 * Runs a fake DXtrade server for tests, with HTTP handlers for the login page, login, account
 * switch and order history requests, and a WebSocket stream that plays one of several pacings. The
 * switch and history handlers change `current` and `history_requests` under `mu`. Each stream
 * connection reads `current` once when it starts, then polls the history count between ticks so it
 * can react to a request. set_push_flood fills in options for flood load runs before a FakeDxTrade
 * is built. The constructor stores the options, seeds `current` from them and installs the
 * handlers; the `streams` counter numbers connections so each gets its own pacing entry and
 * tracking id.
 */
#include "testing/fake_dxtrade_account.h"

#include <atomic>
#include <mutex>

#include <fmt/format.h>

#include "testing/dxtrade_push_frames.h"
#include "testing/ws_test_server.h"

namespace tidedesk::testing {

namespace {

using std::chrono::milliseconds;

// wait_tick pauses in slices of this length, so a history request is noticed within about 20 ms
// instead of only at the end of a full tick.
constexpr milliseconds kSlice{20};

nlohmann::json account_json(const FakeDxAccount& a) {
  return dx_account(a.id, a.paper, a.currency);
}

// Returns the raw text after "key=" in the first matching pair, without percent-decoding, and ""
// when there is no '?' or no such pair; "/api/accounts/switch?accountId=DEMO-1001&x=1" with key
// "accountId" gives "DEMO-1001".
std::string query_value(const std::string& target, const std::string& key) {
  auto q = target.find('?');
  if (q == std::string::npos)
    return "";
  std::string query = target.substr(q + 1);
  std::size_t at = 0;
  // Using <= lets an empty pair after a trailing '&' still be examined before the loop breaks.
  while (at <= query.size()) {
    auto end = query.find('&', at);
    std::string pair = query.substr(at, end == std::string::npos ? std::string::npos : end - at);
    if (pair.rfind(key + "=", 0) == 0)
      return pair.substr(key.size() + 1);
    if (end == std::string::npos)
      break;
    at = end + 1;
  }
  return "";
}

// A push frame of one envelope whose body text is given as it is.
std::string envelope_frame(std::string_view type, std::string_view account_id,
                           std::string_view body) {
  // Type and account id go between quotes without escaping, so they must hold no quote or
  // backslash; the keys come out as type, accountId, body, unlike push_frame's sorted order.
  std::string text =
      fmt::format(R"({{"type":"{}","accountId":"{}","body":{}}})", type, account_id, body);
  return fmt::format("{}|{}", text.size(), text);
}

// A JSON array of copies of `item` of at least `bytes` bytes.
std::string array_of_size(const nlohmann::json& item, std::size_t bytes) {
  const std::string one = item.dump();
  std::string out = "[" + one;
  // At least one copy is always written. With a 10-byte item and bytes 25, out grows 11, 22, 33
  // and stops because 34 >= 25, so the result is 34 bytes.
  while (out.size() + 1 < bytes)
    out += "," + one;
  return out + "]";
}

// Sends frames made by `frame(n)` for n = 0, 1, ... until `duration` has passed or the client is
// gone, then closes.
template <class Frame>
void flood(WsPeer& peer, std::chrono::milliseconds duration, Frame&& frame) {
  const auto end = std::chrono::steady_clock::now() + duration;
  // Frames are sent back to back with no pause, and n counts up from 0.
  for (std::size_t n = 0; std::chrono::steady_clock::now() < end; ++n) {
    if (!peer.send_text(frame(n)))
      return;
  }
  peer.close();
}

// `count` empty orders, the shortest ORDERS body for its memory.
std::string empty_orders(std::size_t count) {
  // With count 50,000 this is 1 + 2 + 3 × 49,999 + 1 = 150,001 bytes.
  std::string out = "[";
  for (std::size_t i = 0; i < count; ++i)
    out += i == 0 ? "{}" : ",{}";
  return out + "]";
}

}  // namespace

// Returns "status" for floods that start as soon as the stream connects, "probe-history" for
// floods that start after a history request, and null for an unknown name, which leaves the
// options unchanged.
const char* set_push_flood(std::string_view name, FakeDxTradeOptions& options) {
  if (name == "positions") {
    options.pacing = FakeStreamPacing::PositionsFlood;
    options.flood_frame_bytes = 80 * 1024;
    return "status";
  }
  if (name == "orders") {
    options.flood_history = true;
    options.flood_frame_bytes = 350 * 1024;
    return "probe-history";
  }
  if (name == "metrics") {
    const std::string body =
        nlohmann::json{{"allMetrics", {{"equity", 1.5}, {"openPl", 2.5}}}}.dump();
    options.pacing = FakeStreamPacing::FramesFlood;
    // Each frame packs 100 ACCOUNT_METRICS envelopes, and every envelope has a distinct account id
    // FLOOD-n-i.
    options.flood_frames = [body](std::size_t n) {
      std::string frame;
      for (std::size_t i = 0; i < 100; ++i)
        frame += envelope_frame("ACCOUNT_METRICS", fmt::format("FLOOD-{}-{}", n, i), body);
      return frame;
    };
    return "status";
  }
  if (name == "empty-orders") {
    const std::string body = empty_orders(50'000);
    options.pacing = FakeStreamPacing::FramesFlood;
    options.flood_frames = [body](std::size_t n) {
      return envelope_frame("ORDERS", fmt::format("FLOOD-{}", n), body);
    };
    return "status";
  }
  if (name == "big-frame" || name == "big-frame-history") {
    const std::string body = empty_orders(50'000);
    std::string frame;
    // The bodies alone come to 110 × 150,001 = 16,500,110 bytes. The frame is built once here and
    // the same text is returned for every send.
    for (std::size_t i = 0; i < 110; ++i)
      frame += envelope_frame("ORDERS", fmt::format("FLOOD-{}", i), body);
    options.flood_frames = [frame = std::move(frame)](std::size_t) { return frame; };
    if (name == "big-frame") {
      options.pacing = FakeStreamPacing::FramesFlood;
      return "status";
    }
    options.flood_history = true;
    return "probe-history";
  }
  if (name == "big-updates") {
    // Captures options.current as it is at this call, so it must be set before big-updates is
    // chosen.
    const std::string account = options.current;
    const std::string body = empty_orders(100'000);
    options.flood_history = true;
    options.flood_frames = [account, body](std::size_t) {
      return envelope_frame("ORDERS", account, body);
    };
    return "probe-history";
  }
  return nullptr;
}

struct FakeDxTrade::Impl {
  FakeDxTradeOptions options;
  FakeDxTradeServer server;

  // Guards only current and history_requests; streams is atomic so that connections can be
  // numbered without taking the lock.
  mutable std::mutex mu;
  std::string current;       // Guarded by mu.
  int history_requests = 0;  // Guarded by mu.
  std::atomic<int> streams{0};

  // Linear search that returns the first account with the id; options are not changed after
  // construction, so it reads them without the lock.
  const FakeDxAccount* find(const std::string& id) const {
    for (const auto& a : options.accounts) {
      if (a.id == id)
        return &a;
    }
    return nullptr;
  }

  int history_seen() const {
    std::lock_guard<std::mutex> lock(mu);
    return history_requests;
  }

  // Waits one tick, or less when a history request comes in. False when the server stops.
  bool wait_tick(WsPeer& peer, int history_before) {
    auto end = std::chrono::steady_clock::now() + options.tick;
    while (std::chrono::steady_clock::now() < end) {
      if (history_seen() != history_before)
        return true;
      if (!peer.pause(kSlice))
        return false;
    }
    return true;
  }

  void run_stream(WsPeer& peer) {
    // Post-increment, so the first connection gets index 0 and tracking id ending in 000000000001.
    int index = streams++;
    // Entries of stream_pacing apply to the first connections in order, and later ones fall back
    // to options.pacing; {CloseAtOnce} makes only the first connection close at once.
    const FakeStreamPacing pacing = static_cast<std::size_t>(index) < options.stream_pacing.size()
                                        ? options.stream_pacing[index]
                                        : options.pacing;
    if (pacing == FakeStreamPacing::CloseAtOnce) {
      peer.close();
      return;
    }
    std::string account_id;
    {
      std::lock_guard<std::mutex> lock(mu);
      // Read once, so a switch made while this stream runs does not change the account it reports.
      account_id = current;
    }
    // Null when current names no configured account; ACCOUNTS then carries a null currentAccount
    // and the tick metrics fall back to equity 0.
    const FakeDxAccount* account = find(account_id);
    if (!peer.send_text(tracking_frame(tracking_id(index))))
      return;
    // Flood pacings return once flooding ends, so they never reach the tick loop.
    if (pacing == FakeStreamPacing::FramesFlood) {
      flood(peer, options.flood_for, options.flood_frames);
      return;
    }
    if (pacing == FakeStreamPacing::PositionsFlood) {
      const std::string body =
          array_of_size({{"uid", "P-1"},
                         {"accountId", "FLOOD"},
                         {"positionKey", {{"instrumentId", "1001"}, {"positionCode", "AAPL-1"}}},
                         {"quantity", 100.0},
                         {"cost", 18950.0},
                         {"symbol", "AAPL"}},
                        options.flood_frame_bytes);
      flood(peer, options.flood_for, [&](std::size_t n) {
        return envelope_frame("POSITIONS", fmt::format("FLOOD-{}", n), body);
      });
      return;
    }
    // Any other pacing skips the opening ACCOUNTS picture and goes straight to the tick loop.
    if (pacing == FakeStreamPacing::AccountsThenTicks) {
      nlohmann::json available = nlohmann::json::array();
      for (const auto& a : options.accounts)
        available.push_back(account_json(a));
      nlohmann::json current_json = account ? account_json(*account) : nlohmann::json(nullptr);
      if (!peer.send_text(accounts_frame(current_json, available)))
        return;
      for (const std::string& frame : options.frames_after_accounts) {
        if (!peer.send_text(frame))
          return;
      }
      if (account != nullptr) {
        if (!account->metrics.is_null()) {
          // The results of these three sends are not checked; a dropped client is noticed at the
          // next tick's send.
          peer.send_text(
              push_frame("ACCOUNT_METRICS", account->id, {{"allMetrics", account->metrics}}));
        }
        peer.send_text(push_frame("POSITIONS", account->id, account->positions));
        peer.send_text(push_frame("ORDERS", account->id, account->orders));
      }
    }
    // Baseline count, so only history requests that arrive after this point trigger a response.
    int history_done = history_seen();
    for (int tick = 0; tick < options.max_ticks; ++tick) {
      if (!wait_tick(peer, history_done))
        return;
      if (history_seen() != history_done) {
        history_done = history_seen();
        // With flood_frames set the flood uses them; otherwise it repeats one sample order, padded
        // to flood_frame_bytes, under the current account.
        if (options.flood_history && options.flood_frames) {
          flood(peer, options.flood_for, options.flood_frames);
          return;
        }
        if (options.flood_history) {
          const std::string body =
              array_of_size(sample_orders(1, 900, account_id)[0], options.flood_frame_bytes);
          flood(peer, options.flood_for,
                [&](std::size_t) { return envelope_frame("ORDERS", account_id, body); });
          return;
        }
        // Each batch goes out as its own ORDERS frame; without close_after_history the loop
        // continues, and that tick sends no metrics.
        for (const auto& batch : options.history_batches) {
          peer.send_text(push_frame("ORDERS", account_id, batch));
        }
        if (options.close_after_history) {
          peer.close();
          return;
        }
        continue;
      }
      // With pings on, each tick sends a ping before its metrics frame, and a failed ping ends the
      // stream.
      if (options.pings && !peer.send_ping("hb"))
        return;
      nlohmann::json metrics = account && !account->metrics.is_null()
                                   ? account->metrics
                                   : nlohmann::json{{"equity", 0.0}};
      if (!peer.send_text(push_frame("ACCOUNT_METRICS", account_id, {{"allMetrics", metrics}}))) {
        return;
      }
    }
    // Reached only after max_ticks ticks; a non-positive max_ticks closes the stream right after
    // the opening frames.
    peer.close();
  }

  void install() {
    // The page carries the CSRF token in a meta tag and sets a session cookie.
    server.handle("/", [this](const RecordedRequest&) {
      FakeAnswer answer;
      answer.headers = {{"Content-Type", "text/html; charset=UTF-8"},
                        {"Set-Cookie", "JSESSIONID=node01fake; Path=/; HttpOnly"}};
      answer.body = fmt::format(
          "<!DOCTYPE html><html><head><meta name=\"csrf\" content=\"{}\"></head>"
          "<body>DXtrade</body></html>",
          options.csrf_token);
      return answer;
    });
    server.handle("/api/auth/login", [this](const RecordedRequest& r) {
      bool ok = false;
      // Bad JSON, or a username or password that is not a string, throws a json exception and
      // counts as a failed login.
      try {
        auto body = nlohmann::json::parse(r.body);
        ok = body.value("username", "") == options.username &&
             body.value("password", "") == options.password;
      } catch (const nlohmann::json::exception&) {
      }
      FakeAnswer answer = FakeAnswer::json(
          ok ? R"({"loginInfoTO":{"successful":true,"message":null}})"
             : R"({"loginInfoTO":{"successful":false,"message":"Invalid username or password"}})");
      if (ok)
        answer.headers.push_back({"Set-Cookie", "DXTFID=session-7; Path=/; Secure"});
      return answer;
    });
    server.handle("/api/accounts/switch", [this](const RecordedRequest& r) {
      std::string id = query_value(r.target, "accountId");
      // An unknown id is refused with 403 and leaves current unchanged.
      if (find(id) == nullptr)
        return FakeAnswer::text(403, "unknown account");
      std::lock_guard<std::mutex> lock(mu);
      current = id;
      return FakeAnswer{};
    });
    server.handle("/api/orders/historyToOrders", [this](const RecordedRequest&) {
      {
        // Only counts the request, ignoring its body; a waiting stream sees the change within one
        // slice.
        std::lock_guard<std::mutex> lock(mu);
        ++history_requests;
      }
      return FakeAnswer::json("{}");
    });
    server.stream([this](WsPeer& peer) { run_stream(peer); });
  }
};

FakeDxTrade::FakeDxTrade(FakeDxTradeOptions options) : impl_(std::make_unique<Impl>()) {
  // The options are in place before install(), so the handlers see the final values, and current
  // starts at options.current.
  impl_->options = std::move(options);
  impl_->current = impl_->options.current;
  impl_->install();
}

FakeDxTrade::~FakeDxTrade() = default;

FakeDxTradeServer& FakeDxTrade::server() { return impl_->server; }
std::string FakeDxTrade::base_url() const { return impl_->server.base_url(); }

std::string FakeDxTrade::current_account() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->current;
}

int FakeDxTrade::stream_connections() const { return impl_->streams.load(); }

std::string FakeDxTrade::tracking_id(int index) {
  // index + 1 is zero-padded to twelve digits: index 0 gives
  // "5e1f2a3b-0000-4000-8000-000000000001".
  return fmt::format("5e1f2a3b-0000-4000-8000-{:012d}", index + 1);
}

FakeDxTradeOptions demo_dxtrade_options() {
  FakeDxTradeOptions o;
  FakeDxAccount demo;
  demo.id = "DEMO-1001";
  demo.paper = true;
  demo.currency = "USD";
  demo.metrics = {{"availableFunds", 48250.75}, {"openPl", 312.4},
                  {"equity", 100312.4},         {"initialMargin", 12000.0},
                  {"netLiquidation", 100312.4}, {"stockBuyingPower", 96501.5},
                  {"dayClosedPl", -45.25}};
  demo.positions = {{{"uid", "P-1"},
                     {"accountId", demo.id},
                     {"positionKey", {{"instrumentId", "1001"}, {"positionCode", "AAPL-1"}}},
                     {"quantity", 100.0},
                     {"cost", 18950.0},
                     {"costBasis", 189.5},
                     {"symbol", "AAPL"}},
                    {{"uid", "P-2"},
                     {"accountId", demo.id},
                     {"positionKey", {{"instrumentId", "1002"}, {"positionCode", "MSFT-1"}}},
                     {"quantity", -20.0},
                     {"cost", -8410.0},
                     {"costBasis", 420.5},
                     {"symbol", "MSFT"}}};
  demo.orders = sample_orders(2, 501, demo.id);
  o.accounts = {demo};
  o.current = demo.id;
  // A history request gets two ORDERS frames, three orders numbered 701 to 703 and then an empty
  // array, after which the stream closes.
  o.history_batches = {sample_orders(3, 701, demo.id), nlohmann::json::array()};
  o.close_after_history = true;
  return o;
}

}  // namespace tidedesk::testing
