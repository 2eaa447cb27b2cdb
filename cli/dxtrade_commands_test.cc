/*
 * Runs the built program end to end against a fake DXtrade server and checks its exit code,
 * standard output, standard error and the requests the server received. The fixture writes a
 * config.toml into a fresh temporary directory on every Run and holds a lock on the test Secret
 * Service entries for the test's lifetime. It skips every test outside that service. Tests reshape
 * the server through FakeDxTradeOptions or scripted answers, then read its request log to confirm
 * what was sent. The later tests push oversized or flooding stream frames and bound the run's time
 * and memory.
 */
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "testing/dxtrade_push_frames.h"
#include "testing/fake_dxtrade_account.h"
#include "testing/process.h"
#include "testing/secret_service_lock.h"
#include "testing/testing_support.h"

namespace tidedesk {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using testing::FakeDxTrade;
using testing::FakeDxTradeOptions;

// The whole program against the fake DXtrade server, with the login moved from the settings file
// into the test Secret Service on each run.
class DxTradeCommandsTest : public ::testing::Test {
 protected:
  // The lock is taken only once the service is known to be there, so a skipped test holds nothing,
  // and dir_ is set only after it.
  void SetUp() override {
    if (!testing::in_test_secret_service())
      GTEST_SKIP() << "needs scripts/with-secret-service";
    lock_.emplace();
    dir_ = testing::make_temp_dir("dxtrade-commands-");
  }
  // dir_ stays empty when SetUp skipped, so there is nothing to remove.
  void TearDown() override {
    if (!dir_.empty())
      fs::remove_all(dir_);
  }

  // The password matches Run's default, so a run logs in unless a test passes another one.
  static FakeDxTradeOptions Demo() {
    FakeDxTradeOptions o = testing::demo_dxtrade_options();
    o.password = "pw-for-this-test";
    o.tick = milliseconds(250);
    return o;
  }

  // Rewrites the config on every call, so each run sees the current base_url_, base_path_,
  // password and account lines under [account]. With base_url_ empty, the URL is the server's
  // address, then base_path_, then a trailing '/'. Of extra, only stdout_path and
  // address_space_limit are used.
  testing::ProcessResult Run(const FakeDxTrade& server, const std::string& command,
                             const std::string& account_lines = "",
                             const std::string& password = "pw-for-this-test",
                             const testing::ProcessOptions& extra = {}) {
    std::ofstream(dir_ / "config.toml")
        << "[broker]\nbroker_type = \"dxtrade\"\nbase_url = \""
        << (base_url_.empty() ? server.base_url() + base_path_ + "/" : base_url_)
        << "\"\nusername = \"demo\"\npassword = \"" << password << "\"\n\n[account]\n"
        << account_lines;
    testing::ProcessOptions options;
    options.working_dir = dir_.string();
    // TIDEDESK_DEBUG is given no value and TZ is pinned to New York, whose midnight the
    // probe-history test checks the history window against.
    options.env = {{"TIDEDESK_DEBUG", std::nullopt}, {"TZ", "America/New_York"}};
    options.timeout = milliseconds(60000);
    options.stdout_path = extra.stdout_path;
    options.address_space_limit = extra.address_space_limit;
    return testing::run_process(
        {TIDEDESK_CLI_PATH, "--config", (dir_ / "config.toml").string(), command}, options);
  }

  // The first line of standard error for a run whose base_url was built from the server's address
  // and base_path_.
  std::string Connecting(const FakeDxTrade& server) {
    return "Connecting to " + server.base_url() + base_path_ + "/...\n";
  }

  std::string base_path_;  // after the server's address in base_url

  std::optional<testing::SecretServiceEntriesLock> lock_;
  fs::path dir_;
  std::string base_url_;  // the setting; "" for the server's address with a trailing '/'
};

TEST_F(DxTradeCommandsTest, ReportsPrintTheSynchronisedPaperAccount) {
  FakeDxTradeOptions options = Demo();
  // An order whose leg list is empty is shown with its own quantity and limit price.
  nlohmann::json no_legs = options.accounts[0].orders[0];
  // Both ids become 503, apart from the copied order's, so status counts three orders and the
  // orders report gains a third row.
  no_legs["orderId"] = no_legs["orderChainId"] = 503;
  no_legs["instrument"] = "MSFT";
  no_legs["side"] = "SELL";
  no_legs["quantity"] = 5;
  no_legs["limitPrice"] = 420.25;
  no_legs["legs"] = nlohmann::json::array();
  options.accounts[0].orders.push_back(no_legs);
  FakeDxTrade server(options);
  struct Case {
    const char* command;
    const char* out;
  };
  const Case cases[] = {
      {"status",
       "=== Account Status ===\n"
       "Account:  DEMO-1001 (DEMO-1001)\n"
       "Type:     Paper\n"
       "Currency: USD\n"
       "\n"
       "--- Metrics ---\n"
       "Equity:             100312.40\n"
       "Available Funds:     48250.75\n"
       "Open P&L:              312.40\n"
       "Initial Margin:      12000.00\n"
       "\n"
       "Positions: 2\n"
       "Orders:    3\n"},
      {"positions",
       "Symbol          Qty         Cost   Cost Basis\n"
       "----------------------------------------------\n"
       "AAPL          100.0     18950.00       189.50\n"
       "MSFT          -20.0     -8410.00       420.50\n"},
      {"orders",
       "Symbol       Side     Type      Qty      Price     Status\n"
       "----------------------------------------------------------\n"
       "AAPL          BUY    LIMIT     10.0     150.50    WORKING\n"
       "AAPL          BUY    LIMIT     20.0     151.50    WORKING\n"
       "MSFT         SELL    LIMIT      5.0     420.25    WORKING\n"},
      {"accounts",
       "=== Accounts ===\n"
       "  DEMO-1001 (DEMO-1001) - Paper STOCK, OPTION *\n"},
  };
  // Each command is a separate process run against the same server, so the login and stream counts
  // below add up over all four runs.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    auto r = Run(server, c.command);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, Connecting(server));
  }
  // One login page, one login, one switch and one stream connection per run.
  EXPECT_EQ(server.server().requests_to("/api/auth/login").size(), 4u);
  EXPECT_EQ(server.stream_connections(), 4);
}

TEST_F(DxTradeCommandsTest, ALiveAccountIsRefusedUnlessAllowed) {
  FakeDxTradeOptions options = Demo();
  // A non-paper account without allow_live is refused by the guard, with exit code 1, before any
  // report is printed.
  options.accounts[0].paper = false;
  FakeDxTrade server(options);
  auto refused = Run(server, "status");
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_EQ(refused.out, "");
  EXPECT_EQ(refused.err, Connecting(server) +
                             "Connection failed: live account guard: account DEMO-1001 is not a "
                             "paper account (paperMoney=Some(false)). Set allow_live = true to "
                             "trade on live accounts.\n");
  // allow_live reaches the [account] section through account_lines.
  auto allowed = Run(server, "accounts", "allow_live = true\n");
  EXPECT_EQ(allowed.exit_code, 0) << allowed.err;
}

TEST_F(DxTradeCommandsTest, ARefusedLoginEndsTheRun) {
  FakeDxTrade server(Demo());
  // A wrong password makes the fake server refuse the login, and its JSON answer is quoted whole
  // in the error.
  auto r = Run(server, "status", "", "not-the-password");
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, Connecting(server) +
                       "Connection failed: login failed: Login failed: {\n"
                       "  \"loginInfoTO\": {\n"
                       "    \"message\": \"Invalid username or password\",\n"
                       "    \"successful\": false\n"
                       "  }\n"
                       "}\n");
  // The password that was sent must not appear anywhere in the error text.
  EXPECT_EQ(r.err.find("not-the-password"), std::string::npos);
  // A refused login opens no stream connection.
  EXPECT_EQ(server.stream_connections(), 0);
}

TEST_F(DxTradeCommandsTest, TheSchemeOfTheBaseUrlIsReadInAnyCase) {
  FakeDxTrade server(Demo());
  const std::string authority = server.base_url().substr(std::string("http://").size());
  // An upper-case scheme must still connect, and the Origin sent with both the login and the
  // stream must equal the server's own base_url().
  base_url_ = "HTTP://" + authority + "/";
  auto upper = Run(server, "accounts");
  EXPECT_EQ(upper.exit_code, 0) << upper.err;
  EXPECT_EQ(upper.out, "=== Accounts ===\n  DEMO-1001 (DEMO-1001) - Paper STOCK, OPTION *\n");
  auto login = server.server().requests_to("/api/auth/login");
  ASSERT_EQ(login.size(), 1u);
  EXPECT_EQ(login[0].header("Origin"), server.base_url());
  auto stream = server.server().requests_to("/client/connector");
  ASSERT_EQ(stream.size(), 1u);
  EXPECT_EQ(stream[0].header("Origin"), server.base_url());

  // Any other scheme ends the run before a request goes out.
  const std::size_t sent = server.server().requests().size();
  // The empty scheme leaves host and port bare. The Connecting line echoes base_url_ as written,
  // and the request count taken before the loop must not change.
  for (std::string scheme : {"ftp://", "wss://", ""}) {
    SCOPED_TRACE(scheme);
    base_url_ = scheme + authority;
    auto refused = Run(server, "status");
    EXPECT_EQ(refused.exit_code, 1);
    EXPECT_EQ(refused.out, "");
    EXPECT_EQ(refused.err, "Connecting to " + base_url_ +
                               "...\nConnection failed: config error: base_url must begin with "
                               "http:// or https://\n");
  }
  EXPECT_EQ(server.server().requests().size(), sent);
}

// The login page of the fake server, with these extra headers, at `path`; the login beside it.
void ServeLoginUnder(FakeDxTrade& server, const std::string& path, testing::FakeHeaders headers) {
  // Serves the page under path, or at "/" when path is empty, with a csrf meta tag and the given
  // headers; the login beside it at path + "/api/auth/login" always succeeds.
  testing::FakeAnswer page = testing::FakeAnswer::text(200, R"(<meta name="csrf" content="t">)");
  page.headers = std::move(headers);
  server.server().answer(path.empty() ? "/" : path, page);
  testing::FakeAnswer login = testing::FakeAnswer::json(R"({"loginInfoTO":{"successful":true}})");
  server.server().answer(path + "/api/auth/login", login);
}

TEST_F(DxTradeCommandsTest, AHandshakeHeaderTooLongToSendFailsTheConnect) {
  // 17 cookies of 4,000 bytes each (each within what RFC 6265 asks a client to keep) make a
  // Cookie header over 64 KiB; a long base_url path comes back in Origin.
  testing::FakeHeaders cookies;
  // "c00" to "c16" plus '=' make 4 characters, and 3996 'v's bring each cookie to 4000 bytes.
  for (int i = 0; i < 17; ++i)
    cookies.emplace_back("Set-Cookie", fmt::format("c{:02}={}; Path=/", i, std::string(3996, 'v')));
  struct Case {
    const char* name;
    std::string path;
    testing::FakeHeaders headers;
    std::string header;
    std::size_t header_bytes;  // without the server's address
  };
  // Joined with "; ", the 17 cookies make 17 * 4000 + 16 * 2 = 68032 bytes. The path case has 1 +
  // 69999 = 70000 characters, to which the server's address is added below. Both exceed 65533.
  const Case cases[] = {
      {"17 cookies of 4,000 bytes", "", cookies, "Cookie", 17 * 4000 + 16 * 2},
      {"a base_url path of 70,000 characters", "/" + std::string(69999, 'p'), {}, "Origin", 70000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeDxTrade server(Demo());
    ServeLoginUnder(server, c.path, c.headers);
    // base_path_ makes Run put the long path into base_url and makes Connecting expect it too.
    base_path_ = c.path;
    auto r = Run(server, "status");
    EXPECT_EQ(r.exit_code, 1) << r.err.substr(0, 300);
    EXPECT_EQ(r.out, "");
    // Origin holds the address as well as the path, so the path case adds base_url().size(); the
    // Cookie value holds no address.
    const std::size_t bytes = c.header_bytes + (c.path.empty() ? 0 : server.base_url().size());
    // Compared with EXPECT_TRUE so that a mismatch prints only the first and last 300 characters
    // of an error that can run past 70,000.
    EXPECT_TRUE(r.err == Connecting(server) +
                             fmt::format("Connection failed: WebSocket error: handshake request "
                                         "cannot be built: header {} too long ({} bytes, at most "
                                         "65533)\n",
                                         c.header, bytes))
        << r.err.substr(0, 300) << "\n...\n"
        << r.err.substr(std::max<std::size_t>(r.err.size(), 300) - 300);
    // The failure comes while the handshake is being built, so no stream connection reaches the
    // server.
    EXPECT_EQ(server.stream_connections(), 0);
  }
}

TEST_F(DxTradeCommandsTest, AConfiguredAccountIsSwitchedToAndSynchronisedAgain) {
  FakeDxTradeOptions options = Demo();
  // The second account copies the first but with its own id, currency EUR and no orders, which the
  // report must show once it is switched to.
  testing::FakeDxAccount second = options.accounts[0];
  second.id = "DEMO-2002";
  second.currency = "EUR";
  second.orders = nlohmann::json::array();
  options.accounts.push_back(second);
  FakeDxTrade server(options);
  // The id line under [account] picks DEMO-2002 over the first account.
  auto r = Run(server, "status", "id = \"DEMO-2002\"\n");
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.out.find("Account:  DEMO-2002 (DEMO-2002)\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Currency: EUR\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Orders:    0\n"), std::string::npos) << r.out;
  auto switches = server.server().requests_to("/api/accounts/switch");
  ASSERT_EQ(switches.size(), 1u);
  // Exactly one switch request, naming the account in its query.
  EXPECT_EQ(switches[0].target, "/api/accounts/switch?accountId=DEMO-2002");
  // The single run makes two stream connections.
  EXPECT_EQ(server.stream_connections(), 2);
}

// The JSON text of one order of the fake server's history batch.
std::string HistoryOrderJson(int id, const char* price, const char* quantity) {
  // To fmt, {{ and }} are literal braces; {0} is the id, {1} the price and {2} the quantity, each
  // reused. Price and quantity are inserted as given, so "150.5" stays "150.5", and the text ends
  // with a newline after its closing brace.
  return fmt::format(R"({{
  "account": "DEMO-1001",
  "orderId": "{0}",
  "orderCode": "OC{0}",
  "version": null,
  "clientOrderId": null,
  "actionCode": null,
  "legCount": null,
  "type": "LIMIT",
  "instrument": "AAPL",
  "status": "WORKING",
  "finalStatus": false,
  "side": "BUY",
  "tif": "DAY",
  "legs": [
    {{
      "instrument": "AAPL",
      "positionEffect": "OPENING",
      "price": {1},
      "legRatio": 1.0,
      "quantity": {2},
      "filledQuantity": 0.0,
      "remainingQuantity": {2},
      "averagePrice": null
    }}
  ],
  "issueTime": null,
  "transactionTime": null,
  "orderChainId": "{0}",
  "quantity": {2},
  "limitPrice": {1},
  "averagePrice": null,
  "filledQuantity": null,
  "remainingQuantity": null,
  "timeInForce": null
}}
)",
                     id, price, quantity);
}

TEST_F(DxTradeCommandsTest, ProbeHistoryPrintsThePushedOrders) {
  FakeDxTrade server(Demo());
  auto r = Run(server, "probe-history");
  EXPECT_EQ(r.exit_code, 0) << r.err;
  // Standard output holds the batch's ORDERS event with its three orders, then an empty ORDERS
  // event, then the total.
  EXPECT_EQ(r.out, "=== ORDERS event: account=DEMO-1001 count=3 ===\n" +
                       HistoryOrderJson(701, "150.5", "10.0") +
                       HistoryOrderJson(702, "151.5", "20.0") +
                       HistoryOrderJson(703, "152.5", "30.0") +
                       "=== ORDERS event: account=DEMO-1001 count=0 ===\n"
                       "Total orders received: 3\n");
  auto history = server.server().requests_to("/api/orders/historyToOrders");
  ASSERT_EQ(history.size(), 1u);
  EXPECT_EQ(history[0].method, "POST");
  // rfind from position 0 is a prefix test: standard error must begin with the connecting line,
  // the two handshake orders and the start of the POST line.
  EXPECT_EQ(r.err.rfind(Connecting(server) + "Orders from WS handshake: 2\n"
                                             "  [handshake] AAPL WORKING chain=501\n"
                                             "  [handshake] AAPL WORKING chain=502\n"
                                             "POST /api/orders/historyToOrders from=",
                        0),
            0u)
      << r.err;
  // With TZ set to New York the window runs from its midnight to now, both in New York time.
  std::regex post(
      R"(POST /api/orders/historyToOrders from=(\d+) to=(\d+) \((\d{4}-\d\d-\d\d) 00:00:00 (EST|EDT) -> \3 \d\d:\d\d:\d\d(\.\d+)? -0[45]:00\)\n)");
  // In the regex, groups 1 and 2 are the logged from and to values. \3 makes the end share the
  // start's date, the zone must be EST or EDT, and the end's offset must be -04:00 or -05:00.
  std::smatch m;
  ASSERT_TRUE(std::regex_search(r.err, m, post)) << r.err;
  // The query that was sent must carry the same from and to values that were logged.
  EXPECT_EQ(history[0].target,
            "/api/orders/historyToOrders?from=" + m[1].str() + "&to=" + m[2].str());
  auto sent = r.err.find("POST sent, listening for WS response...\n");
  auto gone = r.err.find("[ws] disconnected\n");
  EXPECT_NE(sent, std::string::npos);
  EXPECT_NE(gone, std::string::npos);
  // The POST is reported as sent before the stream is reported gone.
  EXPECT_LT(sent, gone);
}

TEST_F(DxTradeCommandsTest, AFrameOfManyValuesIsReadInTimeForTheFramesAfterIt) {
  // 4096 keys beside the envelope's own and a body of 200,000 empty objects: the fast reader
  // hands the frame to the general one, which must not take longer than the 3 s tail after
  // the accounts message, or the metrics and orders that follow are never read.
  nlohmann::json envelope = {{"type", "NOISE"}, {"accountId", "DEMO-1001"}};
  for (int i = 0; i < 4096; ++i)
    envelope[fmt::format("k{}", i)] = i;
  envelope["body"] = nlohmann::json::array();
  for (int i = 0; i < 200'000; ++i)
    envelope["body"].push_back(nlohmann::json::object());
  FakeDxTradeOptions options = Demo();
  // The oversized frame is pushed right after the accounts message.
  options.frames_after_accounts = {testing::push_frames(nlohmann::json::array({envelope}))};
  FakeDxTrade server(options);
  auto r = Run(server, "status");
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.out.find("Equity:             100312.40\n"), std::string::npos) << r.out;
  // The metrics and the demo's two orders must still be read after that frame.
  EXPECT_NE(r.out.find("Positions: 2\nOrders:    2\n"), std::string::npos) << r.out;
}

TEST_F(DxTradeCommandsTest, ProbeHistoryFailsWhenTheHistoryRequestFails) {
  // Its different port puts a redirect to it outside the program's origin.
  testing::FakeDxTradeServer elsewhere;  // another port: another origin
  struct Case {
    const char* name;
    std::function<void(testing::FakeDxTradeServer&)> script;
    std::string failure;  // what follows "POST failed: HTTP error: " up to the line's end
  };
  const std::string history = "/api/orders/historyToOrders";
  // An expected failure writes {base} for the server's address, replaced below, and <window> for
  // the from and to values; an empty failure checks only the line's shape and the request count.
  const Case cases[] = {
      {"failing status",
       [&](testing::FakeDxTradeServer& s) {
         s.answer(history, testing::FakeAnswer::text(500, "down"));
       },
       "HTTP 500 from {base}" + history + "?from=<window>: down"},
      {"redirect out of the origin refused",
       [&](testing::FakeDxTradeServer& s) {
         s.answer(history, testing::FakeAnswer::redirect(elsewhere.base_url() + "/h"));
       },
       "{base}" + history +
           "?from=<window>: redirect to another origin refused: " + elsewhere.base_url() + "/h"},
      {"no answer",
       [&](testing::FakeDxTradeServer& s) {
         // take_over does nothing with the connection, so the request never gets an answer.
         s.take_over(history, [](testing::FakeConnection&) {});
       },
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeDxTrade server(Demo());
    c.script(server.server());
    auto r = Run(server, "probe-history");
    EXPECT_EQ(r.exit_code, 1) << r.err;
    EXPECT_EQ(r.out, "");
    // A failed POST must never be reported as sent.
    EXPECT_EQ(r.err.find("POST sent"), std::string::npos) << r.err;
    auto line = r.err.find("POST failed: HTTP error: ");
    ASSERT_NE(line, std::string::npos) << r.err;
    std::string failure = r.err.substr(line + std::string("POST failed: HTTP error: ").size());
    // The failure text fills the rest of standard error as exactly one line.
    EXPECT_TRUE(failure.ends_with("\n") && failure.find('\n') == failure.size() - 1) << failure;
    // Replaces the time window in the query, which changes on every run, so the fixed expectation
    // can match.
    failure = std::regex_replace(failure, std::regex(R"(from=\d+&to=\d+)"), "from=<window>");
    std::string expected = c.failure;
    if (auto at = expected.find("{base}"); at != std::string::npos)
      expected.replace(at, 6, server.base_url());
    if (!expected.empty()) {
      EXPECT_EQ(failure, expected + "\n");
    }
    // A connection kept from an earlier request that dies unanswered is tried once more on a
    // new one, as HTTP clients do.
    const std::size_t sent = server.server().requests_to(history).size();
    // Only the unanswered case may send the request twice.
    EXPECT_TRUE(sent == 1 || (sent == 2 && expected.empty())) << sent;
  }
}

#if defined(__SANITIZE_ADDRESS__)
// GCC defines __SANITIZE_ADDRESS__ under AddressSanitizer and Clang reports it through
// __has_feature; a compiler with neither counts as unsanitized.
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

// A flood run: standard output thrown away, and outside the sanitizers a cap on the address
// space, so that a fault shows as a failed run instead of taking the machine's memory.
testing::ProcessOptions FloodRun() {
  testing::ProcessOptions extra;
  extra.stdout_path = "/dev/null";
  // 1 << 30 is a 1 GiB cap; AddressSanitizer reserves far more virtual address space than that, so
  // sanitized runs go without the cap.
  if (!kSanitized)
    extra.address_space_limit = std::size_t{1} << 30;
  return extra;
}

// A 200 MiB ceiling on the child's peak resident memory, given in KiB.
constexpr long kPeakLimitKib = 200 * 1024;

// set_push_flood picks the command for each flood and returns null for a name it does not know.
// Every run must end within Run's timeout with the expected exit code and standard error text, and
// outside the sanitizers it must stay below the memory ceiling.
TEST_F(DxTradeCommandsTest, PushFloodsStayInBoundedMemory) {
  struct Case {
    const char* flood;  // named as testing::set_push_flood names it
    milliseconds flood_for;
    int exit_code;
    const char* err_part;
  };
  // The floods before ACCOUNTS end with a close and never name an account, so the guard refuses
  // the connect; the probe ends with its window, or earlier once the closed stream is printed to
  // its end.
  const Case cases[] = {
      {"positions", milliseconds(5000), 1, "unknown"},
      {"metrics", milliseconds(2000), 1, "unknown"},
      {"empty-orders", milliseconds(2000), 1, "unknown"},
      {"big-frame", milliseconds(2000), 1,
       "[ws] Refused a push frame of 16506160 bytes: it holds more than 100000 records\n"},
      {"orders", milliseconds(5000), 0, "POST sent, listening for WS response...\n"},
      {"big-frame-history", milliseconds(2000), 0,
       "[ws] Refused a push frame of 16506160 bytes: it holds more than 100000 records\n"},
      {"big-updates", milliseconds(2000), 0, "POST sent, listening for WS response...\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.flood);
    FakeDxTradeOptions o = Demo();
    const char* command = testing::set_push_flood(c.flood, o);
    ASSERT_NE(command, nullptr);
    o.flood_for = c.flood_for;
    FakeDxTrade server(o);
    auto r = Run(server, command, "", "pw-for-this-test", FloodRun());
    // timed_out would mean the flood kept the program from ending on its own.
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.exit_code, c.exit_code) << r.err;
    EXPECT_NE(r.err.find(c.err_part), std::string::npos) << r.err.substr(0, 2000);
    if (!kSanitized) {
      EXPECT_LT(r.peak_rss_kib, kPeakLimitKib);
    }
  }
}

TEST_F(DxTradeCommandsTest, AFullFrameOfRealOrdersIsPrintedWhole) {
  // The 16 MiB frame must be decoded within the probe's 10 s window; an unoptimised sanitizer
  // build on a busy machine cannot promise that, so the plain build alone checks it.
  if (kSanitized)
    GTEST_SKIP() << "timing-bound: checked in the plain build";
  // 43,000 sample orders make one history frame, which must fall between 15 and 16 MiB.
  FakeDxTradeOptions o = Demo();
  constexpr int kOrders = 43'000;
  o.history_batches = {testing::sample_orders(kOrders, 1, "DEMO-1001")};
  const std::string frame = testing::push_frame("ORDERS", "DEMO-1001", o.history_batches[0]);
  ASSERT_GT(frame.size(), 15u << 20);
  ASSERT_LE(frame.size(), 16u << 20);
  FakeDxTrade server(o);
  auto r = Run(server, "probe-history");
  EXPECT_EQ(r.exit_code, 0) << r.err;
  // No frame may be refused, so the whole batch must be printed and counted.
  EXPECT_EQ(r.err.find("Refused"), std::string::npos) << r.err;
  EXPECT_NE(r.out.find("=== ORDERS event: account=DEMO-1001 count=43000 ===\n"), std::string::npos);
  EXPECT_NE(r.out.find("Total orders received: 43000\n"), std::string::npos);
}

}  // namespace
}  // namespace tidedesk
