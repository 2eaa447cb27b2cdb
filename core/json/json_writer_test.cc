/*
 * Checks that each writer in json_writer.h produces the JSON library's text for the same value, by
 * comparing against dump called directly. It covers compact_json, the string, double and integer
 * pieces, pretty_json_cut both within and beyond its byte limit, and pretty_json in member order,
 * including the library's exception text for invalid UTF-8.
 */
#include "core/json/json_writer.h"

#include <cstdint>
#include <string>

#include <gtest/gtest.h>

namespace tidedesk {
namespace {

using nlohmann::json;

TEST(CompactJsonTest, StringsKeepQuotesAndNullIsWritten) {
  EXPECT_EQ(compact_json(nullptr), "null");
  EXPECT_EQ(compact_json("A1"), "\"A1\"");
  EXPECT_EQ(compact_json(json::parse(R"({"k": [1, {"x": "y"}]})")), R"({"k":[1,{"x":"y"}]})");
  // Not valid UTF-8: written with a replacement character instead of failing.
  EXPECT_EQ(compact_json(std::string("a\xff")), "\"a\xEF\xBF\xBD\"");
}

// The pieces write what the JSON library writes for the same value (a double: the same value).
TEST(JsonPiecesTest, TheJsonLibrarysTextForTheSameValue) {
  std::string controls;
  for (char c = 0; c < 0x20; ++c)
    controls += c;
  for (const std::string& text : {std::string(), std::string("plain"), controls,
                                  std::string("q\"b\\/\x7f \xc3\xbc\xe2\x82\xac")}) {
    SCOPED_TRACE(json(text).dump());
    // The output starts non-empty, so the test also shows the text is appended after existing
    // content, not written over it.
    std::string out = "x";
    append_json_string(out, text);
    EXPECT_EQ(out, "x" + json(text).dump());
  }
  // Checked by reading back rather than by text, since the digits may differ from the library's;
  // 5.0 and 1e15 check that ".0" or an exponent keeps the number read as floating point.
  for (const double number : {0.0, -0.0, 5.0, 1.5, -1e-7, 1e15, 1.25e300, 0.1 + 0.2}) {
    SCOPED_TRACE(number);
    std::string out;
    append_json_double(out, number);
    const json back = json::parse(out);
    EXPECT_TRUE(back.is_number_float());
    EXPECT_EQ(back.get<double>(), number);
  }
  std::string integers;
  append_json_integer(integers, INT64_MIN);
  append_json_integer(integers, UINT64_MAX);
  // The two integers are appended with no separator, so the expected text is both numbers run
  // together.
  EXPECT_EQ(integers, "-922337203685477580818446744073709551615");
}

TEST(PrettyJsonCutTest, WholeWithinTheLimitCutBeyondIt) {
  const nlohmann::json value = nlohmann::json::parse(R"({"a":[1,{"b":"x"}]})");
  EXPECT_EQ(pretty_json_cut(value, 1000), value.dump(2));
  // A limit equal to the exact pretty size must not cut, because the writer compares with <=; a
  // limit of 10 keeps the first 10 bytes and adds the marker.
  const std::size_t whole = value.dump(2).size();
  EXPECT_EQ(pretty_json_cut(value, whole), value.dump(2));
  EXPECT_EQ(pretty_json_cut(value, 10), value.dump(2).substr(0, 10) + "\n... (cut at 10 bytes)");
}

TEST(PrettyJsonCutTest, WritesTheJsonLibrarysPrettyForm) {
  const struct {
    const char* name;
    nlohmann::json value;
  } cases[] = {
      {"scalar", nlohmann::json(1.5)},
      {"empty containers", nlohmann::json::parse(R"({"a":{},"b":[],"c":[{},[]]})")},
      {"nested", nlohmann::json::parse(R"([[1,[2,{"k":{"l":null}}]],{"z":true,"a":-0.0}])")},
      {"escaped keys and texts", nlohmann::json::parse(R"({"q\"\\\u0001":"\t\u00fc"})")},
      {"invalid UTF-8", nlohmann::json{{"a\xff", std::string("b\xfe")}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Compared with the replace handler, the same one pretty_json_cut uses, so the invalid UTF-8
    // case has to match too.
    EXPECT_EQ(pretty_json_cut(c.value, 1 << 20),
              c.value.dump(2, ' ', false, nlohmann::json::error_handler_t::replace));
  }
}

TEST(PrettyJsonCutTest, DeepNestingStaysWithinTheLimit) {
  // 400 levels, 200 times over: a few hundred kilobytes that print as tens of megabytes.
  std::string level = std::string(400, '[') + "0" + std::string(400, ']');
  // 200 copies of a 400-level array inside one outer array; each level adds two blanks to every
  // line inside it.
  std::string text = "[" + level;
  for (int i = 1; i < 200; ++i)
    text += "," + level;
  text += "]";
  std::string cut = pretty_json_cut(nlohmann::json::parse(text), 1 << 20);
  // The result is exactly the limit plus the marker, so writing stopped at the cut instead of
  // building the whole text first.
  EXPECT_EQ(cut.size(), (1u << 20) + std::string("\n... (cut at 1048576 bytes)").size());
}

// In the order the members were added, the JSON library's dump(2), and its error for a text that
// is not valid UTF-8.
TEST(PrettyJsonTest, TheJsonLibrarysPrettyFormInMemberOrder) {
  nlohmann::ordered_json value = nlohmann::ordered_json::object();
  value["z"] = nullptr;
  value["a"] = nlohmann::ordered_json::array({1.0, -7, "t\"\n", nlohmann::ordered_json::object()});
  value["m"] = nlohmann::ordered_json::array();
  // ordered_json keeps "y" before "b" here, and pretty_json must print them in that order.
  value["o"] = {{"y", true}, {"b", 1e15}};
  Result<std::string> text = pretty_json(value);
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(text.value(), value.dump(2));

  // A string that is not valid UTF-8 makes the library's strict dump throw; its message is
  // captured here so it can be compared with the Result's error.
  value["a"][2] = "b\xff";
  std::string thrown;
  try {
    (void)value.dump(2);
  } catch (const nlohmann::json::exception& e) {
    thrown = e.what();
  }
  text = pretty_json(value);
  ASSERT_FALSE(text.ok());
  ASSERT_TRUE(text.error().is<CoreError::Json>());
  EXPECT_EQ(text.error().get_if<CoreError::Json>()->message, thrown);
}

}  // namespace
}  // namespace tidedesk
