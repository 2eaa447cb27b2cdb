// Decoding speed of a long recorded TWS stream: POSITION, OPEN_ORDER, ORDER_STATUS and
// ACCOUNT_SUMMARY messages, framed, cut into socket-sized reads, reassembled and decoded.

#include <string>

#include <benchmark/benchmark.h>

#include "core/ibkr/tws/codec.h"
#include "core/ibkr/tws/messages.h"
#include "testing/fake_tws_server.h"

namespace {

using namespace tidedesk::ibkr::tws;

struct Recording {
  std::string bytes;
  int64_t messages = 0;
};

// Builds `rounds` groups of four framed messages from the sample script, one each of position,
// open order, order status and account summary row, all encoded for server version `sv`. The ids
// and amounts change per round so the messages are not all alike, and `messages` counts them for
// the check in the benchmark.
Recording record_stream(int sv, int rounds) {
  auto script = tidedesk::testing::sample_tws_script();
  auto open = std::get<OpenOrder>(script.open_orders[0]);
  auto status = std::get<OrderStatus>(script.open_orders[1]);
  Recording r;
  for (int i = 0; i < rounds; ++i) {
    // Cycles through the script's positions by index modulo their count.
    auto position = script.positions[static_cast<std::size_t>(i) % script.positions.size()];
    position.position = i;
    open.order_id = i;
    status.order_id = i;
    status.filled = i % 10;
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
  const int sv = static_cast<int>(state.range(0));
  // 5000 rounds give 20000 messages.
  const Recording rec = record_stream(sv, 5000);
  // Feeding 64 KiB at a time splits frames across feeds, so reassembly in FrameBuffer is part of
  // what is timed.
  constexpr std::size_t kRead = 64 * 1024;
  for (auto _ : state) {
    FrameBuffer frames;
    int64_t decoded = 0;
    for (std::size_t pos = 0; pos < rec.bytes.size(); pos += kRead) {
      frames.feed(std::string_view(rec.bytes).substr(pos, kRead));
      for (;;) {
        auto next = frames.next();
        // Stops on an error or when no whole frame is buffered; the partial frame waits for the
        // next feed.
        if (!next.ok() || !next.value())
          break;
        auto m = decode_incoming(*next.value(), sv);
        if (m.ok())
          ++decoded;
        benchmark::DoNotOptimize(m);
      }
    }
    // Fails the run unless every recorded message decoded, so a decoder fault cannot pass as
    // speed.
    if (decoded != rec.messages)
      state.SkipWithError("a message did not decode");
  }
  state.SetItemsProcessed(state.iterations() * rec.messages);
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(rec.bytes.size()));
}
// Each argument is the server version the stream is encoded and decoded with.
BENCHMARK(BM_DecodeRecordedStream)->Arg(130)->Arg(176)->Arg(193)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
