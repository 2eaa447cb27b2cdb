// fake-dxtrade-server: the fake DXtrade trading server as a process of its own, for the demo and
// the benchmark scripts. It serves one demo paper account on 127.0.0.1 with a port picked by the
// system, writes its base URL to the file named by --url-file once it listens, and runs until
// SIGTERM or SIGINT.
//
// The login it accepts comes from the environment (TIDEDESK_FAKE_USERNAME and
// TIDEDESK_FAKE_PASSWORD), so that no password is built into the program or shown on a command
// line.

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include <signal.h>

#include "testing/fake_dxtrade_account.h"

namespace {

int usage() {
  std::cerr << "usage: fake-dxtrade-server --url-file PATH [--tick-ms N] [--live]\n"
               "         [--flood NAME --flood-ms N] [--frame-file PATH]...\n"
               "         [--history-status CODE]\n"
               "  --flood: one of the push floods of testing/fake_dxtrade_account.h (positions,\n"
               "    metrics, empty-orders, big-frame before ACCOUNTS; orders, big-frame-history,\n"
               "    big-updates after the history request), for N ms.\n"
               "  --frame-file: a text frame (at most 64 MiB) sent as it is after ACCOUNTS.\n"
               "  --history-status: the history request is answered with this status.\n"
               "  TIDEDESK_FAKE_USERNAME and TIDEDESK_FAKE_PASSWORD name the accepted login.\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string url_file;
  long tick_ms = 1000;
  bool live = false;
  std::string flood;
  long flood_ms = 0;
  std::vector<std::string> frames;
  long history_status = 0;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--url-file" && i + 1 < argc) {
      url_file = argv[++i];
    } else if (arg == "--tick-ms" && i + 1 < argc) {
      char* end = nullptr;
      tick_ms = std::strtol(argv[++i], &end, 10);
      if (*end != '\0' || tick_ms < 1 || tick_ms > 60000)
        return usage();
    } else if (arg == "--flood" && i + 1 < argc) {
      flood = argv[++i];
    } else if (arg == "--flood-ms" && i + 1 < argc) {
      char* end = nullptr;
      flood_ms = std::strtol(argv[++i], &end, 10);
      if (*end != '\0' || flood_ms < 1 || flood_ms > 600000)
        return usage();
    } else if (arg == "--frame-file" && i + 1 < argc) {
      std::ifstream file(argv[++i], std::ios::binary);
      if (!file.is_open())
        return usage();
      std::string frame(std::size_t{64} << 20, '\0');
      file.read(frame.data(), static_cast<std::streamsize>(frame.size()));
      if (file.bad() || (!file.eof() && file.peek() != EOF))
        return usage();
      frame.resize(static_cast<std::size_t>(file.gcount()));
      frames.push_back(std::move(frame));
    } else if (arg == "--history-status" && i + 1 < argc) {
      char* end = nullptr;
      history_status = std::strtol(argv[++i], &end, 10);
      if (*end != '\0' || history_status < 100 || history_status > 599)
        return usage();
    } else if (arg == "--live") {
      live = true;
    } else {
      return usage();
    }
  }
  const char* username = std::getenv("TIDEDESK_FAKE_USERNAME");
  const char* password = std::getenv("TIDEDESK_FAKE_PASSWORD");
  if (url_file.empty() || username == nullptr || password == nullptr || *username == '\0' ||
      *password == '\0') {
    return usage();
  }

  // Block the stop signals before any thread starts, so that only sigwait below sees them.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  tidedesk::testing::FakeDxTradeOptions options = tidedesk::testing::demo_dxtrade_options();
  options.username = username;
  options.password = password;
  options.tick = std::chrono::milliseconds(tick_ms);
  options.max_ticks = 600;
  if (live)
    options.accounts[0].paper = false;
  options.flood_for = std::chrono::milliseconds(flood_ms);
  options.frames_after_accounts = std::move(frames);
  if (!flood.empty() && tidedesk::testing::set_push_flood(flood, options) == nullptr)
    return usage();
  tidedesk::testing::FakeDxTrade server(options);
  if (history_status != 0) {
    server.server().answer("/api/orders/historyToOrders",
                           tidedesk::testing::FakeAnswer::text(static_cast<int>(history_status),
                                                               "history unavailable"));
  }

  {
    std::string partial = url_file + ".partial";
    std::ofstream(partial) << server.base_url() << "\n";
    if (std::rename(partial.c_str(), url_file.c_str()) != 0) {
      std::cerr << "fake-dxtrade-server: cannot write " << url_file << "\n";
      return 1;
    }
  }
  std::cerr << "fake-dxtrade-server: listening on " << server.base_url() << "\n";
  int signal_number = 0;
  sigwait(&stop, &signal_number);
  return 0;
}
