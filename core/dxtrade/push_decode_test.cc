/*
 * Tests for decode_message, fed through a helper that builds a WsEnvelope from a type, a JSON body
 * text and an optional envelope account id, checking which WsMessage alternative comes out and
 * what it holds. Case tables cover null, empty-object and empty-array bodies for each type,
 * account and metrics reading, the envelope id as text, order completion, list order,
 * all-or-nothing failures, and the list length limit on both the general and the fast path. Each
 * row runs under SCOPED_TRACE, so a failing row names its type and body.
 */
#include "core/dxtrade/push_decode.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/json/json_reader.h"

namespace tidedesk::dxtrade {
namespace {

using nlohmann::json;

// The envelope account id defaults to JSON null, which becomes the empty text in messages that
// carry it. json::parse throws on malformed text, so every body string here must be valid JSON.
WsMessage Decode(const std::string& type, const std::string& body_json, json account_id = nullptr) {
  return decode_message(WsEnvelope{type, std::move(account_id), json::parse(body_json)});
}

// The variant's position in WsMessage, to compare in tables.
enum Kind {
  // These enumerators must keep the exact order of WsMessage::Variant, because tests compare them
  // with value.index(); moving an alternative in either place breaks the tables.
  kAccounts,
  kAccountSwitched,
  kAccountMetrics,
  kOrders,
  kPositions,
  kInstruments,
  kQuote,
  kTrade,
  kSummary,
  kShortLocate,
  kUnhandled
};

// ACCOUNT_SWITCHED never fails, since a body that is not an object is not read. ACCOUNT_METRICS
// never succeeds here, because none of these bodies yields an allMetrics value. Type matching is
// exact, so lowercase "orders" is Unhandled, like an unknown type.
TEST(DecodeMessageTest, NullEmptyObjectAndEmptyArrayBodiesByType) {
  struct Case {
    const char* type;
    Kind on_null;
    Kind on_object;
    Kind on_array;
  };
  const Case cases[] = {
      {"ACCOUNTS", kUnhandled, kAccounts, kUnhandled},
      {"ACCOUNT_SWITCHED", kAccountSwitched, kAccountSwitched, kAccountSwitched},
      {"ACCOUNT_METRICS", kUnhandled, kUnhandled, kUnhandled},
      {"ORDERS", kUnhandled, kUnhandled, kOrders},
      {"POSITIONS", kUnhandled, kUnhandled, kPositions},
      {"QUOTE", kUnhandled, kUnhandled, kQuote},
      {"TRADE", kUnhandled, kUnhandled, kTrade},
      {"SUMMARY", kUnhandled, kUnhandled, kSummary},
      {"INSTRUMENTS", kUnhandled, kUnhandled, kInstruments},
      {"SHORT_LOCATE_DESTINATIONS", kUnhandled, kShortLocate, kShortLocate},
      {"orders", kUnhandled, kUnhandled, kUnhandled},
      {"NEWS", kUnhandled, kUnhandled, kUnhandled},
  };
  for (const auto& c : cases) {
    for (const auto& [body, kind] : {std::pair{"null", c.on_null}, std::pair{"{}", c.on_object},
                                     std::pair{"[]", c.on_array}}) {
      SCOPED_TRACE(std::string(c.type) + " with body " + body);
      // An envelope id is given so that Unhandled rows can also show that the type and body come
      // back unchanged.
      const WsMessage message = Decode(c.type, body, "A1");
      ASSERT_EQ(message.value.index(), static_cast<std::size_t>(kind));
      if (const auto* unhandled = message.get_if<WsMessage::Unhandled>()) {
        EXPECT_EQ(unhandled->message_type, c.type);
        EXPECT_EQ(unhandled->body, json::parse(body));
      }
    }
  }
  // The lists of the messages that read are empty.
  EXPECT_EQ(Decode("ACCOUNTS", "{}"), WsMessage(WsMessage::Accounts{}));
  // The numeric envelope id 7 comes out as the text "7".
  EXPECT_EQ(Decode("ORDERS", "[]", 7), WsMessage(WsMessage::Orders{"7", {}}));
  EXPECT_EQ(Decode("SUMMARY", "[]"), WsMessage(WsMessage::Summary{}));
  EXPECT_EQ(Decode("SHORT_LOCATE_DESTINATIONS", "[]"),
            WsMessage(WsMessage::ShortLocateDestinations{}));
}

// Unknown keys such as "other" are skipped. The array ["B2","c2",false] is read by position in
// schema order: id, accountCode, paperMoney.
TEST(DecodeMessageTest, AccountsBody) {
  const auto message = Decode("ACCOUNTS", R"({
      "currentAccount": {"id": "A1", "accountCode": "c1", "paperMoney": true,
                         "cashType": "MARGIN", "tradeAssetTypes": ["FX", "CFD"],
                         "currency": "USD", "other": [1]},
      "availableAccounts": [{"id": 42}, ["B2", "c2", false], {"id": null}]})");
  const auto* accounts = message.get_if<WsMessage::Accounts>();
  ASSERT_NE(accounts, nullptr);
  ASSERT_TRUE(accounts->current);
  EXPECT_EQ(*accounts->current, (DxTradeAccount{"A1", "c1", true, "MARGIN",
                                                std::vector<std::string>{"FX", "CFD"}, "USD"}));
  ASSERT_EQ(accounts->available.size(), 3u);
  // id keeps its JSON type: the number 42 stays a number and null stays null, both counting as
  // present.
  EXPECT_EQ(accounts->available[0].id, 42);
  EXPECT_EQ(accounts->available[1],
            (DxTradeAccount{"B2", "c2", false, std::nullopt, std::nullopt, std::nullopt}));
  EXPECT_TRUE(accounts->available[2].id.is_null());
  EXPECT_FALSE(accounts->available[2].accountCode);
}

// Only a string accountId inside an object names the target; a number, a missing key or any
// non-object body gives the empty text.
TEST(DecodeMessageTest, AccountSwitchedTakesOnlyAStringFromTheBody) {
  const struct {
    const char* body;
    const char* account_id;
  } cases[] = {
      {R"({"accountId":"A1"})", "A1"},
      {R"({"accountId":42})", ""},
      {R"({"other":"A1"})", ""},
      {"null", ""},
      {"[]", ""},
      {R"(["A1"])", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    // The envelope's accountId plays no part.
    EXPECT_EQ(Decode("ACCOUNT_SWITCHED", c.body, "E9"),
              WsMessage(WsMessage::AccountSwitched{c.account_id}));
  }
}

// An empty allMetrics object still makes a message, with every metric absent and the empty account
// id. A null allMetrics, a boolean equity or an array body ends as Unhandled.
TEST(DecodeMessageTest, AccountMetricsNeedValues) {
  auto message = Decode("ACCOUNT_METRICS", R"({"allMetrics":{"equity":10.5,"openPl":-2}})", 42);
  const auto* metrics = message.get_if<WsMessage::AccountMetrics>();
  ASSERT_NE(metrics, nullptr);
  // The envelope id 42 reaches the message as the text "42".
  EXPECT_EQ(metrics->account_id, "42");
  EXPECT_EQ(metrics->metrics.equity, 10.5);
  EXPECT_EQ(metrics->metrics.openPl, -2.0);
  EXPECT_FALSE(metrics->metrics.availableFunds);

  EXPECT_EQ(Decode("ACCOUNT_METRICS", R"({"allMetrics":{}})"),
            WsMessage(WsMessage::AccountMetrics{}));
  for (const char* body : {R"({"allMetrics":null})", R"({"allMetrics":{"equity":true}})", "[]"}) {
    SCOPED_TRACE(body);
    EXPECT_TRUE(Decode("ACCOUNT_METRICS", body).is<WsMessage::Unhandled>());
  }
}

// null gives the empty text; a string is kept as is; numbers and booleans become their JSON text,
// for example 1.5 as "1.5".
TEST(DecodeMessageTest, AccountIdOfTheEnvelopeAsText) {
  const struct {
    json account_id;
    const char* text;
  } cases[] = {{nullptr, ""}, {"A-1", "A-1"}, {42, "42"}, {1.5, "1.5"}, {true, "true"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(Decode("POSITIONS", "[]", c.account_id), WsMessage(WsMessage::Positions{c.text, {}}));
    // An empty array reads as an empty metrics record, so this body gives a message whose account
    // id can be compared.
    EXPECT_EQ(Decode("ACCOUNT_METRICS", R"({"allMetrics":[]})", c.account_id),
              WsMessage(WsMessage::AccountMetrics{{}, c.text}));
  }
}

// The first order of an ORDERS message with one order object.
Order DecodeOneOrder(const std::string& order_json, json account_id = nullptr) {
  // The order is wrapped in a one-element array. On any other result the failure is recorded and a
  // default Order is returned, so the table loop goes on.
  auto message = Decode("ORDERS", "[" + order_json + "]", std::move(account_id));
  const auto* orders = message.get_if<WsMessage::Orders>();
  if (orders == nullptr || orders->orders.size() != 1) {
    ADD_FAILURE() << "not one order: " << order_json;
    return {};
  }
  return orders->orders[0];
}

// Completion fills only absent fields, so a present empty text ("" account, side or
// transactionTime) is kept. The instrument is the first key of the instruments object as
// nlohmann::json orders keys, byte-wise: AAPL before EURUSD, and Zeta before alpha because
// capitals sort first; an array or empty object gives none. Side is SELL only for a quantity below
// zero, so 0 and -0.0 give BUY. 999 ms gives second 0; 86400000 ms is one day, 1970-01-02;
// lastFillTime wins over modifiedTime.
TEST(DecodeMessageTest, OrderCompletion) {
  using Text = std::optional<std::string>;
  struct Case {
    const char* order;
    Text account, instrument, side, tif, issue_time, transaction_time;
  };
  const Text none;
  const Case cases[] = {
      {R"({})", "E1", none, none, none, none, none},
      {R"({"account":""})", "", none, none, none, none, none},
      {R"({"instruments":{"EURUSD":1,"AAPL":2}})", "E1", "AAPL", none, none, none, none},
      {R"({"instruments":{"alpha":1,"Zeta":2}})", "E1", "Zeta", none, none, none, none},
      {R"({"instruments":["AAPL"]})", "E1", none, none, none, none, none},
      {R"({"instruments":{}})", "E1", none, none, none, none, none},
      {R"({"instruments":{"A":1},"instrument":"X"})", "E1", "X", none, none, none, none},
      {R"({"quantity":-3})", "E1", none, "SELL", none, none, none},
      {R"({"quantity":0})", "E1", none, "BUY", none, none, none},
      {R"({"quantity":-0.0})", "E1", none, "BUY", none, none, none},
      {R"({"quantity":2.5})", "E1", none, "BUY", none, none, none},
      {R"({"quantity":"5"})", "E1", none, none, none, none, none},
      {R"({"quantity":-3,"side":""})", "E1", none, "", none, none, none},
      {R"({"timeInForce":"DAY"})", "E1", none, none, "DAY", none, none},
      {R"({"tif":"GTC","timeInForce":"DAY"})", "E1", none, none, "GTC", none, none},
      {R"({"createdTime":999})", "E1", none, none, none, "1970-01-01T00:00:00Z", none},
      {R"({"createdTime":-1})", "E1", none, none, none, "", none},
      {R"({"createdTime":5000,"issueTime":"kept"})", "E1", none, none, none, "kept", none},
      {R"({"modifiedTime":86400000})", "E1", none, none, none, none, "1970-01-02T00:00:00Z"},
      {R"({"modifiedTime":86400000,"lastFillTime":-1000})", "E1", none, none, none, none,
       "1969-12-31T23:59:59Z"},
      {R"({"lastFillTime":0,"transactionTime":""})", "E1", none, none, none, none, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.order);
    const Order order = DecodeOneOrder(c.order, "E1");
    EXPECT_EQ(order.account, c.account);
    EXPECT_EQ(order.instrument, c.instrument);
    EXPECT_EQ(order.side, c.side);
    EXPECT_EQ(order.tif, c.tif);
    EXPECT_EQ(order.issueTime, c.issue_time);
    EXPECT_EQ(order.transactionTime, c.transaction_time);
  }
}

// With no envelope id the account stays absent, since completion skips an empty id. The
// instruments object compares equal whatever its key order, and transactionTime comes from
// lastFillTime 3000 ms, not modifiedTime 2000.
TEST(DecodeMessageTest, CompletionTouchesNothingElse) {
  const char* order_json =
      R"({"orderId":7,"quantity":-1,"timeInForce":"GTC","instruments":{"B":1,"A":2},
          "createdTime":1000,"modifiedTime":2000,"lastFillTime":3000,
          "legs":[{"instrument":"A","quantity":1}]})";
  const Order order = DecodeOneOrder(order_json);
  EXPECT_FALSE(order.account);  // no account id in the envelope
  EXPECT_EQ(order.orderId, "7");
  EXPECT_EQ(order.quantity, -1.0);
  EXPECT_EQ(order.timeInForce, "GTC");
  EXPECT_EQ(order.instruments, json::parse(R"({"A":2,"B":1})"));
  EXPECT_EQ(order.createdTime, 1000);
  EXPECT_EQ(order.modifiedTime, 2000);
  EXPECT_EQ(order.lastFillTime, 3000);
  EXPECT_EQ(order.transactionTime, "1970-01-01T00:00:03Z");
  ASSERT_TRUE(order.legs);
  EXPECT_EQ(order.legs->size(), 1u);
  EXPECT_FALSE(order.status);
}

// Items without a symbol are dropped. ["X",1] is read by position as symbol and bid, and
// "ask":null leaves ask absent. A trade's last fills the markPrice slot and its time the date
// slot; volume, quantity and lastDirection are read but not kept. Summary items are checked and
// then discarded.
TEST(DecodeMessageTest, QuoteTradeAndSummaryItems) {
  EXPECT_EQ(
      Decode("QUOTE", R"([{"symbol":"AAPL","bid":1,"ask":2,"markPrice":1.5,"date":17},{"bid":3}])"),
      WsMessage(WsMessage::Quote{{Quote{"AAPL", 1.0, 2.0, 1.5, 17}}}));
  EXPECT_EQ(Decode("QUOTE", R"([["X",1],{"symbol":"Y","ask":null}])"),
            WsMessage(WsMessage::Quote{
                {Quote{"X", 1.0, std::nullopt, std::nullopt, std::nullopt},
                 Quote{"Y", std::nullopt, std::nullopt, std::nullopt, std::nullopt}}}));
  EXPECT_EQ(Decode("TRADE",
                   R"([{"symbol":"EURUSD","last":1.1,"volume":5,"quantity":2,"time":99,
                        "lastDirection":1},{"last":2}])"),
            WsMessage(WsMessage::Trade{{Quote{"EURUSD", std::nullopt, std::nullopt, 1.1, 99}}}));
  EXPECT_EQ(Decode("SUMMARY", R"([{"symbol":"A","dayHigh":2,"openInterest":3}])"),
            WsMessage(WsMessage::Summary{}));
}

// Lists keep body order. The numeric instrumentId 5 is read as the text "5".
TEST(DecodeMessageTest, ListBodiesInBodyOrder) {
  auto positions = Decode("POSITIONS",
                          R"([{"uid":"p1","positionKey":{"instrumentId":5},"quantity":2},
                              {"uid":"p2"}])",
                          "A1");
  const auto* p = positions.get_if<WsMessage::Positions>();
  ASSERT_NE(p, nullptr);
  ASSERT_EQ(p->positions.size(), 2u);
  EXPECT_EQ(p->positions[0].uid, "p1");
  EXPECT_EQ(p->positions[0].positionKey->instrumentId, "5");
  EXPECT_FALSE(p->positions[0].accountId);  // the envelope's id goes into the message only
  EXPECT_EQ(p->positions[1].uid, "p2");

  auto instruments =
      Decode("INSTRUMENTS", R"([{"id":1,"symbol":"EURUSD","precision":5},{"symbol":"AAPL"}])");
  const auto* i = instruments.get_if<WsMessage::Instruments>();
  ASSERT_NE(i, nullptr);
  ASSERT_EQ(i->instruments.size(), 2u);
  EXPECT_EQ(i->instruments[0].id, "1");
  EXPECT_EQ(i->instruments[0].precision, 5);
  EXPECT_EQ(i->instruments[1].symbol, "AAPL");

  // Codes keep their body order; they are not sorted.
  EXPECT_EQ(Decode("SHORT_LOCATE_DESTINATIONS", R"({"destinationCodes":["B","A"]})"),
            WsMessage(WsMessage::ShortLocateDestinations{{"B", "A"}}));
  // An array body is read by position, so its first element fills destinationCodes.
  EXPECT_EQ(Decode("SHORT_LOCATE_DESTINATIONS", R"([["X"]])"),
            WsMessage(WsMessage::ShortLocateDestinations{{"X"}}));
}

// Each body has one fault: a null list, an account without the required id, a null or wrongly
// typed list element, a string where a number is read, or an object where SUMMARY expects a list.
// The whole message becomes Unhandled with the original body, and nothing partial is returned.
TEST(DecodeMessageTest, AnyFaultDropsTheWholeMessage) {
  const struct {
    const char* type;
    const char* body;
  } cases[] = {
      {"ACCOUNTS", R"({"availableAccounts":null})"},
      {"ACCOUNTS", R"({"availableAccounts":[{"id":"A"},{"accountCode":"x"}]})"},
      {"ACCOUNTS", R"({"currentAccount":[]})"},
      {"ACCOUNTS", R"({"currentAccount":{"id":"A","tradeAssetTypes":["FX",1]}})"},
      {"ACCOUNTS", R"({"availableAccounts":[null]})"},
      {"ACCOUNTS", R"([null,[],3])"},
      {"ORDERS", R"([{"orderId":"1"},{"version":1.5}])"},
      {"ORDERS", R"([{"orderId":"1"},null])"},
      {"POSITIONS", R"([{"quantity":"2"}])"},
      {"QUOTE", R"([{"symbol":"A","date":1.5}])"},
      {"TRADE", R"([{"symbol":"A","volume":2.5}])"},
      {"SUMMARY", R"([{"symbol":"A","openInterest":"x"}])"},
      {"SUMMARY", "{}"},
      {"INSTRUMENTS", R"([{"precision":2147483648}])"},
      {"SHORT_LOCATE_DESTINATIONS", R"({"destinationCodes":null})"},
      {"SHORT_LOCATE_DESTINATIONS", R"({"destinationCodes":[1]})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.type) + " " + c.body);
    EXPECT_EQ(Decode(c.type, c.body), WsMessage(WsMessage::Unhandled{c.type, json::parse(c.body)}));
  }
}

// A JSON array of `count` copies of `item`.
std::string Repeated(const std::string& item, std::size_t count) {
  std::string out = "[";
  // With count 0 this gives "[]"; a comma goes before every item after the first.
  for (std::size_t i = 0; i < count; ++i) {
    if (i > 0)
      out += ",";
    out += item;
  }
  return out + "]";
}

// One item over kMaxListRecords fails the read, giving Unhandled on the general path and no value
// on the fast path.
TEST(DecodeMessageTest, ListsLongerThanTheReaderAllowsDropTheMessageOnBothRoads) {
  const std::string too_many_records = Repeated("{}", kMaxListRecords + 1);
  const std::string too_many_codes = Repeated("\"x\"", kMaxListRecords + 1);
  const struct {
    const char* type;
    std::string body;
  } cases[] = {
      {"ORDERS", too_many_records},
      {"POSITIONS", too_many_records},
      {"INSTRUMENTS", too_many_records},
      {"QUOTE", too_many_records},
      {"ACCOUNTS",
       R"({"availableAccounts":)" + Repeated(R"({"id":"A"})", kMaxListRecords + 1) + "}"},
      {"SHORT_LOCATE_DESTINATIONS", R"({"destinationCodes":)" + too_many_codes + "}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    EXPECT_TRUE(std::holds_alternative<WsMessage::Unhandled>(Decode(c.type, c.body).value));
    // The envelope text carries no accountId key, so the fast path reads the envelope id as
    // absent.
    const std::string envelope =
        R"({"type":")" + std::string(c.type) + R"(","body":)" + c.body + "}";
    // The fast path gives no value instead of Unhandled, so a caller would retry the text on the
    // general path.
    EXPECT_FALSE(decode_envelope_text_fast(envelope).has_value());
  }
  // At the limit a list is still read.
  WsMessage at_limit = Decode("SHORT_LOCATE_DESTINATIONS",
                              R"({"destinationCodes":)" + Repeated("\"x\"", kMaxListRecords) + "}");
  const auto* codes = std::get_if<WsMessage::ShortLocateDestinations>(&at_limit.value);
  ASSERT_NE(codes, nullptr);
  // A list of exactly kMaxListRecords codes is read whole.
  EXPECT_EQ(codes->codes.size(), kMaxListRecords);
}

}  // namespace
}  // namespace tidedesk::dxtrade
