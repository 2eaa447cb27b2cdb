// The five commands of tidedesk-cli against a fake TWS / IB Gateway, run as a child process.

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "testing/fake_tws_server.h"
#include "testing/process.h"
#include "testing/testing_support.h"

namespace tidedesk {
namespace {

using namespace std::chrono_literals;
using testing::FakeTwsScript;
using testing::FakeTwsServer;

// The server versions the process-level tests run at: one before the order-preview layouts and
// the one every current TWS negotiates.
const int kServerVersions[] = {176, 200};

// Builds the gateway script that the report tests and several later tests start from: accounts
// DU111 and DU222, one AAPL position, one MSFT limit order, and summary rows for DU111. The
// order's extra fields are filled with values other than their defaults, so the open-order message
// carries them at both kServerVersions. The orders report still shows only symbol, side, type,
// quantity, price and status.
FakeTwsScript PaperAccountScript(int server_version) {
  FakeTwsScript script;
  script.server_version = server_version;
  script.managed_accounts = "DU111,DU222";
  // 10 shares at 150.05 give the Cost of 1500.50 that the positions report expects.
  script.positions = {testing::position_row("DU111", "AAPL", 265598, 10, 150.05)};
  ibkr::tws::OpenOrder order = testing::limit_open_order(4, "DU111", "MSFT");
  order.order.delta_neutral_order_type = "None";
  order.order.submitter = "trader7";
  order.order.imbalance_only = true;
  // The order preview that servers of version 195 and later put in the middle of the message.
  order.order_state.margin_currency = "USD";
  order.order_state.init_margin_before_outside_rth = 1000;
  order.order_state.suggested_size = 5;
  order.order_state.reject_reason = "none";
  // One allocation per managed account, so both accounts appear in the order state.
  order.order_state.allocations = {{"DU111", 0, 5, 5, 5, 5, false}, {"DU222", 1, 2, 3, 4, 5, true}};
  order.order_state.warning_text = "margin check";
  script.open_orders = {order};
  auto row = [](const char* tag, const char* value) {
    return testing::summary_row("DU111", tag, value);
  };
  // The status report prints these with two decimals; for example, "20000.5" becomes 20000.50 and
  // "-12.5" becomes -12.50.
  script.account_summary = {row("AccountType", "INDIVIDUAL"), row("EquityWithLoanValue", "25000"),
                            row("TotalCashValue", "20000.5"), row("AvailableFunds", "15000"),
                            row("UnrealizedPnL", "-12.5"),    row("InitMarginReq", "1000")};
  return script;
}

// Each test gets a fresh temporary directory that holds its settings file and serves as the
// child's APPDATA. TearDown removes it.
class IbkrCommandsTest : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = testing::make_temp_dir("ibkr-commands"); }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // Writes a settings file for Interactive Brokers; `extra` lines go into [broker].
  std::string WriteSettings(const std::string& broker_lines, bool allow_live = false) {
    const std::string path = (dir_ / "config.toml").string();
    std::ofstream out(path);
    out << "[broker]\nbroker_type = \"ibkr\"\nbase_url = \"https://dx.example\"\n"
        << broker_lines << "\n[account]\nallow_live = " << (allow_live ? "true" : "false") << "\n";
    return path;
  }

  // Points the program at the fake server with client_id 5, which the report tests expect to see
  // in the "[ibkr] connecting to" log line.
  std::string SettingsFor(const FakeTwsServer& server, bool allow_live = false) {
    return WriteSettings("gateway_address = \"" + server.address() + "\"\nclient_id = 5",
                         allow_live);
  }

  // Convenience overload for tests that only need to set environment variables; everything else
  // goes through the options overload.
  testing::ProcessResult Run(const std::string& settings, const std::string& command,
                             std::map<std::string, std::optional<std::string>> env = {}) {
    testing::ProcessOptions options;
    options.env = std::move(env);
    return Run(settings, command, std::move(options));
  }

  testing::ProcessResult Run(const std::string& settings, const std::string& command,
                             testing::ProcessOptions options) {
    // These settings are applied after the caller's options, so every run uses the test directory
    // as APPDATA and the same timeout.
    options.env["APPDATA"] = dir_.string();
    // try_emplace keeps a TIDEDESK_DEBUG value that the caller set and otherwise adds it as
    // nullopt. The skipped-message test relies on this to see no debug line when it passes no
    // value.
    options.env.try_emplace("TIDEDESK_DEBUG", std::nullopt);
    // The flood test asserts that this timeout was not reached.
    options.timeout = 60s;
    return testing::run_process({TIDEDESK_CLI_PATH, "--config", settings, command}, options);
  }

  void ExpectReportsOfAPaperAccount(int server_version);
  void ExpectProbeHistoryPrintsWhatTheThreadsSend(int server_version);

  std::filesystem::path dir_;
};

// SCOPED_TRACE puts the server version into any failure message, because the same checks run once
// per version.
TEST_F(IbkrCommandsTest, ReportsOfAPaperAccount) {
  for (int version : kServerVersions) {
    SCOPED_TRACE(version);
    ExpectReportsOfAPaperAccount(version);
  }
}

// One fake server serves all four commands in turn, and each command is a separate process that
// connects anew.
void IbkrCommandsTest::ExpectReportsOfAPaperAccount(int server_version) {
  FakeTwsServer server(PaperAccountScript(server_version));
  const std::string settings = SettingsFor(server);
  struct Case {
    const char* command;
    const char* out;
  };
  // The "*" marks the current account, here DU111; DU222 has a space in that column. Positions 1
  // and Orders 1 count the script's single position and single order.
  const Case cases[] = {
      {"status",
       "=== Account Status ===\n"
       "Account:  DU111 (DU111)\n"
       "Type:     Paper\n"
       "Currency: USD\n"
       "\n"
       "--- Metrics ---\n"
       "Equity:              25000.00\n"
       "Cash Balance:        20000.50\n"
       "Available Funds:     15000.00\n"
       "Open P&L:              -12.50\n"
       "Initial Margin:       1000.00\n"
       "\n"
       "Positions: 1\n"
       "Orders:    1\n"},
      {"positions",
       "Symbol          Qty         Cost   Cost Basis\n"
       "----------------------------------------------\n"
       "AAPL           10.0      1500.50       150.05\n"},
      {"orders",
       "Symbol       Side     Type      Qty      Price     Status\n"
       "----------------------------------------------------------\n"
       "MSFT          BUY    LIMIT      5.0      12.50    WORKING\n"},
      {"accounts",
       "=== Accounts ===\n"
       "  DU111 (DU111) - Paper  *\n"
       "  DU222 (DU222) - Paper \n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    auto result = Run(settings, c.command);
    EXPECT_EQ(result.exit_code, 0) << result.err;
    EXPECT_EQ(result.out, c.out);
    // rfind with position 0 is a starts-with check: stderr must begin with these three lines, in
    // this order, and report the negotiated version.
    EXPECT_EQ(result.err.rfind("Connecting to https://dx.example...\n"
                               "[ibkr] connecting to " +
                                   server.address() +
                                   " with client_id=5\n"
                                   "[ibkr] connected successfully "
                                   "(server_version=" +
                                   std::to_string(server_version) + ")\n",
                               0),
              0u)
        << result.err;
  }
}

// With standard output closed, the gateway connection must not take descriptor 1: the report
// fails as a write error instead of going to the gateway as protocol bytes.
TEST_F(IbkrCommandsTest, ClosedStdoutIsAWriteFailureNotProtocolBytes) {
  FakeTwsServer server(PaperAccountScript(200));
  testing::ProcessOptions options;
  options.env["APPDATA"] = dir_.string();
  options.env["TIDEDESK_DEBUG"] = std::nullopt;
  // The shell closes descriptor 1 and then execs the program. "$0" takes TIDEDESK_CLI_PATH and
  // "$@" the arguments after it, so the program starts with standard output already closed.
  auto r = testing::run_process({"/bin/sh", "-c", "exec \"$0\" \"$@\" >&-", TIDEDESK_CLI_PATH,
                                 "--config", SettingsFor(server), "status"},
                                options);
  // A failed write to stdout ends with 101, unlike the 1 that the connection failures below
  // return.
  EXPECT_EQ(r.exit_code, 101) << r.err;
  EXPECT_NE(r.err.find("failed printing to stdout: Bad file descriptor"), std::string::npos)
      << r.err;
  // Every request that reached the server decoded, so no report text went out on the gateway
  // socket.
  EXPECT_EQ(server.undecodable_requests(), 0);
}

TEST_F(IbkrCommandsTest, GuardRefusesALiveAccount) {
  FakeTwsScript script;
  // An account id without the DU prefix that the paper accounts here carry; the guard refuses it.
  script.managed_accounts = "U1234567";
  FakeTwsServer server(script);
  auto result = Run(SettingsFor(server), "status");
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_EQ(result.out, "");
  const std::string want =
      "Connection failed: live account guard: account U1234567 is not a paper account "
      "(paperMoney=Some(false)). Set allow_live = true to trade on live accounts.\n";
  // Checked first because substr with a start beyond the string's size throws std::out_of_range.
  ASSERT_GE(result.err.size(), want.size()) << result.err;
  EXPECT_EQ(result.err.substr(result.err.size() - want.size()), want);

  // Against the same server, allow_live = true lets the program through, and the account is listed
  // as Live.
  auto allowed = Run(SettingsFor(server, /*allow_live=*/true), "accounts");
  EXPECT_EQ(allowed.exit_code, 0) << allowed.err;
  EXPECT_EQ(allowed.out, "=== Accounts ===\n  U1234567 (U1234567) - Live  *\n");
}

TEST_F(IbkrCommandsTest, TerminalControlsFromTheGatewayNeverReachTheScreen) {
  FakeTwsScript script;
  // The account id embeds ESC ] 0;x BEL, a terminal title sequence.
  script.managed_accounts = "U12\x1b]0;x\x07";
  FakeTwsServer server(script);
  auto result = Run(SettingsFor(server), "status");
  EXPECT_EQ(result.exit_code, 1);
  // Neither ESC nor BEL may reach stderr. The next check shows that each is replaced by the three
  // UTF-8 bytes of U+FFFD, while the printable characters between them stay.
  EXPECT_EQ(result.err.find_first_of("\x1b\x07"), std::string::npos) << result.err;
  EXPECT_NE(result.err.find("Connection failed: live account guard: account U12\xEF\xBF\xBD]0;x"
                            "\xEF\xBF\xBD is not a paper account"),
            std::string::npos)
      << result.err;
}

// Sanitizers multiply what a process takes; there only the behaviour is checked.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kPeakMemoryIsMeaningful = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
// Clang reports sanitizers through __has_feature, not through the GCC macros tested above.
constexpr bool kPeakMemoryIsMeaningful = false;
#else
constexpr bool kPeakMemoryIsMeaningful = true;
#endif
#else
// A compiler that offers neither way is treated as building without sanitizers, so the memory
// bound is checked.
constexpr bool kPeakMemoryIsMeaningful = true;
#endif

// Each case floods the client through a different path, and the program must end, without timing
// out, within a fixed peak memory.
TEST_F(IbkrCommandsTest, FloodsFromTheGatewayStayWithinBoundedMemory) {
  struct Case {
    const char* name;
    std::function<void(FakeTwsScript&)> flood;
    int exit_code;
    const char* err_tail;
  };
  const Case cases[] = {
      {"managed accounts just under the frame limit",
       [](FakeTwsScript& s) { s.managed_accounts = "DU111" + std::string(16'000'000, ','); }, 0,
       nullptr},
      {"position rows without end",
       [](FakeTwsScript& s) {
         s.positions = PaperAccountScript(176).positions;
         // The server keeps sending position rows, so only the client's 100000-row limit stops the
         // answer.
         s.endless_positions = true;
       },
       1,
       "Connection failed: config error: TWS sent more than 100000 rows in answer to the "
       "positions request\n"},
      // Messages with no body to weigh: each is held back by what its record takes.
      {"empty messages",
       [](FakeTwsScript& s) {
         s.flood_body = "";
         s.flood_for = 5s;
       },
       0, nullptr},
      {"messages of one NUL",
       [](FakeTwsScript& s) {
         s.flood_body = std::string(1, '\0');
         s.flood_for = 5s;
       },
       0, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from a default script and changes only what its flood needs.
    FakeTwsScript script;
    c.flood(script);
    FakeTwsServer server(script);
    testing::ProcessOptions options;
    // An empty ProcessOptions still passes through the options overload, which adds APPDATA, the
    // debug switch and the timeout.
    auto result = Run(SettingsFor(server), "status", std::move(options));
    // ASSERT rather than EXPECT: a child that hung has output that the later checks cannot judge.
    ASSERT_FALSE(result.timed_out) << result.err;
    EXPECT_EQ(result.exit_code, c.exit_code) << result.err;
    if (c.err_tail) {
      const std::string tail = c.err_tail;
      ASSERT_GE(result.err.size(), tail.size()) << result.err;
      EXPECT_EQ(result.err.substr(result.err.size() - tail.size()), tail);
    } else {
      EXPECT_NE(result.out.find("Account:  DU111 (DU111)"), std::string::npos) << result.out;
    }
    if (kPeakMemoryIsMeaningful) {
      // peak_rss_kib is in KiB, so the bound is 200 * 1024 = 204800 KiB, or 200 MiB.
      EXPECT_LT(result.peak_rss_kib, 200 * 1024);
    }
  }
}

TEST_F(IbkrCommandsTest, RefusedConnectionShowsItsHint) {
  // Connects to a loopback port that refuses the connection. No client_id is set, so the default
  // 2001 appears in both the log line and the error.
  const std::string address = "127.0.0.1:" + std::to_string(testing::closed_loopback_port());
  auto result = Run(WriteSettings("gateway_address = \"" + address + "\""), "status");
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_EQ(result.out, "");
  const std::string head = "Connecting to https://dx.example...\n[ibkr] connecting to " + address +
                           " with client_id=2001\nConnection failed: config error: Failed to "
                           "connect to TWS/Gateway at " +
                           address + " (client_id=2001): ";
  // The text between head and tail is the system's error message; it is checked only for
  // "Connection refused".
  EXPECT_EQ(result.err.rfind(head, 0), 0u) << result.err;
  EXPECT_NE(result.err.find("Connection refused"), std::string::npos) << result.err;
  // The hint ends the output, introduced by an em dash (U+2014).
  const std::string tail = " \u2014 is TWS/Gateway running and accepting API connections?\n";
  ASSERT_GE(result.err.size(), tail.size());
  EXPECT_EQ(result.err.substr(result.err.size() - tail.size()), tail) << result.err;
}

// Without client_id the gateway sees the default id. The default address is checked where the
// connector decides it: a test here must never reach a gateway the user may be running.
TEST_F(IbkrCommandsTest, DefaultClientId) {
  FakeTwsServer server(PaperAccountScript(200));
  auto result = Run(WriteSettings("gateway_address = \"" + server.address() + "\""), "accounts");
  EXPECT_EQ(result.exit_code, 0) << result.err;
  EXPECT_NE(result.err.find("[ibkr] connecting to " + server.address() + " with client_id=2001\n"),
            std::string::npos)
      << result.err;
  // The fake server records every decoded request. Exactly one StartApi arrived, and it carried
  // the default id.
  const auto starts = server.requests_of<ibkr::tws::StartApi>();
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_EQ(starts[0].client_id, 2001);
}

TEST_F(IbkrCommandsTest, OldServerFailsAtThePnlStream) {
  FakeTwsScript script;
  // One version below the 127 that the P&L stream needs, so the connection fails at that step and
  // no report is printed.
  script.server_version = 126;
  FakeTwsServer server(script);
  auto result = Run(SettingsFor(server), "status");
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_EQ(result.out, "");
  const std::string want =
      "Connection failed: config error: Failed to start P&L stream: server version 126 is too "
      "old for profit and loss (needs 127)\n";
  ASSERT_GE(result.err.size(), want.size()) << result.err;
  EXPECT_EQ(result.err.substr(result.err.size() - want.size()), want);
}

// The fake server resets the connection while the client waits for the managed accounts. The
// program outlasts three resets and fails at the fourth with ConnectionReset.
TEST_F(IbkrCommandsTest, ManagedAccountsResets) {
  struct Case {
    int resets;
    int exit_code;
    const char* out;
    const char* err_part;
  };
  const Case cases[] = {
      {3, 0, "=== Accounts ===\n  DU111 (DU111) - Paper  *\n", ""},
      {4, 1, "",
       "Connection failed: config error: Failed to get managed accounts: ConnectionReset"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.resets);
    FakeTwsScript script;
    script.reset_managed_accounts = c.resets;
    FakeTwsServer server(script);
    auto result = Run(SettingsFor(server), "accounts");
    EXPECT_EQ(result.exit_code, c.exit_code) << result.err;
    EXPECT_EQ(result.out, c.out);
    EXPECT_NE(result.err.find(c.err_part), std::string::npos) << result.err;
  }
}

// A gateway that restarts in the middle of an answer: the client repairs the connection and
// asks again, so the report shows the whole answer, or fails when every try is cut.
TEST_F(IbkrCommandsTest, AnswersCutByAResetAreAskedForAgain) {
  struct Case {
    const char* name;
    const char* command;
    std::function<void(FakeTwsScript&)> cut;
    int exit_code;
    const char* out;
    const char* err_tail;
  };
  const Case cases[] = {
      {"positions cut after 2 of 3", "positions",
       [](FakeTwsScript& s) {
         // Cost is quantity times price, for example 2 * 400 = 800.00 for MSFT.
         s.positions = {testing::position_row("DU111", "AAPL", 1, 10, 150),
                        testing::position_row("DU111", "MSFT", 2, 2, 400),
                        testing::position_row("DU111", "IBM", 3, 1, 140)};
         // The connection is reset after two of the three rows. The report must still list all
         // three, once each.
         s.reset_positions_after = 2;
       },
       0,
       "Symbol          Qty         Cost   Cost Basis\n"
       "----------------------------------------------\n"
       "AAPL           10.0      1500.00       150.00\n"
       "MSFT            2.0       800.00       400.00\n"
       "IBM             1.0       140.00       140.00\n",
       nullptr},
      {"orders cut after 1 of 2", "orders",
       [](FakeTwsScript& s) {
         s.open_orders = {testing::limit_open_order(4, "DU111", "MSFT"),
                          testing::limit_open_order(5, "DU111", "AAPL", 3, 180)};
         s.reset_open_orders_after = 1;
       },
       0,
       "Symbol       Side     Type      Qty      Price     Status\n"
       "----------------------------------------------------------\n"
       "MSFT          BUY    LIMIT      5.0      12.50    WORKING\n"
       "AAPL          BUY    LIMIT      3.0     180.00    WORKING\n",
       nullptr},
      {"every try cut", "positions",
       [](FakeTwsScript& s) {
         // Every answer is cut before its first row, for four answers. The error counts 4 tries.
         s.reset_positions_after = 0;
         s.cut_answers = 4;
       },
       1, "",
       "Connection failed: config error: TWS did not complete the positions answer: "
       "ConnectionReset: connection reset by peer (4 tries)\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Starting from the paper script keeps the other requests made at connect answered; each case
    // replaces only the answer it cuts.
    FakeTwsScript script = PaperAccountScript(200);
    c.cut(script);
    FakeTwsServer server(script);
    auto result = Run(SettingsFor(server), c.command);
    EXPECT_EQ(result.exit_code, c.exit_code) << result.err;
    EXPECT_EQ(result.out, c.out);
    if (c.err_tail) {
      const std::string tail = c.err_tail;
      ASSERT_GE(result.err.size(), tail.size()) << result.err;
      EXPECT_EQ(result.err.substr(result.err.size() - tail.size()), tail);
    }
  }
}

TEST_F(IbkrCommandsTest, ProbeHistoryPrintsWhatTheThreadsSend) {
  for (int version : kServerVersions) {
    SCOPED_TRACE(version);
    ExpectProbeHistoryPrintsWhatTheThreadsSend(version);
  }
}

void IbkrCommandsTest::ExpectProbeHistoryPrintsWhatTheThreadsSend(int server_version) {
  FakeTwsScript script = PaperAccountScript(server_version);
  // Clearing pnl_updates makes the P&L update pushed below the only one that the probe sees.
  script.pnl_updates.clear();
  FakeTwsServer server(script);
  // Once the probe listens (what was queued before is drained by then), TWS reports an order,
  // its status and a P&L update.
  testing::ProcessOptions options;
  bool pushed = false;
  // The callback can run again as stderr grows. pushed makes the order, the status and the P&L
  // update go out only once, after the probe prints its listening line.
  options.on_stderr = [&](const std::string& err) {
    if (pushed || err.find("POST sent, listening for WS response...\n") == std::string::npos)
      return;
    pushed = true;
    ibkr::tws::OpenOrder order;
    order.order_id = 77;
    order.contract.symbol = "IBM";
    order.order.order_id = 77;
    order.order.account = "DU111";
    order.order.action = "SELL";
    order.order.total_quantity = 2;
    order.order.order_type = "MKT";
    order.order.tif = "DAY";
    order.order.submitter = "trader7";
    order.order_state.status = "PreSubmitted";
    order.order_state.allocations = {{"DU111", 0, 2, 2, 2, 2, false}};
    server.push(order);
    ibkr::tws::OrderStatus status;
    status.order_id = 77;
    status.status = "Filled";
    status.filled = 2;
    status.avg_fill_price = 140.5;
    server.push(status);
    // The P&L update must carry the request id of the one ReqPnl that the client sent. If there
    // was not exactly one, the ASSERT returns from the lambda before that push.
    auto pnl = server.requests_of<ibkr::tws::ReqPnl>();
    ASSERT_EQ(pnl.size(), 1u);
    server.push(ibkr::tws::Pnl{pnl[0].request_id, 1.5, -2.5, 3.5});
  };
  auto result = Run(SettingsFor(server), "probe-history", std::move(options));
  EXPECT_TRUE(pushed);
  EXPECT_EQ(result.exit_code, 0) << result.err;
  // The handshake lists only the scripted MSFT order (id 4); the pushed IBM order arrives later as
  // events.
  EXPECT_NE(result.err.find("Orders from WS handshake: 1\n  [handshake] MSFT WORKING chain=4\n"),
            std::string::npos)
      << result.err;
  // The P&L update, merged with a fresh account summary.
  EXPECT_NE(result.err.find("[ws] other event: Discriminant(2)\n"), std::string::npos)
      << result.err;
  EXPECT_EQ(result.err.find("Discriminant(3)"), std::string::npos) << result.err;

  const std::string header = "=== ORDERS event: account=DU111 count=1 ===\n";
  // Searching again after each header proves exactly two ORDERS events: one for the open order and
  // one for its status.
  const std::size_t first = result.out.find(header);
  ASSERT_NE(first, std::string::npos) << result.out;
  const std::size_t second = result.out.find(header, first + header.size());
  ASSERT_NE(second, std::string::npos) << result.out;
  EXPECT_EQ(result.out.find(header, second + header.size()), std::string::npos) << result.out;
  // The first event carries the order state's status, the second the order status.
  const std::string first_event = result.out.substr(first, second - first);
  const std::string second_event = result.out.substr(second);
  EXPECT_NE(first_event.find("\"orderId\": \"77\""), std::string::npos) << first_event;
  // The open order's PreSubmitted state is reported as PENDING. The later Filled status becomes
  // FILLED, with the fill price as averagePrice.
  EXPECT_NE(first_event.find("\"status\": \"PENDING\""), std::string::npos) << first_event;
  EXPECT_NE(second_event.find("\"status\": \"FILLED\""), std::string::npos) << second_event;
  EXPECT_NE(second_event.find("\"averagePrice\": 140.5"), std::string::npos) << second_event;
  EXPECT_NE(result.out.find("Total orders received: 2\n"), std::string::npos) << result.out;
}

TEST_F(IbkrCommandsTest, SkippedMessagesAreNamedWithTheDebugSwitch) {
  using namespace std::string_literals;
  FakeTwsScript script = PaperAccountScript(200);
  // An OPEN_ORDER cut short after the contract id.
  script.after_connect_raw = {
      "5\0"
      "7\0"
      "265598\0"s};
  // One server serves both runs, the first without and the second with the debug switch.
  FakeTwsServer server(script);
  const std::string line =
      "[tws] skipped message id=5 (server version 200): could not read OPEN_ORDER message: "
      "message ends before field 4\n";
  for (bool debug : {false, true}) {
    SCOPED_TRACE(debug);
    std::map<std::string, std::optional<std::string>> env;
    if (debug)
      env["TIDEDESK_DEBUG"] = "1";
    auto result = Run(SettingsFor(server), "orders", env);
    EXPECT_EQ(result.exit_code, 0) << result.err;
    // The stream goes on behind the skipped message.
    EXPECT_NE(result.out.find("MSFT          BUY    LIMIT"), std::string::npos) << result.out;
    // The skipped-message line appears exactly when TIDEDESK_DEBUG is "1"; without it the skip is
    // silent.
    EXPECT_EQ(result.err.find(line) != std::string::npos, debug) << result.err;
  }
}

}  // namespace
}  // namespace tidedesk
