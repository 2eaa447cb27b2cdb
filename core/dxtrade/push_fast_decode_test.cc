// The fast decoding road against the general one (read_ws_envelope, then decode_message): where
// it gives a message, it is the general road's message; where the general road has to decide (a
// failure and its text, a repeated key, a value the fast parser refuses), it gives none.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/dxtrade/push_decode.h"

namespace tidedesk::dxtrade {
namespace {

std::optional<WsMessage> General(const std::string& text) {
  auto envelope = read_ws_envelope(text);
  if (!envelope.ok())
    return std::nullopt;
  return decode_message(std::move(envelope).value());
}

enum class Road { kFast, kGeneral };

struct Case {
  const char* name;
  std::string text;
  Road road;  // Which road gives the message.
};

void ExpectRoads(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto fast = decode_envelope_text_fast(c.text);
    EXPECT_EQ(fast.has_value(), c.road == Road::kFast);
    if (fast) {
      EXPECT_EQ(*fast, General(c.text));
    }
  }
}

TEST(FastDecodeTest, EveryMessageTypeTakesTheFastRoad) {
  ExpectRoads({
      {"accounts",
       R"({"type":"ACCOUNTS","accountId":null,"body":{"currentAccount":{"id":"D1",)"
       R"("accountCode":"D1","paperMoney":true,"cashType":"MARGIN","tradeAssetTypes":["FX"],)"
       R"("currency":"USD"},"availableAccounts":[{"id":42},{"id":null},["A-1","c",false]]}})",
       Road::kFast},
      {"account switched", R"({"type":"ACCOUNT_SWITCHED","body":{"accountId":"A1"}})", Road::kFast},
      {"metrics",
       R"({"type":"ACCOUNT_METRICS","accountId":12,"body":{"allMetrics":{"equity":1.5,)"
       R"("openPl":-2,"availableFunds":18446744073709551615}}})",
       Road::kFast},
      {"orders",
       R"({"type":"ORDERS","accountId":"D1","body":[{"orderId":7,"orderChainId":[1,2],)"
       R"("version":3,"quantity":"2","limitPrice":1e2,"instruments":{"b":1,"Zeta":{"x":[1]},)"
       R"("alpha":null},"createdTime":-1000,"lastFillTime":999,"legs":[{"price":1},[]]},)"
       R"(["acc1",true,"c"]]})",
       Road::kFast},
      {"positions",
       R"({"type":"POSITIONS","accountId":"D1","body":[{"uid":"p1","positionKey":)"
       R"({"instrumentId":1.5,"positionCode":"x"},"quantity":-0,"takeProfit":{"price":1.1},)"
       R"("stopLoss":null,"time":9223372036854775807}]})",
       Road::kFast},
      {"instruments",
       R"({"type":"INSTRUMENTS","body":[{"id":10,"symbol":"Z\u00fcrich|\ud83d\ude00",)"
       R"("precision":-2147483648,"additionalFields":{"a":"1","a":"2","b":""}}]})",
       Road::kFast},
      {"quotes", R"({"type":"QUOTE","body":[{"symbol":"A","bid":1,"date":17},{"bid":3}]})",
       Road::kFast},
      {"trades", R"(["TRADE",null,[{"symbol":"A","last":2.5,"volume":5}]])", Road::kFast},
      {"summary", R"({"type":"SUMMARY","body":[{"symbol":"A","dayHigh":1}]})", Road::kFast},
      {"short locate", R"({"type":"SHORT_LOCATE_DESTINATIONS","body":{"destinationCodes":["X"]}})",
       Road::kFast},
      {"unknown type", R"({"type":"NEWS","extra":1,"body":{"b":[1,{"k":2,"k":3}],"a":-0.0}})",
       Road::kFast},
      {"unknown type without body", R"({"type":"orders"})", Road::kFast},
  });
}

TEST(FastDecodeTest, WhatTheGeneralRoadDecidesIsLeftToIt) {
  const std::string deep = std::string(129, '[') + "\"T\"" + std::string(129, ']');
  ExpectRoads({
      {"not JSON", "X", Road::kGeneral},
      {"no type", R"({"accountId":1})", Road::kGeneral},
      {"repeated envelope key", R"({"type":"A","type":"B"})", Road::kGeneral},
      {"repeated body", R"({"type":"NEWS","body":1,"body":2})", Road::kGeneral},
      {"account switched with a repeated key, the last of which counts",
       R"({"type":"ACCOUNT_SWITCHED","body":{"accountId":"A1","accountId":7}})", Road::kGeneral},
      {"empty array", "[]", Road::kGeneral},
      {"four elements", R"(["T",1,2,3])", Road::kGeneral},
      {"nesting beyond the limit", deep, Road::kGeneral},
      {"byte order mark", "\xef\xbb\xbf{\"type\":\"NEWS\"}", Road::kGeneral},
      {"integer beyond 64 bits", R"({"type":"NEWS","body":18446744073709551616})", Road::kGeneral},
      {"lone surrogate", R"({"type":"NEWS","body":"\udc00"})", Road::kGeneral},
      // A known record key given twice: the general road keeps the last value.
      {"repeated record key", R"({"type":"POSITIONS","body":[{"quantity":1,"quantity":null}]})",
       Road::kGeneral},
      {"body that fails", R"({"type":"POSITIONS","body":[{"quantity":"2"}]})", Road::kGeneral},
      {"integer out of range", R"({"type":"QUOTE","body":[{"date":9223372036854775808}]})",
       Road::kGeneral},
      {"metrics without values", R"({"type":"ACCOUNT_METRICS","body":{}})", Road::kGeneral},
      {"account without id", R"({"type":"ACCOUNTS","body":{"availableAccounts":[{}]}})",
       Road::kGeneral},
      {"accounts body empty array", R"({"type":"ACCOUNTS","body":[]})", Road::kGeneral},
      {"orders body object", R"({"type":"ORDERS","body":{}})", Road::kGeneral},
      {"known type without body", R"({"type":"ORDERS"})", Road::kGeneral},
      {"too many array fields", R"({"type":"QUOTE","body":[["A",1,2,3,4,5]]})", Road::kGeneral},
  });
}

// An order's instruments are kept as text on the fast road: the text must read back as the very
// value the general road keeps, written the same way (escapes, floating-point forms, big
// integers).
TEST(FastDecodeTest, KeptInstrumentsTextReadsBackAsTheGeneralValue) {
  const std::string text =
      R"({"type":"ORDERS","body":[{"instruments":{"q\"\\\u0001\u001f":{"s":"a\"b\\c\nd\u007f",)"
      R"("f":5.0,"neg":-0.0,"e":1e300,"tiny":5e-324,"u":18446744073709551615,"i":-7,)"
      R"("t":true,"n":null,"l":[],"o":{}},"A":1}}]})";
  const auto fast = decode_envelope_text_fast(text);
  ASSERT_TRUE(fast.has_value());
  const auto general = General(text);
  ASSERT_TRUE(general.has_value());
  const auto& fast_order = fast->get_if<WsMessage::Orders>()->orders.at(0);
  const auto& general_order = general->get_if<WsMessage::Orders>()->orders.at(0);
  ASSERT_TRUE(fast_order.instruments && general_order.instruments);
  EXPECT_EQ(fast_order.instruments->value().dump(), general_order.instruments->value().dump());
  EXPECT_EQ(fast_order.instruments->first_key(), general_order.instruments->first_key());
  EXPECT_EQ(fast_order.instrument, "A");
}

}  // namespace
}  // namespace tidedesk::dxtrade
