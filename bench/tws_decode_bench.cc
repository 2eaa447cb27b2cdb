// Decoding speed of TWS server streams.
//
// Without arguments: Google Benchmark over a recorded stream of POSITION, OPEN_ORDER,
// ORDER_STATUS and ACCOUNT_SUMMARY messages, framed, cut into socket-sized reads, reassembled
// and decoded.
//
//   tws_decode_bench --stream FILE --server-version V
//     Reads FILE (what a server sends after the handshake: 4-byte big-endian length, then
//     NUL-terminated fields), feeds it in 64 KiB reads through the client's framing and
//     decoders (one warm-up, five timed passes) and prints the best pass, the best pass of a
//     loop that only counts NUL bytes over the same buffer, and a checksum of what was decoded.
//   tws_decode_bench --write-stream FILE --server-version V --messages N
//     Writes a stream of N messages: 40% POSITION, 20% OPEN_ORDER, 20% ORDER_STATUS,
//     15% ACCOUNT_SUMMARY, 5% ERR_MSG, with unset doubles written out as servers do.

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "core/ibkr/tws/codec.h"
#include "core/ibkr/tws/messages.h"
#include "testing/fake_tws_server.h"

namespace {

using namespace tidedesk::ibkr::tws;

// Each feed hands the FrameBuffer at most 64 KiB, so frames that straddle a read boundary must be
// reassembled across feeds.
constexpr std::size_t kRead = 64 * 1024;

// `bytes` holds the framed messages back to back; `messages` is how many were appended.
struct Recording {
  std::string bytes;
  int64_t messages = 0;
};

// Each round appends four messages, so 5000 rounds give 20000. Positions cycle through the
// script's rows, with quantities, order ids and fills varying by round.
Recording record_stream(int sv, int rounds) {
  auto script = tidedesk::testing::sample_tws_script();
  // Requires `open_orders[0]` to hold an OpenOrder and `open_orders[1]` an OrderStatus; otherwise
  // std::get throws.
  auto open = std::get<OpenOrder>(script.open_orders[0]);
  auto status = std::get<OrderStatus>(script.open_orders[1]);
  Recording r;
  for (int i = 0; i < rounds; ++i) {
    auto position = script.positions[static_cast<std::size_t>(i) % script.positions.size()];
    position.position = i;
    open.order_id = i;
    status.order_id = i;
    status.filled = i % 10;
    // The summary value changes per round, for example 100007 in round 7.
    AccountSummaryRow row{9000, "DU111", "NetLiquidation", std::to_string(100000 + i), "USD"};
    for (const Incoming& m :
         {Incoming(position), Incoming(open), Incoming(status), Incoming(row)}) {
      r.bytes += frame_body(encode_incoming(m, sv));
      ++r.messages;
    }
  }
  return r;
}

void BM_DecodeRecordedStream(benchmark::State& state) {
  // The server version comes from the Arg list below, and the same version both encodes and
  // decodes.
  const int sv = static_cast<int>(state.range(0));
  const Recording rec = record_stream(sv, 5000);
  for (auto _ : state) {
    // A fresh FrameBuffer per iteration, so no bytes carry over between runs.
    FrameBuffer frames;
    int64_t decoded = 0;
    // substr clamps at the end of the recording, so the last read may be shorter than kRead.
    for (std::size_t pos = 0; pos < rec.bytes.size(); pos += kRead) {
      frames.feed(std::string_view(rec.bytes).substr(pos, kRead));
      for (;;) {
        auto next = frames.next();
        // Stops on a framing error or when no complete frame is buffered; the outer loop then
        // feeds the next read.
        if (!next.ok() || !next.value())
          break;
        auto m = decode_incoming(*next.value(), sv);
        if (m.ok())
          ++decoded;
        benchmark::DoNotOptimize(m);
      }
    }
    // A message that failed to decode or a frame left incomplete makes the count fall short and
    // marks the run.
    if (decoded != rec.messages)
      state.SkipWithError("a message did not decode");
  }
  state.SetItemsProcessed(state.iterations() * rec.messages);
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(rec.bytes.size()));
}
// Runs the same recording at four server versions.
BENCHMARK(BM_DecodeRecordedStream)
    ->Arg(130)
    ->Arg(176)
    ->Arg(193)
    ->Arg(200)
    ->Unit(benchmark::kMillisecond);

// ---- the stream mode ----

// What a pass decoded, to show that two builds did the same work.
struct Checksum {
  // Includes undecodable messages, because each frame taken is counted before decoding.
  int64_t messages = 0;
  // Not part of text(); run_stream prints it on a separate line only when it is nonzero.
  int64_t undecodable = 0;
  int64_t position = 0;
  int64_t open_order = 0;
  int64_t order_status = 0;
  int64_t account_summary = 0;
  int64_t err_info = 0;
  int64_t err_req = 0;
  int64_t pos_qty_e6 = 0;
  int64_t order_id_sum = 0;
  int64_t err_code_sum = 0;
  // Starts at the 32-bit FNV-1a offset basis.
  uint32_t sym_fnv = 0x811c9dc5u;

  void symbol(const std::string& s) {
    for (unsigned char c : s)
      sym_fnv = (sym_fnv ^ c) * 0x01000193u;
    // A 0x0A is hashed after each symbol, so "AB" followed by "C" hashes differently from "A"
    // followed by "BC".
    sym_fnv = (sym_fnv ^ 0x0Au) * 0x01000193u;
  }
  void add(const Incoming& m) {
    // Alternatives not tested below raise only `messages`.
    ++messages;
    if (auto* p = std::get_if<PositionRow>(&m)) {
      ++position;
      pos_qty_e6 += std::llround(p->position * 1e6);
      symbol(p->contract.symbol);
    } else if (auto* o = std::get_if<OpenOrder>(&m)) {
      ++open_order;
      order_id_sum += o->order_id;
      symbol(o->contract.symbol);
    } else if (auto* s = std::get_if<OrderStatus>(&m)) {
      ++order_status;
      order_id_sum += s->order_id;
    } else if (std::holds_alternative<AccountSummaryRow>(m)) {
      ++account_summary;
    } else if (auto* n = std::get_if<Notice>(&m)) {
      // A notice with id -1 counts as err_info; any other id counts as err_req.
      ++(n->id == -1 ? err_info : err_req);
      err_code_sum += n->code;
    }
  }
  std::string text() const {
    return fmt::format(
        "checksum: position={} open_order={} order_status={} account_summary={} err_info={} "
        "err_req={} pos_qty_e6={} order_id_sum={} err_code_sum={} sym_fnv={:08x}",
        position, open_order, order_status, account_summary, err_info, err_req, pos_qty_e6,
        order_id_sum, err_code_sum, sym_fnv);
  }
};

// The same loop as the benchmark, but it records what was decoded and counts decoding failures
// instead of dropping them.
Checksum decode_pass(const std::string& bytes, int sv) {
  Checksum sum;
  FrameBuffer frames;
  for (std::size_t pos = 0; pos < bytes.size(); pos += kRead) {
    frames.feed(std::string_view(bytes).substr(pos, kRead));
    for (;;) {
      auto next = frames.next();
      if (!next.ok() || !next.value())
        break;
      auto m = decode_incoming(*next.value(), sv);
      if (m.ok()) {
        sum.add(m.value());
      } else {
        ++sum.undecodable;
      }
    }
  }
  return sum;
}

// The floor pass reads each byte once with no framing, giving a lower bound for a pass over the
// buffer.
std::size_t count_nuls(const std::string& bytes) {
  return static_cast<std::size_t>(std::count(bytes.begin(), bytes.end(), '\0'));
}

// The best times of five timed runs each of `pass` and `floor_pass`, after one warm-up of each.
// The two alternate, so that both meet the same load on a shared machine.
template <class Pass, class FloorPass>
std::pair<double, double> best_seconds(Pass pass, FloorPass floor_pass) {
  // One untimed warm-up of each pass before the timed runs.
  pass();
  floor_pass();
  auto seconds = [](auto run) {
    auto start = std::chrono::steady_clock::now();
    run();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  };
  // Starts far above any real time, so the first run sets the minimum.
  double best = 1e300, floor = 1e300;
  for (int i = 0; i < 5; ++i) {
    best = std::min(best, seconds(pass));
    floor = std::min(floor, seconds(floor_pass));
  }
  return {best, floor};
}

int run_stream(const std::string& path, int sv) {
  // Opened at the end, so tellg gives the file size; if opening fails, the size is 0 and the read
  // check reports the error.
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  std::string bytes(in ? static_cast<std::size_t>(in.tellg()) : 0, '\0');
  in.seekg(0);
  if (!in || !in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()))) {
    fmt::print(stderr, "cannot read {}\n", path);
    return 1;
  }
  Checksum sum;
  std::size_t nuls = 0;
  // `sum` is reassigned on every run, so the printed checksum comes from the last timed pass.
  auto [best, floor] = best_seconds([&] { sum = decode_pass(bytes, sv); },
                                    [&] {
                                      nuls = count_nuls(bytes);
                                      benchmark::DoNotOptimize(nuls);
                                    });
  // floor_ratio is best over floor: 0.50 s against 0.05 s prints 10.00.
  fmt::print(
      "messages={} bytes={} best_s={:.6f} MBps={:.1f} msgsps={:.0f} floor_s={:.6f} "
      "floor_ratio={:.2f}\n",
      sum.messages, bytes.size(), best, static_cast<double>(bytes.size()) / best / 1e6,
      static_cast<double>(sum.messages) / best, floor, best / floor);
  fmt::print("{}\n", sum.text());
  // Printed only when nonzero, so the checksum line has the same form for every build.
  if (sum.undecodable > 0)
    fmt::print("undecodable={}\n", sum.undecodable);
  return 0;
}

// Writes the body with every field equal to `marker` replaced by `written`.
std::string replace_fields(const std::string& body, std::string_view marker,
                           std::string_view written) {
  // Fields are compared by their exact text, and a NUL follows every field written, including the
  // last.
  std::vector<std::string_view> fields;
  split_fields(body, fields);
  std::string out;
  for (auto f : fields) {
    out += f == marker ? written : f;
    out += '\0';
  }
  return out;
}

int write_stream(const std::string& path, int sv, int64_t count) {
  // Servers write many unset doubles out in full; a marker value stands for them here.
  constexpr double kMarker = 987654.321;
  // Formatted by the same format_double used in encoding, so the marker's text matches the encoded
  // fields exactly.
  const std::string marker = format_double(kMarker);
  // The text of the largest finite double, with a capital E.
  const std::string sentinel = "1.7976931348623157E308";
  const char* symbols[] = {"AAPL", "MSFT", "TSLA", "NVDA", "AMZN", "GOOGL", "META", "BRK B",
                           "JPM",  "XOM",  "SPY",  "QQQ",  "IWM",  "ES",    "EUR",  "GLD"};
  constexpr int kSymbols = static_cast<int>(std::size(symbols));

  auto script = tidedesk::testing::sample_tws_script();
  OpenOrder open = std::get<OpenOrder>(script.open_orders[0]);
  // Sets these doubles to the marker, so that after encoding they can be swapped for the sentinel
  // text.
  for (double* d :
       {&open.order.aux_price, &open.order.percent_offset, &open.order.starting_price,
        &open.order.stock_ref_price, &open.order.delta, &open.order.stock_range_lower,
        &open.order.stock_range_upper, &open.order.volatility, &open.order.delta_neutral_aux_price,
        &open.order.trail_stop_price, &open.order.trailing_percent, &open.order.trigger_price,
        &open.order.lmt_price_offset, &open.order.adjusted_stop_price,
        &open.order.adjusted_stop_limit_price, &open.order.adjusted_trailing_amount,
        &open.order_state.commission, &open.order_state.min_commission,
        &open.order_state.max_commission}) {
    *d = kMarker;
  }
  OrderStatus status = std::get<OrderStatus>(script.open_orders[1]);
  PositionRow position = script.positions[0];
  // The value is left empty here and set for each summary message.
  AccountSummaryRow row{9000, "DU111", "NetLiquidation", "", "USD"};
  const char* tags[] = {"NetLiquidation", "AvailableFunds", "BuyingPower", "UnrealizedPnL"};

  // 20 slots: 8 positions, 4 open orders, 4 statuses, 3 summary rows, 1 notice.
  static constexpr char kPattern[] = "PAPOSPAPOSPAPSOPOSPE";
  std::string out;
  for (int64_t i = 0; i < count; ++i) {
    // The varying values repeat every 7919 messages; symbols cycle every 16.
    const int k = static_cast<int>(i % 7919);
    const char* symbol = symbols[k % kSymbols];
    Incoming m;
    switch (kPattern[i % 20]) {
      case 'P':
        position.contract.symbol = symbol;
        position.contract.local_symbol = symbol;
        position.contract.con_id = 1000 + k % kSymbols;
        // k = 3 gives position -0.375 and avg_cost 100.03.
        position.position = (k % 2 ? -1 : 1) * (k % 500) * 0.125;
        position.avg_cost = 100 + (k % 1000) * 0.01;
        m = position;
        break;
      case 'O':
        open.order_id = open.order.order_id = 1000 + k;
        open.contract.symbol = open.contract.local_symbol = symbol;
        open.order.total_quantity = 1 + k % 300;
        open.order.lmt_price = 50 + (k % 4000) * 0.05;
        // Nonzero k % 3 gives BUY, so two of every three orders buy.
        open.order.action = k % 3 ? "BUY" : "SELL";
        m = open;
        break;
      case 'S':
        status.order_id = 1000 + k;
        status.filled = k % 10;
        status.remaining = 10 - k % 10;
        status.status = k % 4 ? "Submitted" : "PreSubmitted";
        m = status;
        break;
      case 'A':
        row.tag = tags[k % 4];
        // k = 7 gives the value "100007.07".
        row.value = fmt::format("{}.{:02}", 100000 + k, k % 100);
        m = row;
        break;
      default:
        // Odd k gives a notice with id -1, counted as err_info; even k gives one tied to order
        // 1000+k, counted as err_req.
        m = k % 2 ? Notice{-1, 2104, "Market data farm connection is OK:usfarm", "", 0}
                  : Notice{1000 + k, 399,
                           "Order Message: Warning: your order will not be "
                           "placed at the exchange until 2026-01-15 09:30:00",
                           "", 0};
        break;
    }
    // Encoded, marker fields replaced, then framed, in that order; replacing after framing would
    // leave the length wrong.
    out += frame_body(replace_fields(encode_incoming(m, sv), marker, sentinel));
  }
  std::ofstream file(path, std::ios::binary);
  // The buffer is written in one piece; a failure to open or write shows in the single check
  // below.
  file.write(out.data(), static_cast<std::streamsize>(out.size()));
  if (!file) {
    fmt::print(stderr, "cannot write {}\n", path);
    return 1;
  }
  fmt::print("wrote {} messages, {} bytes\n", count, out.size());
  return 0;
}

int usage() {
  fmt::print(stderr,
             "usage: tws_decode_bench --stream FILE --server-version V\n"
             "       tws_decode_bench --write-stream FILE --server-version V --messages N\n"
             "       tws_decode_bench [benchmark options]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string read_path, write_path;
  int64_t sv = 0, messages = 0;
  bool own_mode = false;
  // Arguments are read as pairs; a trailing unpaired argument is ignored.
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string arg = argv[i];
    std::string value = argv[i + 1];
    if (arg == "--stream") {
      read_path = value;
    } else if (arg == "--write-stream") {
      write_path = value;
    } else if (arg == "--server-version") {
      // An unparsable value becomes 0 and then meets the same range check.
      sv = parse_integer(value).value_or(0);
    } else if (arg == "--messages") {
      messages = parse_integer(value).value_or(0);
    } else {
      // Unknown pairs do not set own_mode. When they appear with a known flag, they are ignored;
      // otherwise all arguments go to Google Benchmark.
      continue;
    }
    own_mode = true;
  }
  if (own_mode) {
    if (sv < kMinServerVersion || sv > kMaxServerVersion)
      return usage();
    // Exactly one of the two paths must be given, and writing also needs a message count above
    // zero.
    if (!read_path.empty() && write_path.empty())
      return run_stream(read_path, static_cast<int>(sv));
    if (!write_path.empty() && read_path.empty() && messages > 0)
      return write_stream(write_path, static_cast<int>(sv), messages);
    return usage();
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv))
    return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
