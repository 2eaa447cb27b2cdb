// Peak memory of the HTTP client while it refuses bodies that are too large: a server that sends
// a gigabyte of text, a gigabyte of JSON and a 2 GiB gzip bomb (about 2 MB on the wire). Each
// case reports the process's peak resident size after it (a high-water mark: it never goes
// down, so every case shows the worst so far). The fake server runs in the same process and
// streams its answers, so nearly all of the figure is the client's.
#include <memory>
#include <string>

#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include "core/platform/http_client.h"
#include "testing/fake_dxtrade_server.h"
#include "testing/testing_support.h"

namespace tidedesk::platform {
namespace {

constexpr std::size_t kGiB = std::size_t{1} << 30;

double PeakRssMiB() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

void Refuse(benchmark::State& state, const std::string& path, std::size_t max_body_bytes,
            testing::FakeDxTradeServer& server) {
  auto agent = make_http_agent(HttpAgentSettings{});
  for (auto _ : state) {
    HttpReply reply = agent->send(
        HttpRequest{HttpMethod::Get, server.base_url() + path, {}, std::nullopt, max_body_bytes});
    if (!reply.ok() || !reply.response->body_over_limit)
      state.SkipWithError("the body was not refused");
  }
  state.counters["peak_rss_MiB"] = PeakRssMiB();
}

testing::FakeDxTradeServer& Server() {
  static testing::FakeDxTradeServer* server = [] {
    auto* s = new testing::FakeDxTradeServer();
    const std::string chunk(256 * 1024, 'x');
    s->take_over("/text", testing::chunked_without_end("HTTP/1.1 200 OK", chunk, kGiB));
    s->take_over("/json", testing::chunked_without_end("HTTP/1.1 200 OK", "[" + chunk, kGiB));
    // 2048 members of 1 MiB of zeros each, sent without a copy.
    const std::string member = testing::gzip_text(std::string(1 << 20, '\0'));
    auto bomb = std::make_shared<std::string>();
    bomb->reserve(member.size() * 2048);
    for (int i = 0; i < 2048; ++i)
      *bomb += member;
    s->take_over("/bomb", [bomb](testing::FakeConnection& c) {
      c.send("HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: " +
             std::to_string(bomb->size()) + "\r\n\r\n");
      c.send(*bomb);
    });
    return s;
  }();
  return *server;
}

void BM_RefuseTextGigabyte(benchmark::State& state) {
  Refuse(state, "/text", kMaxTextBodyBytes, Server());
}
void BM_RefuseJsonGigabyte(benchmark::State& state) {
  Refuse(state, "/json", kMaxJsonBodyBytes, Server());
}
void BM_RefuseGzipBomb(benchmark::State& state) {
  Refuse(state, "/bomb", kMaxJsonBodyBytes, Server());
}

BENCHMARK(BM_RefuseTextGigabyte)->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RefuseJsonGigabyte)->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RefuseGzipBomb)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tidedesk::platform

BENCHMARK_MAIN();
