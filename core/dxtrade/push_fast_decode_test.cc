// The fast decoding path against the fallback (read_ws_envelope, then decode_message): where
// it gives a message, it is the fallback's message; where the fallback has to decide (a
// failure and its text, a repeated key, a value the fast parser refuses), it gives none.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/dxtrade/push_decode.h"

namespace tidedesk::dxtrade {
namespace {

// Checks that decode_envelope_text_fast either declines with nullopt or yields exactly what the
// two-step fallback yields. Fallback runs read_ws_envelope and then decode_message, and turns an
// envelope failure into nullopt so the result compares directly with the fast path's optional.
// ExpectPaths drives tables of Case rows, one table per test. A row marked kFast must get a fast
// answer equal to the fallback's. A row marked kFallback must get no fast answer at all. The last
// test compares an order's instruments value by its dump, since the two paths keep that field in
// different forms.
std::optional<WsMessage> Fallback(const std::string& text) {
  auto envelope = read_ws_envelope(text);
  if (!envelope.ok())
    return std::nullopt;
  return decode_message(std::move(envelope).value());
}

// Names which decoder a row expects to produce the message; the fallback is always able to run, so
// kFallback means only that the fast path must decline.
enum class Path { kFast, kFallback };

struct Case {
  const char* name;
  std::string text;
  Path path;  // Which path gives the message.
};

// For kFallback rows only the fast path's silence is checked; whether the fallback succeeds or
// fails on that text is not examined here.
void ExpectPaths(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto fast = decode_envelope_text_fast(c.text);
    // A fast answer on a kFallback row fails this check even if it would have matched the
    // fallback.
    EXPECT_EQ(fast.has_value(), c.path == Path::kFast);
    if (fast) {
      // Compares against the fallback's optional, so a fast message where the fallback gives
      // nullopt also fails.
      EXPECT_EQ(*fast, Fallback(c.text));
    }
  }
}

// The rows carry edge values the fast parser must still accept: 18446744073709551615 (2^64-1) as a
// metric, 9223372036854775807 as a time, -2147483648 as a precision, -0 as a quantity, a
// surrogate-pair escape, and arrays mixed into record lists. Repeated keys inside additionalFields
// and inside an unknown type's body stay on the fast path. TRADE arrives in the three-element
// array form. The lowercase "orders" is an unknown type, so a missing body is accepted, unlike
// "ORDERS" below.
TEST(FastDecodeTest, EveryMessageTypeTakesTheFastPath) {
  ExpectPaths({
      {"accounts",
       R"({"type":"ACCOUNTS","accountId":null,"body":{"currentAccount":{"id":"D1",)"
       R"("accountCode":"D1","paperMoney":true,"cashType":"MARGIN","tradeAssetTypes":["FX"],)"
       R"("currency":"USD"},"availableAccounts":[{"id":42},{"id":null},["A-1","c",false]]}})",
       Path::kFast},
      {"account switched", R"({"type":"ACCOUNT_SWITCHED","body":{"accountId":"A1"}})", Path::kFast},
      {"metrics",
       R"({"type":"ACCOUNT_METRICS","accountId":12,"body":{"allMetrics":{"equity":1.5,)"
       R"("openPl":-2,"availableFunds":18446744073709551615}}})",
       Path::kFast},
      {"orders",
       R"({"type":"ORDERS","accountId":"D1","body":[{"orderId":7,"orderChainId":[1,2],)"
       R"("version":3,"quantity":"2","limitPrice":1e2,"instruments":{"b":1,"Zeta":{"x":[1]},)"
       R"("alpha":null},"createdTime":-1000,"lastFillTime":999,"legs":[{"price":1},[]]},)"
       R"(["acc1",true,"c"]]})",
       Path::kFast},
      {"positions",
       R"({"type":"POSITIONS","accountId":"D1","body":[{"uid":"p1","positionKey":)"
       R"({"instrumentId":1.5,"positionCode":"x"},"quantity":-0,"takeProfit":{"price":1.1},)"
       R"("stopLoss":null,"time":9223372036854775807}]})",
       Path::kFast},
      {"instruments",
       R"({"type":"INSTRUMENTS","body":[{"id":10,"symbol":"Z\u00fcrich|\ud83d\ude00",)"
       R"("precision":-2147483648,"additionalFields":{"a":"1","a":"2","b":""}}]})",
       Path::kFast},
      {"quotes", R"({"type":"QUOTE","body":[{"symbol":"A","bid":1,"date":17},{"bid":3}]})",
       Path::kFast},
      {"trades", R"(["TRADE",null,[{"symbol":"A","last":2.5,"volume":5}]])", Path::kFast},
      {"summary", R"({"type":"SUMMARY","body":[{"symbol":"A","dayHigh":1}]})", Path::kFast},
      {"short locate", R"({"type":"SHORT_LOCATE_DESTINATIONS","body":{"destinationCodes":["X"]}})",
       Path::kFast},
      {"unknown type", R"({"type":"NEWS","extra":1,"body":{"b":[1,{"k":2,"k":3}],"a":-0.0}})",
       Path::kFast},
      {"unknown type without body", R"({"type":"orders"})", Path::kFast},
  });
}

TEST(FastDecodeTest, WhatTheFallbackDecidesIsLeftToIt) {
  // 129 opening and 129 closing brackets around one string, so depth alone is what sends this row
  // to the fallback.
  const std::string deep = std::string(129, '[') + "\"T\"" + std::string(129, ']');
  // Several rows sit just past values the first test accepts: 18446744073709551616 is 2^64, one
  // above the accepted metric. The date 9223372036854775808 is one above the accepted position
  // time. A repeated key in a known record falls back, while one inside additionalFields did not.
  ExpectPaths({
      {"not JSON", "X", Path::kFallback},
      {"no type", R"({"accountId":1})", Path::kFallback},
      {"repeated envelope key", R"({"type":"A","type":"B"})", Path::kFallback},
      {"repeated body", R"({"type":"NEWS","body":1,"body":2})", Path::kFallback},
      {"account switched with a repeated key, the last of which counts",
       R"({"type":"ACCOUNT_SWITCHED","body":{"accountId":"A1","accountId":7}})", Path::kFallback},
      {"empty array", "[]", Path::kFallback},
      {"four elements", R"(["T",1,2,3])", Path::kFallback},
      {"nesting beyond the limit", deep, Path::kFallback},
      {"byte order mark", "\xef\xbb\xbf{\"type\":\"NEWS\"}", Path::kFallback},
      {"integer beyond 64 bits", R"({"type":"NEWS","body":18446744073709551616})", Path::kFallback},
      {"lone surrogate", R"({"type":"NEWS","body":"\udc00"})", Path::kFallback},
      // A known record key given twice: the fallback keeps the last value.
      {"repeated record key", R"({"type":"POSITIONS","body":[{"quantity":1,"quantity":null}]})",
       Path::kFallback},
      {"body that fails", R"({"type":"POSITIONS","body":[{"quantity":"2"}]})", Path::kFallback},
      {"integer out of range", R"({"type":"QUOTE","body":[{"date":9223372036854775808}]})",
       Path::kFallback},
      {"metrics without values", R"({"type":"ACCOUNT_METRICS","body":{}})", Path::kFallback},
      {"account without id", R"({"type":"ACCOUNTS","body":{"availableAccounts":[{}]}})",
       Path::kFallback},
      {"accounts body empty array", R"({"type":"ACCOUNTS","body":[]})", Path::kFallback},
      {"orders body object", R"({"type":"ORDERS","body":{}})", Path::kFallback},
      {"known type without body", R"({"type":"ORDERS"})", Path::kFallback},
      {"too many array fields", R"({"type":"QUOTE","body":[["A",1,2,3,4,5]]})", Path::kFallback},
  });
}

// An order's instruments are kept as text on the fast path: the text must read back as the very
// value the fallback keeps, written the same way (escapes, floating-point forms, big
// integers).
TEST(FastDecodeTest, KeptInstrumentsTextReadsBackAsTheFallbacksValue) {
  // The escaped key mixes a quote, a backslash and control characters. The values cover 5.0, -0.0,
  // 1e300, the smallest subnormal 5e-324 and 2^64-1, so any difference in how either path writes
  // strings or numbers shows in dump().
  const std::string text =
      R"({"type":"ORDERS","body":[{"instruments":{"q\"\\\u0001\u001f":{"s":"a\"b\\c\nd\u007f",)"
      R"("f":5.0,"neg":-0.0,"e":1e300,"tiny":5e-324,"u":18446744073709551615,"i":-7,)"
      R"("t":true,"n":null,"l":[],"o":{}},"A":1}}]})";
  const auto fast = decode_envelope_text_fast(text);
  ASSERT_TRUE(fast.has_value());
  const auto fallback = Fallback(text);
  ASSERT_TRUE(fallback.has_value());
  const auto& fast_order = fast->get_if<WsMessage::Orders>()->orders.at(0);
  const auto& fallback_order = fallback->get_if<WsMessage::Orders>()->orders.at(0);
  ASSERT_TRUE(fast_order.instruments && fallback_order.instruments);
  EXPECT_EQ(fast_order.instruments->value().dump(), fallback_order.instruments->value().dump());
  // first_key has to agree as well, since the fast path reads it from kept text rather than from a
  // parsed object.
  EXPECT_EQ(fast_order.instruments->first_key(), fallback_order.instruments->first_key());
  // The expected instrument is the key "A", which is not the first key written in the text; that
  // key starts with q.
  EXPECT_EQ(fast_order.instrument, "A");
}

}  // namespace
}  // namespace tidedesk::dxtrade
