// The DXtrade push path from frame text to applied state.
//
// Without arguments, a Google Benchmark over a stream shaped like a live session: the start-up
// messages (accounts, instruments, positions, orders with legs, metrics) followed by a long run of
// quote bursts (several messages per frame), trades, metrics, order and position changes.
//
// With `--corpus FILE` (one frame per line), every frame of the file goes through the path the
// stream readers run (split, tracking-id rule, decode, updates, apply): one warm-up pass and five
// timed passes, each from a fresh state. Prints the throughput line, a checksum line of the final
// state and the pass times, in the form of the Node.js reference of the same path.
//
// With `--write-corpus FILE --frames N [--seed S]` (seed 1 unless given), writes the first N
// frames of the seeded push corpus (testing/dxtrade_push_corpus.h), one per line. The reference
// corpus of the earlier figures is 200,000 frames, seed 1.
#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <sys/resource.h>

#include "core/dxtrade/frames.h"
#include "core/dxtrade/push_updates.h"
#include "core/json/json_fast.h"
#include "core/trading/state.h"
#include "testing/dxtrade_push_corpus.h"

namespace tidedesk::dxtrade {
namespace {

// Ten symbols, indexed by `tick % kSymbolCount` in the quote and trade generators and by the loop
// index in Instruments and Positions; Orders uses only the first eight.
const char* const kSymbols[] = {"EURUSD", "GBPUSD", "USDJPY", "AUDUSD", "USDCHF",
                                "EURGBP", "XAUUSD", "US500",  "AAPL",   "MSFT"};
// Written out by hand, so it must be changed together with the array above; a larger value would
// index past kSymbols.
constexpr int kSymbolCount = 10;

// One message as the stream sends it: its length, a bar, its JSON text.
std::string Framed(const std::string& message) {
  // The length is the message's size in bytes, so the message `{}` becomes `2|{}`; several framed
  // messages can be concatenated into one frame.
  return fmt::format("{}|{}", message.size(), message);
}

// Fixed text: the third available account has a numeric id and no currency, and the top-level
// accountId is null, so the decoder meets mixed types and missing fields.
std::string Accounts() {
  return R"({"type":"ACCOUNTS","accountId":null,"body":{"currentAccount":{"id":"D1001",)"
         R"("accountCode":"D1001","paperMoney":true,"cashType":"MARGIN","tradeAssetTypes":)"
         R"(["FX","CFD"],"currency":"USD"},"availableAccounts":[{"id":"D1001","accountCode":)"
         R"("D1001","paperMoney":true,"currency":"USD"},{"id":"D1002","accountCode":"D1002",)"
         R"("paperMoney":true,"currency":"EUR"},{"id":2003,"accountCode":"L2003",)"
         R"("paperMoney":false}]}})";
}

// Ten instruments with ids 300 to 309; the comma is added only from the second item on, which
// keeps the array valid JSON. Doubled braces are fmt's escape for literal braces.
std::string Instruments() {
  std::string items;
  for (int i = 0; i < kSymbolCount; ++i) {
    items += fmt::format(
        R"({}{{"id":{},"symbol":"{}","description":"Instrument {}","type":"FOREX","currency":)"
        R"("USD","precision":5,"pipsSize":0.0001,"quantityIncrement":1000,"lotSize":100000,)"
        R"("multiplier":1,"open":true,"tradingHours":"24/5","additionalFields":)"
        R"({{"group":"majors","venue":"LP1"}}}})",
        i ? "," : "", 300 + i, kSymbols[i], i);
  }
  return R"({"type":"INSTRUMENTS","body":[)" + items + "]}";
}

// Only modifiedTime depends on `round`, so each later round re-sends the same ten positions
// (instrumentId 300+i, positionCode such as `USDJPY-2`). For i = 2, quantity is 3000 and cost and
// openCost are 3262.5.
std::string Positions(int round) {
  std::string items;
  for (int i = 0; i < kSymbolCount; ++i) {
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

// Eight working orders with ids 81000 to 81007; `version` and modifiedTime follow `round`.
// Quantity alternates by index: odd i gives 1000 and even i gives -1000. Each order has two legs
// on its own symbol.
std::string Orders(int round) {
  std::string items;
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

// availableFunds, openPl and equity move by one per round, so round 3 gives equity 10015.75; the
// remaining metrics are fixed.
std::string Metrics(int round) {
  return fmt::format(
      R"({{"type":"ACCOUNT_METRICS","accountId":"D1001","body":{{"allMetrics":{{)"
      R"("availableFunds":{},"openPl":{},"equity":{},"initialMargin":500,)"
      R"("maintenanceMargin":250,"netLiquidation":10012.75,"cashWithoutLoan":10000,)"
      R"("stockBuyingPower":19000,"settledFunds":10000,"dayClosedPl":0,"dayNetPl":12.75,)"
      R"("dayOpenPl":12.75}}}}}})",
      9500.5 + round, -12.25 + round, 10012.75 + round);
}

// Each tick moves bid, ask and mark by 1e-5 and the date by one, so tick 12 on symbol 2 has bid
// 1.0871 + 12e-5.
std::string Quote(int symbol, int tick) {
  return fmt::format(R"({{"type":"QUOTE","body":[{{"symbol":"{}","bid":{},"ask":{},"markPrice":{},)"
                     R"("date":{}}}]}})",
                     kSymbols[symbol], 1.0871 + tick * 1e-5, 1.0873 + tick * 1e-5,
                     1.0872 + tick * 1e-5, 1765800001000 + tick);
}

// Uses the same tick counter as the quotes, so trade prices and times keep rising with the quotes.
std::string Trade(int symbol, int tick) {
  return fmt::format(
      R"({{"type":"TRADE","body":[{{"symbol":"{}","last":{},"volume":5,"quantity":1,)"
      R"("time":{},"lastDirection":1}}]}})",
      kSymbols[symbol], 1.0872 + tick * 1e-5, 1765800001000 + tick);
}

// 4 opening frames, then 20 rounds of 28 frames (20 quote bursts, 5 trades, metrics, orders,
// positions): 564 frames in all. Each round adds 88 messages and 85 ticks.
std::vector<std::string> Stream() {
  std::vector<std::string> frames;
  // Written by hand rather than through Framed; it passes through the same split and tracking-id
  // rule as every other frame.
  frames.push_back("38|5f3c1a2e-9b7d-4c11-a0e2-3d4f5a6b7c8d|0|X|");
  frames.push_back(Framed(Accounts()));
  frames.push_back(Framed(Instruments()));
  // Three messages in one frame, so the start-up already exercises splitting a frame into several
  // messages.
  frames.push_back(Framed(Positions(0)) + Framed(Orders(0)) + Framed(Metrics(0)));
  int tick = 0;
  for (int round = 1; round <= 20; ++round) {
    for (int burst = 0; burst < 20; ++burst) {
      std::string frame;
      // The tick advances per message, so the four quotes in one burst fall on four different
      // symbols.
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

// What one pass over a corpus counted, besides the state it left.
struct PassCounts {
  // What TrackingIdRule kept after the last frame of the pass.
  std::string tracking_id;
  std::uint64_t messages = 0;
  // Messages that the split left as WsMessage::Unhandled; they are also counted in `messages`.
  std::uint64_t unhandled = 0;
  // One counter per alternative of StateUpdate::Variant, indexed by `update.index()`; the size
  // follows the variant, so a new alternative gets its own slot without changes here.
  std::uint64_t updates[std::variant_size_v<StateUpdate::Variant>] = {};
};

struct Pass {
  AccountState state;
  PassCounts counts;
};

// One pass as the initial synchronisation runs it, with the lists kept from frame to frame. The
// frames lie in memory that stays readable up to `readable_end` (when given), as the program's
// own frames have kFastReadSlack bytes of room after them.
Pass RunPass(const std::vector<std::string_view>& frames, const char* readable_end = nullptr) {
  // Built fresh in every call, so each pass starts from an empty AccountState and zero counts.
  Pass pass;
  // The rule, the split buffer and the update list live across all frames, so their storage is
  // reused rather than reallocated per frame.
  TrackingIdRule tracking;
  SplitFrame split;
  std::vector<StateUpdate> updates;
  for (const std::string_view frame : frames) {
    const char* frame_end = frame.data() + frame.size();
    // The last argument is the number of bytes readable past this frame's end: 0 when no
    // `readable_end` is given (as in BM_PushPath), otherwise, for example, 100 for a frame that
    // ends 100 bytes before it.
    split_frame_into(frame, split,
                     readable_end ? static_cast<std::size_t>(readable_end - frame_end) : 0);
    // Runs before the messages are moved out of `split`.
    tracking.take(split);
    for (WsMessage& message : split.messages) {
      ++pass.counts.messages;
      pass.counts.unhandled += message.is<WsMessage::Unhandled>() ? 1 : 0;
      // Cleared per message, so each update is counted and applied exactly once.
      updates.clear();
      append_message_updates(std::move(message), updates);
      for (StateUpdate& update : updates) {
        // Counted before apply, because apply takes the update by move.
        ++pass.counts.updates[update.index()];
        pass.state.apply(std::move(update));
      }
    }
  }
  pass.counts.tracking_id = std::move(tracking.kept);
  // Set after the loop and not taken from any frame.
  pass.state.connection_status = "Connected";
  return pass;
}

void BM_PushPath(benchmark::State& bench) {
  // The stream is built once outside the timed loop; `frames` views into it, so it must outlive
  // every pass.
  const std::vector<std::string> stream = Stream();
  const std::vector<std::string_view> frames(stream.begin(), stream.end());
  std::size_t bytes = 0;
  for (const auto& frame : frames)
    bytes += frame.size();
  // Each iteration replays the whole stream from a fresh state.
  for (auto _ : bench) {
    Pass pass = RunPass(frames);
    benchmark::DoNotOptimize(pass);
  }
  const auto runs = static_cast<double>(bench.iterations());
  // kIsRate makes the library divide runs × frames by the measured time.
  bench.counters["frames/s"] =
      benchmark::Counter(runs * static_cast<double>(frames.size()), benchmark::Counter::kIsRate);
  bench.SetBytesProcessed(static_cast<std::int64_t>(runs * static_cast<double>(bytes)));
}
BENCHMARK(BM_PushPath)->Unit(benchmark::kMillisecond);

// 32-bit FNV-1a over the lines joined by "\n", in lower-case hex.
std::string Fnv1a(const std::vector<std::string>& lines) {
  // The joined text has no trailing newline, so the lines ["a","b"] and the single line "a\nb"
  // give the same hash.
  std::uint32_t hash = 0x811c9dc5u;
  const std::string joined = fmt::format("{}", fmt::join(lines, "\n"));
  for (const char c : joined)
    hash = (hash ^ static_cast<unsigned char>(c)) * 0x01000193u;
  return fmt::format("{:08x}", hash);
}

// Rounds to millionths: 1.0875 gives 1087500. Summing integers makes the totals independent of the
// order of floating-point addition.
std::int64_t E6(double x) { return std::llround(x * 1e6); }

std::string OrDash(const std::optional<std::string>& text) { return text ? *text : "-"; }

// Every count and sum is taken in state order; the FNV lines also depend on the order of
// instruments, positions and orders, so a change in ordering changes the checksum.
std::string Checksum(const Pass& pass) {
  const AccountState& st = pass.state;
  std::int64_t with_bid = 0, bid = 0, ask = 0, last = 0, time = 0;
  for (const tidedesk::Quote& quote : st.quotes) {
    // Quotes without a bid count toward neither with_bid nor bid_e6; missing ask, last and time
    // add 0.
    if (quote.bid) {
      ++with_bid;
      bid += E6(*quote.bid);
    }
    ask += quote.ask ? E6(*quote.ask) : 0;
    last += quote.last ? E6(*quote.last) : 0;
    time += quote.time.value_or(0);
  }
  std::vector<std::string> instrument_lines;
  for (const Instrument& i : st.instruments)
    instrument_lines.push_back(OrDash(i.id) + "|" + OrDash(i.symbol));
  std::vector<std::string> position_lines;
  std::int64_t position_qty = 0, with_symbol = 0;
  for (const Position& p : st.positions) {
    // A missing key becomes an empty PositionKey, so it prints as `-|-`.
    const auto key = p.positionKey.value_or(PositionKey{});
    position_lines.push_back(OrDash(key.instrumentId) + "|" + OrDash(key.positionCode) + "|" +
                             OrDash(p.symbol));
    position_qty += p.quantity ? E6(*p.quantity) : 0;
    with_symbol += p.symbol ? 1 : 0;
  }
  std::vector<std::string> order_lines;
  for (const Order& o : st.orders) {
    order_lines.push_back(fmt::format("{}|{}|{}|{}|{}|{}|{}", OrDash(o.account), OrDash(o.orderId),
                                      OrDash(o.instrument), OrDash(o.side), OrDash(o.tif),
                                      OrDash(o.issueTime), OrDash(o.transactionTime)));
  }
  std::int64_t equity_sum = 0;
  // Sums equity over every account, unlike equity_e6 below, which reads only `st.metrics`.
  for (const auto& [id, metrics] : st.metrics_by_account)
    equity_sum += metrics.equity ? E6(*metrics.equity) : 0;
  const auto& c = pass.counts;
  return fmt::format(
      "checksum: tracking={} msgs={} unhandled={} updates={} current={} accounts={} quotes={} "
      "quotes_with_bid={} bid_e6={} ask_e6={} last_e6={} time_sum={} instruments={} instr_fnv={} "
      "positions={} positions_with_symbol={} pos_qty_e6={} pos_fnv={} orders={} orders_fnv={} "
      "metrics_by_account={} equity_e6={} equity_sum_e6={}",
      c.tracking_id, c.messages, c.unhandled, fmt::join(c.updates, "/"),
      OrDash(st.current_account_id()), st.accounts.size(), st.quotes.size(), with_bid, bid, ask,
      last, time, st.instruments.size(), Fnv1a(instrument_lines), st.positions.size(), with_symbol,
      position_qty, Fnv1a(position_lines), st.orders.size(), Fnv1a(order_lines),
      st.metrics_by_account.size(),
      st.metrics && st.metrics->equity ? std::to_string(E6(*st.metrics->equity)) : "-", equity_sum);
}

// A high-water mark for the whole process, so later readings never fall below earlier ones.
double PeakRssMiB() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;  // ru_maxrss is in KiB.
}

// Returns 1 when the file cannot be opened or read, and 0 after printing the three result lines.
int RunCorpus(const char* path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) {
    fmt::print(stderr, "push_path_bench: cannot read {}\n", path);
    return 1;
  }
  // Read in one piece into a buffer of the file's size, so that memory holds the corpus once.
  file.seekg(0, std::ios::end);
  std::string text;
  // Reserving kFastReadSlack more than the file's size leaves readable bytes after the last frame.
  // resize then stays within that capacity, so the buffer is not reallocated.
  text.reserve(static_cast<std::size_t>(file.tellg()) + kFastReadSlack);
  text.resize(static_cast<std::size_t>(file.tellg()));
  file.seekg(0);
  // A short read leaves the stream failed, which the check below reports as unreadable.
  file.read(text.data(), static_cast<std::streamsize>(text.size()));
  if (!file) {
    fmt::print(stderr, "push_path_bench: cannot read {}\n", path);
    return 1;
  }
  std::vector<std::string_view> frames;
  std::size_t bytes = 0;
  // Splits on '\n'; a final line without a newline still counts, because `end` falls back to the
  // text's size.
  for (std::size_t start = 0; start < text.size();) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos)
      end = text.size();
    std::string_view frame(text.data() + start, end - start);
    // Strips the '\r' of CRLF endings. Empty lines are skipped, and line endings are never counted
    // in `bytes`, so "a\r\n\nbc" gives the frames "a" and "bc" and 3 bytes.
    if (!frame.empty() && frame.back() == '\r')
      frame.remove_suffix(1);
    if (!frame.empty()) {
      frames.push_back(frame);
      bytes += frame.size();
    }
    start = end + 1;
  }
  // Taken after loading and before any pass, so it shows the cost of holding the corpus alone.
  const double load_rss = PeakRssMiB();

  // Uses capacity, not size, so every frame reports the reserved slack (and any extra capacity) as
  // readable.
  const char* readable_end = text.data() + text.capacity();
  // The warm-up result is overwritten by each timed pass, so the printed checksum comes from the
  // last pass.
  Pass pass = RunPass(frames, readable_end);  // Warm-up.
  constexpr int kPasses = 5;
  std::vector<double> seconds;
  for (int i = 0; i < kPasses; ++i) {
    const auto start = std::chrono::steady_clock::now();
    pass = RunPass(frames, readable_end);
    seconds.push_back(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  // Throughput is computed from the fastest pass: 50,000,000 bytes in 0.25 s gives MBps 200.0.
  const double best = *std::min_element(seconds.begin(), seconds.end());
  fmt::print(
      "push_path_bench: frames={} bytes={} best_s={:.4f} MBps={:.1f} framesps={} rss_MB={:.1f}\n",
      frames.size(), bytes, best, static_cast<double>(bytes) / 1e6 / best,
      std::llround(static_cast<double>(frames.size()) / best), PeakRssMiB());
  fmt::print("{}\n", Checksum(pass));
  std::vector<std::string> times;
  for (double s : seconds)
    times.push_back(fmt::format("{:.4f}", s));
  fmt::print("passes_s: {} load_rss_MB={:.1f}\n", fmt::join(times, " "), load_rss);
  return 0;
}

// The stream is checked only after close, so a failure to open, write or close shows as the same
// error. file_bytes adds one newline per frame to `size.bytes`.
int WriteCorpus(const char* path, std::int64_t frames, std::int64_t seed) {
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  const testing::PushCorpusSize size = testing::write_push_corpus(file, frames, seed);
  file.close();
  if (!file) {
    fmt::print(stderr, "push_path_bench: cannot write {}\n", path);
    return 1;
  }
  fmt::print("push_path_bench: frames={} bytes={} file_bytes={} seed={} out={}\n", size.frames,
             size.bytes, size.bytes + size.frames, seed, path);
  return 0;
}

// The whole text must parse: "12x" and "" give nullopt, and a leading minus is accepted.
std::optional<std::int64_t> Integer(std::string_view text) {
  std::int64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size())
    return std::nullopt;
  return value;
}

int Usage() {
  fmt::print(stderr,
             "usage: push_path_bench --corpus FILE\n"
             "       push_path_bench --write-corpus FILE --frames N [--seed S]\n"
             "       push_path_bench [benchmark options]\n");
  return 2;
}

// The corpus writer's arguments, in any order.
int WriteCorpusMain(int argc, char** argv) {
  const char* path = nullptr;
  std::optional<std::int64_t> frames;
  std::optional<std::int64_t> seed = 1;
  // Arguments are read as flag–value pairs; a repeated flag keeps its last value, and an unknown
  // flag returns usage.
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string_view arg = argv[i];
    if (arg == "--write-corpus")
      path = argv[i + 1];
    else if (arg == "--frames")
      frames = Integer(argv[i + 1]);
    else if (arg == "--seed")
      seed = Integer(argv[i + 1]);
    else
      return Usage();
  }
  // An even argc means an odd number of arguments, so one flag has no value. Frames below 1 and an
  // unparsable frame count or seed also end in usage.
  if (argc % 2 == 0 || !path || !frames || *frames < 1 || !seed)
    return Usage();
  return WriteCorpus(path, *frames, *seed);
}

}  // namespace
}  // namespace tidedesk::dxtrade

int main(int argc, char** argv) {
  // The corpus mode needs exactly `--corpus FILE`. With more arguments, `--corpus` falls through
  // to Google Benchmark, which reports it as unrecognised and returns 1.
  if (argc == 3 && std::strcmp(argv[1], "--corpus") == 0)
    return tidedesk::dxtrade::RunCorpus(argv[2]);
  // `--write-corpus` anywhere on the line sends every argument to the corpus writer.
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--write-corpus") == 0)
      return tidedesk::dxtrade::WriteCorpusMain(argc, argv);
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv))
    return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
