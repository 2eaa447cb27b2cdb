/*
 * Table-driven checks of the exact printed forms: escapes for quotes, backslashes and control
 * bytes; float text that keeps a fractional digit, plus the special values; and the None/Some,
 * list and map wrappers.
 */
#include "core/base/value_forms.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace tidedesk {
namespace {

TEST(ValueFormsTest, QuotesWithEscapes) {
  struct Case {
    std::string text;
    const char* expected;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"plain é", "\"plain \xc3\xa9\""},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\n\r\t", R"("\n\r\t")"},
      {std::string("x\0y", 3), R"("x\0y")"},
      {"\x1b\x7f", R"("\u{1b}\u{7f}")"},
  };
  for (const Case& c : cases) {
    // The trace labels a failure with its case, since every case fails on the same source line.
    SCOPED_TRACE(c.expected);
    EXPECT_EQ(quoted_form(c.text), c.expected);
  }
}

TEST(ValueFormsTest, FloatsKeepADigitAfterThePoint) {
  struct Case {
    double value;
    const char* expected;
  };
  const Case cases[] = {
      {1.0, "1.0"},
      {0.25, "0.25"},
      {-12.5, "-12.5"},
      {0.0, "0.0"},
      {1e20, "1e+20"},
      {std::nan(""), "NaN"},
      {std::numeric_limits<double>::infinity(), "inf"},
      {-std::numeric_limits<double>::infinity(), "-inf"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    EXPECT_EQ(float_form(c.value), c.expected);
  }
  // An integral value inside an optional still gains ".0".
  EXPECT_EQ(optional_form(std::optional<double>(2)), "Some(2.0)");
  EXPECT_EQ(optional_form(std::optional<double>()), "None");
}

TEST(ValueFormsTest, OptionalsListsAndMaps) {
  EXPECT_EQ(optional_form(std::optional<std::string>("a")), R"(Some("a"))");
  EXPECT_EQ(optional_form(std::optional<std::string>()), "None");
  EXPECT_EQ(list_form({}), "[]");
  EXPECT_EQ(list_form({"a", "b\""}), R"(["a", "b\""])");
  EXPECT_EQ(optional_map_form(std::nullopt), "None");
  // A present but empty map prints Some({}), not None.
  EXPECT_EQ(optional_map_form(std::unordered_map<std::string, std::string>{}), "Some({})");
  EXPECT_EQ(optional_map_form(std::unordered_map<std::string, std::string>{{"k", "v"}}),
            R"(Some({"k": "v"}))");
}

}  // namespace
}  // namespace tidedesk
