// The DXtrade push path from frame text to applied state, over a stream shaped like a live
// session: the start-up messages (accounts, instruments, positions, orders with legs, metrics)
// followed by a long run of quote bursts (several messages per frame), trades, metrics, order and
// position changes. Reports frames and bytes per second.
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "core/dxtrade/frames.h"
#include "core/dxtrade/push_updates.h"
#include "core/state.h"

namespace tidedesk::dxtrade {
namespace {

// Builds one fixed stream of frames shaped like a session, then times pushing all of it through
// split_frame, message_to_updates and AccountState::apply, with a fresh state for each iteration.
// Every message is prefixed with its byte length and a bar, and several prefixed messages can
// share one frame. The generators take a round or tick number, so versions, times and prices
// change between repeats instead of recurring as identical text. kSymbols gives the names, and the
// index gives instrument ids 300 to 309, which instruments, positions and orders share.
const char* const kSymbols[] = {"EURUSD", "GBPUSD", "USDJPY", "AUDUSD", "USDCHF",
                                "EURGBP", "XAUUSD", "US500",  "AAPL",   "MSFT"};
// Must equal the number of names in kSymbols, because every loop bound and tick % kSymbolCount
// indexes that array with it.
constexpr int kSymbolCount = 10;

// One message as the stream sends it: its length, a bar, its JSON text.
std::string Framed(const std::string& message) {
  // The length is the byte count of the text, so a 20-byte message becomes "20|" followed by the
  // message.
  return fmt::format("{}|{}", message.size(), message);
}

std::string Accounts() {
  // One available account has the numeric id 2003 while the others are strings, so the decoder
  // meets both id forms.
  return R"({"type":"ACCOUNTS","accountId":null,"body":{"currentAccount":{"id":"D1001",)"
         R"("accountCode":"D1001","paperMoney":true,"cashType":"MARGIN","tradeAssetTypes":)"
         R"(["FX","CFD"],"currency":"USD"},"availableAccounts":[{"id":"D1001","accountCode":)"
         R"("D1001","paperMoney":true,"currency":"USD"},{"id":"D1002","accountCode":"D1002",)"
         R"("paperMoney":true,"currency":"EUR"},{"id":2003,"accountCode":"L2003",)"
         R"("paperMoney":false}]}})";
}

std::string Instruments() {
  std::string items;
  for (int i = 0; i < kSymbolCount; ++i) {
    // {{ and }} are fmt's escapes for literal braces; i ? "," : "" keeps a comma off the first
    // item.
    items += fmt::format(
        R"({}{{"id":{},"symbol":"{}","description":"Instrument {}","type":"FOREX","currency":)"
        R"("USD","precision":5,"pipsSize":0.0001,"quantityIncrement":1000,"lotSize":100000,)"
        R"("multiplier":1,"open":true,"tradingHours":"24/5","additionalFields":)"
        R"({{"group":"majors","venue":"LP1"}}}})",
        i ? "," : "", 300 + i, kSymbols[i], i);
  }
  return R"({"type":"INSTRUMENTS","body":[)" + items + "]}";
}

std::string Positions(int round) {
  std::string items;
  for (int i = 0; i < kSymbolCount; ++i) {
    // quantity is 1000*(i+1), running from 1000 for EURUSD to 10000 for MSFT, and modifiedTime
    // grows with round so each round's positions differ from the last.
    items +=
        fmt::format(R"({}{{"uid":"p{}","accountId":"D1001","positionKey":{{"instrumentId":{},)"
                    R"("positionCode":"{}-{}"}},"quantity":{},"cost":{},"costBasis":1.0875,)"
                    R"("openCost":{},"marginRate":0.02,"time":1765800000000,"modifiedTime":{},)"
                    R"("userLogin":"trader","takeProfit":{{"price":1.1}},"stopLoss":null}})",
                    i ? "," : "", i, 300 + i, kSymbols[i], i, 1000 * (i + 1), 1087.5 * (i + 1),
                    1087.5 * (i + 1), 1765800000000 + round);
  }
  return R"({"type":"POSITIONS","accountId":"D1001","body":[)" + items + "]}";
}

std::string Orders(int round) {
  std::string items;
  // Only the first 8 symbols get orders, with ids 81000 to 81007; odd i give quantity 1000, even i
  // give -1000, and version follows round.
  for (int i = 0; i < 8; ++i) {
    items += fmt::format(
        R"({}{{"orderId":{},"orderCode":"A{}","version":{},"clientOrderId":"c{}",)"
        R"("legCount":2,"type":"LIMIT","status":"WORKING","finalStatus":false,)"
        R"("quantity":{},"limitPrice":1.0875,"filledQuantity":0,"remainingQuantity":1000,)"
        R"("timeInForce":"GTC","instruments":{{"{}":{{"id":{}}}}},"createdTime":1765800000123,)"
        R"("modifiedTime":{},"legs":[{{"instrument":"{}","positionEffect":"OPENING",)"
        R"("price":1.0875,"legRatio":1,"quantity":1000,"filledQuantity":0,)"
        R"("remainingQuantity":1000}},{{"instrument":"{}","positionEffect":"CLOSING",)"
        R"("price":1.09,"legRatio":1,"quantity":1000}}]}})",
        i ? "," : "", 81000 + i, 81000 + i, round, i, i % 2 ? 1000 : -1000, kSymbols[i], 300 + i,
        1765800005123 + round, kSymbols[i], kSymbols[i]);
  }
  return R"({"type":"ORDERS","accountId":"D1001","body":[)" + items + "]}";
}

std::string Metrics(int round) {
  // All three changing metrics move by one per round, so round 3 gives availableFunds 9503.5.
  return fmt::format(
      R"({{"type":"ACCOUNT_METRICS","accountId":"D1001","body":{{"allMetrics":{{)"
      R"("availableFunds":{},"openPl":{},"equity":{},"initialMargin":500,)"
      R"("maintenanceMargin":250,"netLiquidation":10012.75,"cashWithoutLoan":10000,)"
      R"("stockBuyingPower":19000,"settledFunds":10000,"dayClosedPl":0,"dayNetPl":12.75,)"
      R"("dayOpenPl":12.75}}}}}})",
      9500.5 + round, -12.25 + round, 10012.75 + round);
}

// Each tick raises bid, ask and mark by 1e-5 and date by 1, so tick 3 lifts every price by 3e-5.
std::string Quote(int symbol, int tick) {
  return fmt::format(R"({{"type":"QUOTE","body":[{{"symbol":"{}","bid":{},"ask":{},"markPrice":{},)"
                     R"("date":{}}}]}})",
                     kSymbols[symbol], 1.0871 + tick * 1e-5, 1.0873 + tick * 1e-5,
                     1.0872 + tick * 1e-5, 1765800001000 + tick);
}

std::string Trade(int symbol, int tick) {
  return fmt::format(
      R"({{"type":"TRADE","body":[{{"symbol":"{}","last":{},"volume":5,"quantity":1,)"
      R"("time":{},"lastDirection":1}}]}})",
      kSymbols[symbol], 1.0872 + tick * 1e-5, 1765800001000 + tick);
}

std::vector<std::string> Stream() {
  std::vector<std::string> frames;
  // A tracking frame opens the stream, as in a session; its id gives no message.
  frames.push_back("38|5f3c1a2e-9b7d-4c11-a0e2-3d4f5a6b7c8d|0|X|");
  frames.push_back(Framed(Accounts()));
  frames.push_back(Framed(Instruments()));
  // Three start-up messages share one frame, which exercises splitting a frame into several
  // messages.
  frames.push_back(Framed(Positions(0)) + Framed(Orders(0)) + Framed(Metrics(0)));
  // tick runs on across rounds: 20 rounds of 80 quotes and 5 trades make 1700 ticks. The stream
  // then holds 4 + 20 × 28 = 564 frames.
  int tick = 0;
  for (int round = 1; round <= 20; ++round) {
    for (int burst = 0; burst < 20; ++burst) {
      std::string frame;
      for (int k = 0; k < 4; ++k, ++tick)
        frame += Framed(Quote(tick % kSymbolCount, tick));
      frames.push_back(std::move(frame));
    }
    for (int k = 0; k < 5; ++k, ++tick)
      frames.push_back(Framed(Trade(tick % kSymbolCount, tick)));
    frames.push_back(Framed(Metrics(round)));
    frames.push_back(Framed(Orders(round)));
    frames.push_back(Framed(Positions(round)));
  }
  return frames;
}

void BM_PushPath(benchmark::State& bench) {
  // Built once, outside the timed loop, so only decoding and applying are measured.
  const std::vector<std::string> frames = Stream();
  std::size_t bytes = 0;
  for (const auto& frame : frames)
    bytes += frame.size();
  // A new AccountState per iteration means each run applies the start-up messages to an empty
  // state, as a live session would.
  for (auto _ : bench) {
    AccountState state;
    for (const std::string& frame : frames) {
      for (WsMessage& message : split_frame(frame).messages) {
        for (StateUpdate& update : message_to_updates(std::move(message))) {
          state.apply(std::move(update));
        }
      }
    }
    // Keeps the compiler from discarding the state and, with it, the work that built it.
    benchmark::DoNotOptimize(state);
  }
  const auto runs = static_cast<double>(bench.iterations());
  // kIsRate divides iterations × 564 frames by the elapsed time to give frames per second.
  bench.counters["frames/s"] =
      benchmark::Counter(runs * static_cast<double>(frames.size()), benchmark::Counter::kIsRate);
  bench.SetBytesProcessed(static_cast<std::int64_t>(runs * static_cast<double>(bytes)));
}
BENCHMARK(BM_PushPath)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tidedesk::dxtrade

// Supplies main, which runs every registered benchmark.
BENCHMARK_MAIN();
