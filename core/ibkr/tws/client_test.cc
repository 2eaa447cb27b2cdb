/*
 * Tests the TWS client against a scripted fake server that records the requests it decodes and can
 * misbehave on cue. The helpers shorten the client's time limits, connect with one call, and read
 * a subscription either until a shared deadline (read_all) or to its end the way callers do
 * (drain). The tests cover each request across server versions, handshake failures, repair after a
 * reset, the idle and whole-answer limits, the size bounds, unread streams, stray messages, server
 * errors, the connection's end and concurrent callers. Each test builds its own server, so the
 * cases share no state.
 */
#include "core/ibkr/tws/client.h"

#include <functional>
#include <set>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "testing/fake_tws_server.h"

namespace tidedesk::ibkr::tws {
namespace {

using namespace std::chrono_literals;
using testing::FakeTwsScript;
using testing::FakeTwsServer;
using testing::sample_tws_script;

// Cuts the handshake and idle limits to 2 s and the reconnect pause to 20 ms, so a failing case
// ends quickly. The whole-answer deadline keeps its 60 s default unless a test sets it.
ClientOptions quick_options() {
  ClientOptions o;
  o.handshake_timeout = 2s;
  o.answer_timeout = 2s;
  o.reconnect_delay = 20ms;
  return o;
}

// A failed connection records a non-fatal expectation with the error text and returns null.
// Callers then ASSERT_TRUE on the pointer to stop the test.
std::shared_ptr<Client> connect_to(const FakeTwsServer& server, int32_t client_id = 2001,
                                   ClientOptions options = quick_options()) {
  auto client = Client::connect(server.address(), client_id, options);
  // The ternary reads error() only on a failure, since a successful result has no error to show.
  EXPECT_TRUE(client.ok()) << (client.ok() ? "" : client.error().text);
  return client.ok() ? client.value() : nullptr;
}

// Reads items until the first non-Item status: the end, an error or the deadline. A stalled answer
// therefore gives a short vector rather than a hang.
template <class T>
std::vector<T> read_all(Subscription<T>& sub) {
  std::vector<T> out;
  // One deadline covers every read of the answer, not each item, so the whole read takes at most
  // about 5 s.
  auto deadline = std::chrono::steady_clock::now() + 5s;
  for (;;) {
    auto r = sub.next_until(deadline);
    if (r.status != TakeStatus::Item)
      break;
    out.push_back(std::move(*r.item));
  }
  return out;
}

// The order place_order must echo unchanged, apart from order_id, which the check below fills in.
Order limit_order() {
  Order o;
  o.action = "SELL";
  o.total_quantity = 3;
  o.order_type = "LMT";
  o.lmt_price = 101.25;
  o.tif = "GTC";
  o.account = "DU111";
  return o;
}

Contract stock(const std::string& symbol) {
  Contract c;
  c.symbol = symbol;
  c.sec_type = "STK";
  c.exchange = "SMART";
  c.currency = "USD";
  return c;
}

// Every request the connector uses, against the fake at each server version the client meets.
TEST(TwsClientTest, EveryRequestAtEachServerVersion) {
  // The checks below branch at 108 (matching symbols), 127 (P&L), 129 and 135 (P&L fields) and 176
  // (symbol descriptions). The list puts versions on both sides of each threshold.
  for (int version : {100, 126, 130, 135, 169, 176, 187, 193, 200}) {
    SCOPED_TRACE(version);
    auto script = sample_tws_script();
    script.server_version = version;
    FakeTwsServer server(script);
    auto client = connect_to(server, 7);
    ASSERT_TRUE(client);
    EXPECT_EQ(client->server_version(), version);
    EXPECT_EQ(client->connection_time(), script.connection_time);
    // START_API must be sent exactly once, with the client id given to connect_to (7) and an empty
    // second field.
    auto start = server.requests_of<StartApi>();
    ASSERT_EQ(start.size(), 1u);
    EXPECT_EQ(start[0], (StartApi{7, ""}));

    // Order ids start at NEXT_VALID_ID and move by one.
    EXPECT_EQ(client->next_order_id(), 41);
    EXPECT_EQ(client->next_order_id(), 42);

    auto accounts = client->managed_accounts();
    ASSERT_TRUE(accounts.ok()) << accounts.error().text;
    EXPECT_EQ(accounts.value(), (std::vector<std::string>{"DU111", "DU222"}));

    {
      // The subscription dies at the closing brace. The wait for CancelPositions below shows that
      // releasing it sends the cancel.
      auto positions = client->positions();
      ASSERT_TRUE(positions.ok());
      EXPECT_EQ(read_all(*positions), script.positions);
      EXPECT_TRUE(positions->ended());
      EXPECT_FALSE(positions->error());
    }
    ASSERT_TRUE(server.wait_for<CancelPositions>(1));

    {
      // The script's open-orders answer gives two events: the OpenOrder, then an OrderStatus with
      // 6 remaining.
      auto orders = client->all_open_orders();
      ASSERT_TRUE(orders.ok());
      auto events = read_all(*orders);
      ASSERT_EQ(events.size(), 2u);
      auto want = std::get<OpenOrder>(script.open_orders[0]);
      EXPECT_EQ(std::get<OpenOrder>(events[0]), want);
      EXPECT_EQ(std::get<OrderStatus>(events[1]).status, "Submitted");
      EXPECT_EQ(std::get<OrderStatus>(events[1]).remaining, 6);
    }

    // The id is kept outside the scope so it can be matched against the cancel sent once the
    // subscription is released.
    int32_t summary_id;
    {
      auto summary = client->account_summary("All", "NetLiquidation,AvailableFunds");
      ASSERT_TRUE(summary.ok());
      summary_id = summary->request_id();
      auto rows = read_all(*summary);
      ASSERT_EQ(rows.size(), script.account_summary.size());
      // Summary rows carry the request's own id, so the expected row is built with summary_id.
      EXPECT_EQ(rows[1],
                (AccountSummaryRow{summary_id, "DU111", "NetLiquidation", "100000.25", "USD"}));
    }
    ASSERT_TRUE(server.wait_for<CancelAccountSummary>(1));
    EXPECT_EQ(server.requests_of<CancelAccountSummary>()[0].request_id, summary_id);
    EXPECT_EQ(server.requests_of<ReqAccountSummary>()[0],
              (ReqAccountSummary{summary_id, "All", "NetLiquidation,AvailableFunds"}));

    auto pnl = client->pnl("DU111", "");
    // Below 127 the client refuses P&L with a ServerVersion error whose text names the version
    // needed.
    if (version < 127) {
      ASSERT_FALSE(pnl.ok());
      EXPECT_EQ(pnl.error().kind, ErrorKind::ServerVersion);
      EXPECT_EQ(
          pnl.error().text,
          fmt::format("server version {} is too old for profit and loss (needs 127)", version));
    } else {
      ASSERT_TRUE(pnl.ok());
      auto first = pnl->next_until(std::chrono::steady_clock::now() + 5s);
      auto second = pnl->next_until(std::chrono::steady_clock::now() + 5s);
      ASSERT_EQ(second.status, TakeStatus::Item);
      EXPECT_EQ(first.item->daily_pnl, 12.5);
      EXPECT_EQ(second.item->daily_pnl, 13.5);
      // Older versions decode the missing fields as absent: unrealized P&L only from 129, realized
      // from 135.
      EXPECT_EQ(second.item->unrealized_pnl,
                version >= 129 ? std::optional<double>(-2.25) : std::nullopt);
      EXPECT_EQ(second.item->realized_pnl,
                version >= 135 ? std::optional<double>(9.75) : std::nullopt);
      int32_t pnl_id = pnl->request_id();
      EXPECT_EQ(server.requests_of<ReqPnl>()[0], (ReqPnl{pnl_id, "DU111", ""}));
      { auto released = std::move(pnl.value()); }
      ASSERT_TRUE(server.wait_for<CancelPnl>(1));
      EXPECT_EQ(server.requests_of<CancelPnl>()[0].request_id, pnl_id);
    }

    int32_t order_id = client->next_order_id();
    ASSERT_TRUE(client->place_order(order_id, stock("AAPL"), limit_order()).ok());
    ASSERT_TRUE(server.wait_for<PlaceOrder>(1));
    auto placed = server.requests_of<PlaceOrder>()[0];
    EXPECT_EQ(placed.order_id, order_id);
    EXPECT_EQ(placed.contract, stock("AAPL"));
    Order want_order = limit_order();
    want_order.order_id = order_id;
    EXPECT_EQ(placed.order, want_order);

    // The cancel answers with a notice of code 202 and then a "Cancelled" status, read in that
    // order.
    auto cancel = client->cancel_order(order_id, "");
    ASSERT_TRUE(cancel.ok());
    auto notice = cancel->next_until(std::chrono::steady_clock::now() + 5s);
    auto cancelled = cancel->next_until(std::chrono::steady_clock::now() + 5s);
    ASSERT_EQ(cancelled.status, TakeStatus::Item);
    EXPECT_EQ(std::get<Notice>(*notice.item).code, 202);
    EXPECT_EQ(std::get<OrderStatus>(*cancelled.item).status, "Cancelled");
    EXPECT_EQ(server.requests_of<CancelOrder>()[0].order_id, order_id);

    auto symbols = client->matching_symbols("AAP");
    if (version < 108) {
      ASSERT_FALSE(symbols.ok());
      EXPECT_EQ(symbols.error().kind, ErrorKind::ServerVersion);
      EXPECT_NE(symbols.error().text.find("matching symbols"), std::string::npos);
    } else {
      ASSERT_TRUE(symbols.ok()) << symbols.error().text;
      ASSERT_EQ(symbols->size(), 2u);
      EXPECT_EQ((*symbols)[0].contract.symbol, "AAPL");
      EXPECT_EQ((*symbols)[0].derivative_sec_types, (std::vector<std::string>{"OPT", "WAR"}));
      EXPECT_EQ((*symbols)[0].contract.description, version >= 176 ? "APPLE INC" : "");
      EXPECT_EQ(server.requests_of<ReqMatchingSymbols>()[0].pattern, "AAP");
    }

    auto details = client->contract_details(stock("AAPL"));
    ASSERT_TRUE(details.ok()) << details.error().text;
    ASSERT_EQ(details->size(), 1u);
    const auto& d = (*details)[0];
    EXPECT_EQ(d.contract.con_id, 265598);
    EXPECT_EQ(d.min_tick, 0.01);
    EXPECT_EQ(d.long_name, "APPLE INC");
    EXPECT_EQ(d.trading_hours, "20260115:0400-20260115:2000;20260116:CLOSED");
    EXPECT_EQ(d.sec_id_list, script.contract_details[0].sec_id_list);
    EXPECT_EQ(server.requests_of<ReqContractData>()[0].contract, stock("AAPL"));
    // Every request the client wrote at this version must have decoded in the fake.
    EXPECT_EQ(server.undecodable_requests(), 0);
  }
}

TEST(TwsClientTest, HandshakeFailuresCarryTheTextsTheConnectorLooksFor) {
  // A server created and destroyed at once yields a port nothing listens on, so connecting there
  // is refused.
  int free_port;
  {
    FakeTwsServer gone;
    free_port = gone.port();
  }
  auto refused = Client::connect(fmt::format("127.0.0.1:{}", free_port), 1, quick_options());
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().kind, ErrorKind::ConnectionRefused);
  EXPECT_EQ(refused.error().text, "Connection refused");

  struct Case {
    const char* name;
    FakeTwsScript script;
    ErrorKind kind;
    std::string text;
  };
  // Each script breaks the handshake in one way: a close, a reset, or silence. The expected texts
  // are the ones the connector matches on.
  FakeTwsScript closes, resets, silent;
  closes.close_during_handshake = true;
  resets.reset_during_handshake = true;
  silent.never_answer_handshake = true;
  const Case cases[] = {
      {"closed", closes, ErrorKind::UnexpectedEof,
       "The server may be rejecting connections from this host: failed to fill whole buffer"},
      {"reset", resets, ErrorKind::ConnectionReset, "ConnectionReset: connection reset by peer"},
      {"silent", silent, ErrorKind::TimedOut, "no answer to the handshake within 300 ms"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeTwsServer server(c.script);
    auto options = quick_options();
    // The silent case's text names this 300 ms limit.
    options.handshake_timeout = 300ms;
    auto r = Client::connect(server.address(), 1, options);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, c.kind);
    EXPECT_EQ(error_kind_name(r.error().kind), error_kind_name(c.kind));
    EXPECT_EQ(r.error().text, c.text);
  }
  EXPECT_EQ(error_kind_name(ErrorKind::ConnectionReset), "ConnectionReset");

  // An address with no port is rejected as InvalidArgument.
  auto bad = Client::connect("localhost", 1, quick_options());
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().kind, ErrorKind::InvalidArgument);
}

TEST(TwsClientTest, ResetOnManagedAccountsIsRepairedByReconnecting) {
  auto script = sample_tws_script();
  // The fake resets the connection on the first three managed-accounts requests. Each fails with
  // ConnectionReset and the client connects again, so the fourth call succeeds on the fourth
  // connection.
  script.reset_managed_accounts = 3;
  FakeTwsServer server(script);
  auto client = connect_to(server);
  ASSERT_TRUE(client);
  // The stream is opened before any reset, so it must live through all three repairs.
  auto updates = client->order_updates();
  ASSERT_TRUE(updates.ok());
  for (int attempt = 1; attempt <= 3; ++attempt) {
    SCOPED_TRACE(attempt);
    auto r = client->managed_accounts();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, ErrorKind::ConnectionReset);
    EXPECT_NE(r.error().text.find("connection reset"), std::string::npos);
  }
  auto r = client->managed_accounts();
  ASSERT_TRUE(r.ok()) << r.error().text;
  EXPECT_EQ(r.value(), (std::vector<std::string>{"DU111", "DU222"}));
  EXPECT_EQ(server.connections(), 4);
  // Every reconnection repeats START_API with the same client id, 2001.
  for (auto& start : server.requests_of<StartApi>())
    EXPECT_EQ(start.client_id, 2001);
  // The order-update stream survives the repair and sees events of the new connection.
  EXPECT_FALSE(updates->ended());
  server.push(OrderStatus{7, "Filled", 10, 0, 1.5, 0, 0, 0, 0, "", 0});
  // The new connection's start notices (2104, ...) come first.
  auto deadline = std::chrono::steady_clock::now() + 5s;
  std::optional<OrderStatus> status;
  // Other events, such as start notices, are skipped until the OrderStatus arrives. The ASSERT
  // stops the test if the deadline passes first.
  while (!status) {
    auto ev = updates->next_until(deadline);
    ASSERT_EQ(ev.status, TakeStatus::Item);
    if (auto* s = std::get_if<OrderStatus>(&*ev.item))
      status = *s;
  }
  EXPECT_EQ(status->status, "Filled");
}

// Reads a request's answer through the client as its callers do: every item until the end.
template <class T>
TwsStatus drain(TwsResult<Subscription<T>> sub, std::size_t* count = nullptr) {
  // A request that could not start returns its own error before any item is read.
  if (!sub.ok())
    return sub.error();
  std::size_t n = 0;
  while (sub->next())
    ++n;
  if (count)
    *count = n;
  // next() returns false both at a clean end and on a failure. The error alone tells them apart.
  if (auto why = sub->error())
    return *why;
  return {};
}

// Each case makes the fake withhold all or part of an answer. With a 150 ms idle limit, the
// request must fail with NoAnswer and a text naming the request and the limit.
TEST(TwsClientTest, EveryRequestFailsWhenItsAnswerStops) {
  // Only the first summary row is kept. The summary case thus receives one row before the silence,
  // and that row must still reach the reader.
  auto one_row = sample_tws_script().account_summary;
  one_row.resize(1);
  struct Case {
    const char* name;
    std::function<void(FakeTwsScript&)> misbehave;
    std::function<TwsStatus(Client&)> request;
    const char* text;
  };
  const Case cases[] = {
      {"managed accounts", [](FakeTwsScript& s) { s.never_answer_requests = true; },
       [](Client& c) -> TwsStatus {
         auto r = c.managed_accounts();
         return r.ok() ? TwsStatus{} : TwsStatus{r.error()};
       },
       "TWS sent no answer to the managed accounts request within 150 ms"},
      {"positions without any row",
       [](FakeTwsScript& s) {
         // No rows and no end, so the positions answer never starts.
         s.positions.clear();
         s.positions_without_end = true;
       },
       [](Client& c) { return drain(c.positions()); },
       "TWS sent no answer to the positions request within 150 ms"},
      {"open orders without their end", [](FakeTwsScript& s) { s.open_orders_without_end = true; },
       [](Client& c) { return drain(c.all_open_orders()); },
       "TWS sent no answer to the open orders request within 150 ms"},
      {"one summary row and no end",
       [&](FakeTwsScript& s) {
         s.account_summary = one_row;
         s.account_summary_without_end = true;
       },
       [](Client& c) {
         std::size_t rows = 0;
         auto status = drain(c.account_summary("All", "NetLiquidation"), &rows);
         EXPECT_EQ(rows, 1u);
         return status;
       },
       "TWS sent no answer to the account summary request within 150 ms"},
      {"contract details", [](FakeTwsScript& s) { s.never_answer_requests = true; },
       [](Client& c) -> TwsStatus {
         auto r = c.contract_details(stock("AAPL"));
         return r.ok() ? TwsStatus{} : TwsStatus{r.error()};
       },
       "TWS sent no answer to the contract details request within 150 ms"},
      {"matching symbols", [](FakeTwsScript& s) { s.never_answer_requests = true; },
       [](Client& c) -> TwsStatus {
         auto r = c.matching_symbols("AA");
         return r.ok() ? TwsStatus{} : TwsStatus{r.error()};
       },
       "TWS sent no answer to the matching symbols request within 150 ms"},
      {"cancel without a status", [](FakeTwsScript& s) { s.cancel_status = ""; },
       [](Client& c) { return drain(c.cancel_order(7, "")); },
       "TWS sent no answer to the cancel order request within 150 ms"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto script = sample_tws_script();
    c.misbehave(script);
    FakeTwsServer server(script);
    auto options = quick_options();
    options.answer_timeout = 150ms;
    auto client = connect_to(server, 1, options);
    ASSERT_TRUE(client);
    TwsStatus got = c.request(*client);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().kind, ErrorKind::NoAnswer);
    EXPECT_EQ(got.error().text, c.text);
  }
}

// Six rows 120 ms apart make an answer of about 720 ms, well past the 200 ms idle limit. No single
// gap reaches it, and the 60 s whole-answer deadline is far off.
TEST(TwsClientTest, TheIdleLimitCountsFromTheLastMessageOfTheAnswer) {
  auto script = sample_tws_script();
  script.positions.clear();
  script.positions_without_end = true;
  FakeTwsServer server(script);
  auto options = quick_options();
  options.answer_timeout = 200ms;
  auto client = connect_to(server, 1, options);
  ASSERT_TRUE(client);
  auto rows = client->positions();
  ASSERT_TRUE(rows.ok());
  // Rows are pushed only once the fake has the request, so they arrive as its answer.
  ASSERT_TRUE(server.wait_for<ReqPositions>(1));
  // Rows 120 ms apart: the answer lasts far longer than the limit, no gap reaches it.
  const auto row = sample_tws_script().positions[0];
  constexpr int kRows = 6;
  for (int i = 0; i < kRows; ++i) {
    server.push(row);
    auto got = rows->next();
    ASSERT_TRUE(got) << rows->error().value_or(TwsError{}).text;
    std::this_thread::sleep_for(120ms);  // the pace of the answer, not a wait for an event
  }
  server.push(PositionEnd{});
  // After PositionEnd, next() reports the end and no error: a clean finish.
  EXPECT_FALSE(rows->next());
  EXPECT_EQ(rows->error(), std::nullopt);
}

// A server that keeps every message within the idle limit but never ends its answer: the
// request fails at the whole-answer limit, counted from the request.
TEST(TwsClientTest, AnAnswerThatNeverEndsFailsAtTheWholeLimit) {
  struct Case {
    const char* name;
    std::function<TwsStatus(Client&, std::size_t*)> request;
    const char* text;
  };
  const Case cases[] = {
      {"positions", [](Client& c, std::size_t* rows) { return drain(c.positions(), rows); },
       "TWS did not complete the positions answer within 400 ms"},
      {"open orders", [](Client& c, std::size_t* rows) { return drain(c.all_open_orders(), rows); },
       "TWS did not complete the open orders answer within 400 ms"},
      {"account summary",
       [](Client& c, std::size_t* rows) {
         return drain(c.account_summary("All", "NetLiquidation"), rows);
       },
       "TWS did not complete the account summary answer within 400 ms"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto script = sample_tws_script();
    // Rows arrive every 20 ms, well inside the 2 s idle limit, while the 400 ms whole-answer
    // deadline runs from the request.
    script.trickle_rows = 20ms;
    FakeTwsServer server(script);
    auto options = quick_options();
    options.answer_deadline = 400ms;
    auto client = connect_to(server, 1, options);
    ASSERT_TRUE(client);
    const auto start = std::chrono::steady_clock::now();
    std::size_t rows = 0;
    TwsStatus got = c.request(*client, &rows);
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().kind, ErrorKind::NoAnswer);
    EXPECT_EQ(got.error().text, c.text);
    EXPECT_GE(rows, 2u);  // rows kept coming: the idle limit was never reached
    // The failure must not come before the deadline, since it is counted from the request.
    EXPECT_GE(took, 400ms);
  }
}

TEST(TwsClientTest, ManagedAccountsAreCountedBeforeTheyAreKept) {
  // Builds n distinct names joined by commas, e.g. n=3 gives "DU0,DU1,DU2".
  auto names = [](int n) {
    std::string text;
    for (int i = 0; i < n; ++i)
      text += fmt::format("{}DU{}", i ? "," : "", i);
    return text;
  };
  struct Case {
    std::string text;
    std::size_t accounts;  // when it succeeds
    bool fails;
  };
  // The cases: empty names are skipped ("DU1" and "DU2" remain). A name followed by 16 million
  // commas keeps one account. Exactly 10000 names pass, and 10001 end in TooLarge.
  const Case cases[] = {
      {",DU1,,DU2,", 2, false},
      // Just under the frame limit, and nearly all of it empty names.
      {"DU111" + std::string(16'000'000, ','), 1, false},
      {names(10000), 10000, false},
      {names(10001), 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 20));
    auto script = sample_tws_script();
    script.managed_accounts = c.text;
    FakeTwsServer server(script);
    // 16 MB before NEXT_VALID_ID take a while on a busy machine: a bound, not a figure.
    auto options = quick_options();
    options.handshake_timeout = 30s;
    options.answer_timeout = 30s;
    auto client = connect_to(server, 2001, options);
    ASSERT_TRUE(client);
    auto got = client->managed_accounts();
    if (c.fails) {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().kind, ErrorKind::TooLarge);
      EXPECT_EQ(got.error().text, "TWS sent more than 10000 managed accounts");
    } else {
      ASSERT_TRUE(got.ok()) << got.error().text;
      EXPECT_EQ(got->size(), c.accounts);
      // The expected first account is "DU1" for the comma case, otherwise the text before the
      // first comma ("DU111" or "DU0").
      EXPECT_EQ(got->front(), c.text == ",DU1,,DU2," ? "DU1" : c.text.substr(0, c.text.find(',')));
    }
  }
}

TEST(TwsClientTest, AnEndlessAnswerEndsAtItsBounds) {
  struct Case {
    const char* name;
    std::size_t symbol_size;
    const char* text;
  };
  // Four-letter symbols keep each row small, so the 100000-row bound is reached first. 1 MiB
  // symbols reach the 32 MiB byte bound after about 32 rows.
  const Case cases[] = {
      {"rows", 4, "TWS sent more than 100000 rows in answer to the positions request"},
      {"bytes", 1024 * 1024, "TWS sent more than 32 MiB in answer to the positions request"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto script = sample_tws_script();
    script.positions.resize(1);
    script.positions[0].contract.symbol = std::string(c.symbol_size, 'A');
    script.endless_positions = true;
    FakeTwsServer server(script);
    auto client = connect_to(server);
    ASSERT_TRUE(client);
    std::size_t rows = 0;
    TwsStatus got = drain(client->positions(), &rows);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().kind, ErrorKind::TooLarge);
    EXPECT_EQ(got.error().text, c.text);
    // The rows counted before the failure never pass the row bound.
    EXPECT_LE(rows, kMaxAnswerRows);
  }
}

// A client with its order-update stream open, and the sample open order to push at it.
// Routing tens of thousands of orders takes seconds under the thread sanitizer: the answer limit
// here only ends a test that hangs.
ClientOptions patient_options() {
  // Keeps the 2 s handshake from quick_options but lets each answer wait 30 s, so only a hang ends
  // the test.
  ClientOptions o = quick_options();
  o.answer_timeout = 30s;
  return o;
}

// Members initialize in declaration order: the server starts before the client connects to it.
// updates stays empty if either the connection or the subscription failed, and each test asserts
// on it before use.
struct OrderUpdatesSetup {
  FakeTwsServer server{sample_tws_script()};
  std::shared_ptr<Client> client = connect_to(server, 2001, patient_options());
  std::optional<Subscription<OrderEvent>> updates;
  OpenOrder open = std::get<OpenOrder>(sample_tws_script().open_orders[0]);

  OrderUpdatesSetup() {
    if (!client)
      return;
    auto sub = client->order_updates();
    EXPECT_TRUE(sub.ok());
    if (sub.ok())
      updates.emplace(std::move(sub).value());
  }
};

TEST(TwsClientTest, AnUnreadStreamEndsInsteadOfGrowing) {
  OrderUpdatesSetup setup;
  ASSERT_TRUE(setup.updates);
  auto& [server, client, updates, open] = setup;
  // Far more open orders than the queue takes, none of them read yet.
  const std::size_t pushed = 2 * kMaxWaitingBytes / sizeof(OpenOrder);
  for (std::size_t i = 0; i < pushed; ++i)
    server.push(open);
  // The server answers in order, so once this is back every order above has been routed.
  ASSERT_TRUE(client->managed_accounts().ok());
  std::size_t read = 0;
  // try_next only takes what is already queued: the orders routed before the stream ended, then
  // nothing.
  while (updates->try_next().status == TakeStatus::Item)
    ++read;
  EXPECT_GT(read, 0u);
  EXPECT_LT(read, pushed);
  ASSERT_TRUE(updates->error());
  EXPECT_EQ(updates->error()->text,
            "more than 16 MiB of TWS messages for the order-update stream were waiting unread");
  // The other requests go on.
  EXPECT_TRUE(drain(client->positions()).ok());
}

TEST(TwsClientTest, OrderUpdateStreamQueuesEveryOrderEventFromItsCreation) {
  OrderUpdatesSetup setup;
  ASSERT_TRUE(setup.updates);
  auto& [server, client, updates, open] = setup;
  ExecutionData exec;
  exec.execution.exec_id = "e1";
  exec.execution.order_id = 7;
  const std::vector<OrderEvent> sent = {
      open, OrderStatus{7, "Filled", 10, 0, 1.5, 0, 0, 0, 0, "", 0}, exec,
      CommissionReport{"e1", 1, "USD", 0, 0, 0}, Notice{7, 399, "Order message", "", 0}};
  for (const auto& e : sent) {
    // std::visit hands push the event as its own type, not as the variant.
    std::visit([&](const auto& m) { server.push(m); }, e);
  }
  std::vector<OrderEvent> got;
  auto deadline = std::chrono::steady_clock::now() + 5s;
  while (got.size() < sent.size()) {
    auto r = updates->next_until(deadline);
    if (r.status != TakeStatus::Item)
      break;
    // The connection's start-up notices (id -1) may still be routed after the stream exists.
    const auto* notice = std::get_if<Notice>(&*r.item);
    // Only the start-up notices (id -1) are dropped. The pushed notice has id 7 and is kept.
    if (notice == nullptr || notice->id != -1)
      got.push_back(std::move(*r.item));
  }
  ASSERT_EQ(got.size(), sent.size());
  EXPECT_EQ(std::get<OpenOrder>(got[0]), open);
  EXPECT_EQ(std::get<OrderStatus>(got[1]).status, "Filled");
  EXPECT_EQ(std::get<ExecutionData>(got[2]).execution.exec_id, "e1");
  EXPECT_EQ(std::get<CommissionReport>(got[3]).exec_id, "e1");
  EXPECT_EQ(std::get<Notice>(got[4]).code, 399);
}

TEST(TwsClientTest, UnknownAndUnreadableMessagesDoNotBreakTheStream) {
  FakeTwsServer server(sample_tws_script());
  auto client = connect_to(server);
  ASSERT_TRUE(client);
  using namespace std::string_literals;
  // Neither raw body may end the connection or shift later messages: the positions answer after
  // them must still decode in full.
  server.push_raw(
      "999\0"
      "a\0"
      "b\0"s);  // a message this client does not read
  server.push_raw(
      "61\0"
      "3\0"
      "DU111\0"s);  // a POSITION cut short
  auto positions = client->positions();
  ASSERT_TRUE(positions.ok());
  EXPECT_EQ(read_all(*positions), sample_tws_script().positions);
}

TEST(TwsClientTest, ErrorsForARequestEndItsStream) {
  auto script = sample_tws_script();
  // The fake answers both requests with these notices. Each request must then fail with kind
  // Server and the notice's code.
  script.symbol_search_error = Notice{0, 321, "Error validating request", "", 0};
  script.contract_details_error = Notice{0, 200, "No security definition has been found", "", 0};
  FakeTwsServer server(script);
  auto client = connect_to(server);
  ASSERT_TRUE(client);
  auto symbols = client->matching_symbols("A");
  ASSERT_FALSE(symbols.ok());
  EXPECT_EQ(symbols.error().kind, ErrorKind::Server);
  EXPECT_EQ(symbols.error().code, 321);
  EXPECT_NE(symbols.error().text.find("Error validating request"), std::string::npos);
  auto details = client->contract_details(stock("NOPE"));
  ASSERT_FALSE(details.ok());
  EXPECT_EQ(details.error().code, 200);
}

TEST(TwsClientThreadTest, StreamsEndWhenTheConnectionEnds) {
  FakeTwsServer server(sample_tws_script());
  auto client = connect_to(server);
  ASSERT_TRUE(client);
  auto pnl = client->pnl("DU111", "");
  ASSERT_TRUE(pnl.ok());
  auto updates = client->order_updates();
  ASSERT_TRUE(updates.ok());
  // The reader blocks in next() on a quiet P&L stream. Closing the server must wake it with
  // ConnectionClosed.
  std::thread reader([&] {
    while (pnl->next()) {
    }
  });
  server.close_connections();
  reader.join();  // next() returned the end
  ASSERT_TRUE(pnl->error());
  EXPECT_EQ(pnl->error()->kind, ErrorKind::ConnectionClosed);
  auto deadline = std::chrono::steady_clock::now() + 5s;
  // The order-update stream may still hold queued events, so it is read until it reports its end.
  while (!updates->ended() && std::chrono::steady_clock::now() < deadline) {
    updates->next_until(deadline);
  }
  EXPECT_TRUE(updates->ended());
  EXPECT_FALSE(client->is_connected());
  auto late = client->positions();
  ASSERT_FALSE(late.ok());
  EXPECT_EQ(late.error().kind, ErrorKind::ConnectionClosed);
}

TEST(TwsClientThreadTest, ReleasingTheLastHandleEndsBlockedReads) {
  FakeTwsServer server(sample_tws_script());
  auto client = connect_to(server);
  ASSERT_TRUE(client);
  auto pnl = client->pnl("DU111", "");
  ASSERT_TRUE(pnl.ok());
  // The reader blocks on the P&L stream until the client closes.
  std::thread reader([&] {
    while (pnl->next()) {
    }
  });
  // The client closes only when its last shared_ptr goes. The stream's blocked read then ends.
  std::shared_ptr<Client> second = client;
  client.reset();
  EXPECT_TRUE(second->is_connected());  // another holder keeps it open
  second.reset();
  reader.join();
  EXPECT_TRUE(pnl->ended());
  { auto released = std::move(pnl.value()); }  // releasing after the close is safe
  // No CancelPnl reaches the fake, since the connection closed before the subscription was
  // released.
  EXPECT_EQ(server.requests_of<CancelPnl>().size(), 0u);
}

TEST(TwsClientConcurrencyTest, RequestsFromSeveralThreadsAtOnce) {
  auto script = sample_tws_script();
  FakeTwsServer server(script);
  auto client = connect_to(server);
  ASSERT_TRUE(client);
  // 4 threads × 8 rounds: 32 order ids and 32 summary request ids, all of which must be distinct.
  constexpr int kThreads = 4;
  constexpr int kRounds = 8;
  std::mutex mu;
  std::set<int32_t> order_ids, request_ids;
  std::vector<std::string> failures;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) {
        auto summary = client->account_summary("All", "NetLiquidation");
        auto positions = client->positions();
        int32_t order_id = client->next_order_id();
        std::string problem;
        if (!summary.ok() || read_all(*summary).size() != script.account_summary.size()) {
          problem = "account summary";
        }
        if (!positions.ok() || read_all(*positions) != script.positions)
          problem = "positions";
        std::lock_guard<std::mutex> lock(mu);
        if (!problem.empty())
          failures.push_back(problem);
        order_ids.insert(order_id);
        if (summary.ok())
          request_ids.insert(summary->request_id());
      }
    });
  }
  for (auto& t : threads)
    t.join();
  // gtest builds the message only when the expectation fails, so failures[0] is read only when
  // there is one.
  EXPECT_TRUE(failures.empty()) << failures.size() << " failed, first: " << failures[0];
  EXPECT_EQ(order_ids.size(), static_cast<std::size_t>(kThreads * kRounds));
  EXPECT_EQ(request_ids.size(), static_cast<std::size_t>(kThreads * kRounds));
}

}  // namespace
}  // namespace tidedesk::ibkr::tws
