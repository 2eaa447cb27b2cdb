/*
 * Tests the settings layer end to end. parse_config turns TOML text into a Config. On failure it
 * gives a CoreError::Config whose text names a line and column, draws that line with a numbered
 * gutter and carets, and ends with a one-line reason. write_config turns a Config back into TOML,
 * and check_reads_back compares such text with the record. config_path_from_appdata builds the
 * file's location. Error texts are pinned byte for byte, including masking of login values,
 * windows over long lines, cut reasons and a nesting limit.
 */
#include "core/settings/settings.h"

#include <cmath>
#include <fstream>
#include <functional>
#include <limits>
#include <sstream>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace tidedesk {
namespace {

// A Config as the reader gives it for a file holding only `[broker]` with this base_url.
Config minimal(std::string base_url = "https://demo.example") {
  Config config;
  config.broker.base_url = std::move(base_url);
  return config;
}

// Flattens a parse result into one comparable string, so a case that wrongly parses, or fails with
// another error kind, shows up as a readable mismatch instead of a crash.
std::string parse_error_text(std::string_view toml) {
  auto parsed = parse_config(toml);
  if (parsed.ok())
    return "<parsed>";
  // get_if gives null when the error holds another alternative, which selects the second
  // placeholder below.
  const auto* config = parsed.error().get_if<CoreError::Config>();
  return config ? config->text : "<not a config error>";
}

// Pins the values a default-constructed Config carries: a missing key in a file falls back to
// these, so changing one changes what every partial file loads as.
TEST(SettingsRecordsTest, DefaultsOfANewConfig) {
  Config config;
  EXPECT_EQ(config.broker.broker_type, BrokerType::DxTrade);
  EXPECT_FALSE(config.account.allow_live);
  EXPECT_EQ(config.tui.refresh_ms, 100u);
  // ASSERT rather than EXPECT so the indexed checks below never read past a shorter list.
  ASSERT_EQ(config.hotkeys.size(), 6u);
  EXPECT_EQ(config.hotkeys, default_hotkeys());
  EXPECT_EQ(config.hotkeys[0], (HotkeyBinding{"Shift+!", "limit_buy", 1.0, {}}));
  EXPECT_EQ(config.hotkeys[1], (HotkeyBinding{"Shift+@", "limit_buy", 2.0, {}}));
  EXPECT_EQ(config.hotkeys[2], (HotkeyBinding{"Alt+1", "limit_sell", 1.0, 0.05}));
  EXPECT_EQ(config.hotkeys[3], (HotkeyBinding{"Alt+2", "limit_sell", 2.0, 0.05}));
  EXPECT_EQ(config.hotkeys[4], (HotkeyBinding{"Shift+C", "close_half", {}, {}}));
  EXPECT_EQ(config.hotkeys[5], (HotkeyBinding{"Shift+X", "close_position", {}, {}}));
  EXPECT_FALSE(config.theme.has_value());
}

// Each case's expected record is built by a lambda starting from minimal, so it differs from the
// defaults only in the keys the text sets.
TEST(ParseConfigTest, ReadsValidFiles) {
  struct Case {
    const char* name;
    const char* toml;
    std::function<Config()> expected;
  };
  const Case cases[] = {
      {"only base_url: every default", "[broker]\nbase_url = \"https://demo.example\"\n",
       [] { return minimal(); }},
      {"every key",
       "theme = \"dark\"\n"
       "[broker]\nbroker_type = \"ibkr\"\nbase_url = \"u\"\ngateway_address = \"10.0.0.2:4001\"\n"
       "client_id = -2147483648\nusername = \" alice \"\npassword = \"p w\"\n"
       "[account]\nid = \"ACC-1\"\nallow_live = true\n"
       "[tui]\nrefresh_ms = 9223372036854775807\ndebug_log = \"/tmp/log\"\n"
       "[[hotkeys]]\nkey = \"k\"\naction = \"a\"\nquantity = 2\nprice_offset = -0.5\n",
       [] {
         Config c = minimal("u");
         c.theme = "dark";
         c.broker.broker_type = BrokerType::Ibkr;
         c.broker.gateway_address = "10.0.0.2:4001";
         // The smallest i32 is accepted; the matching failure cases show one below it is refused.
         c.broker.client_id = -2147483648;
         c.broker.username = " alice ";
         c.broker.password = "p w";
         c.account = {"ACC-1", true};
         // The largest signed 64-bit value, the top of what a TOML integer holds, still fits the
         // unsigned field.
         c.tui = {9223372036854775807u, "/tmp/log"};
         c.hotkeys = {{"k", "a", 2.0, -0.5}};
         return c;
       }},
      {"the largest client_id", "[broker]\nbase_url = \"u\"\nclient_id = 2147483647\n",
       [] {
         Config c = minimal("u");
         c.broker.client_id = 2147483647;
         return c;
       }},
      {"tui with only debug_log keeps refresh_ms 100",
       "[broker]\nbase_url = \"u\"\n[tui]\ndebug_log = \"d\"\n",
       [] {
         Config c = minimal("u");
         c.tui.debug_log = "d";
         return c;
       }},
      {"account without allow_live", "[broker]\nbase_url = \"u\"\n[account]\nid = \"\"\n",
       [] {
         Config c = minimal("u");
         c.account.id = "";
         return c;
       }},
      {"an empty hotkeys array is an empty list", "hotkeys = []\n[broker]\nbase_url = \"u\"\n",
       [] {
         Config c = minimal("u");
         // An explicit empty array replaces the six default bindings rather than falling back to
         // them.
         c.hotkeys.clear();
         return c;
       }},
      {"inline array of inline tables",
       "hotkeys = [{ key = \"a\", action = \"b\" }, { key = \"c\", action = \"d\", quantity = 0.5 "
       "}]\n"
       "broker = { base_url = \"u\" }\n",
       [] {
         Config c = minimal("u");
         c.hotkeys = {{"a", "b", {}, {}}, {"c", "d", 0.5, {}}};
         return c;
       }},
      {"unknown keys are ignored everywhere",
       "extra = 1\n[broker]\nbase_url = \"u\"\nBase_URL = 5\nnested = { x = 1 }\n"
       "[[hotkeys]]\nkey = \"a\"\naction = \"b\"\ncolor = \"red\"\n[unknown.table]\nq = true\n",
       [] {
         Config c = minimal("u");
         c.hotkeys = {{"a", "b", {}, {}}};
         return c;
       }},
      {"empty texts are kept as given",
       "[broker]\nbase_url = \"\"\ngateway_address = \"\"\n[account]\nid = \"\"\n",
       [] {
         Config c = minimal("");
         c.broker.gateway_address = "";
         c.account.id = "";
         return c;
       }},
      {"records as arrays, trailing values defaulted",
       "broker = [\"ibkr\", \"u\", \"gw\", 7]\naccount = []\ntui = [5]\n"
       "hotkeys = [[\"k\", \"a\", 1, 2.5], [\"x\", \"y\"]]\n",
       [] {
         // In array form a record's fields are taken by position, in declaration order
         // (broker_type, base_url, gateway_address, client_id, then the login fields). Missing
         // trailing positions take their defaults, so `account = []` is a default account.
         Config c = minimal("u");
         c.broker.broker_type = BrokerType::Ibkr;
         c.broker.gateway_address = "gw";
         c.broker.client_id = 7;
         c.tui.refresh_ms = 5;
         c.hotkeys = {{"k", "a", 1.0, 2.5}, {"x", "y", {}, {}}};
         return c;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto parsed = parse_config(c.toml);
    // The error message is streamed only on failure, to show why a supposedly valid file was
    // refused.
    ASSERT_TRUE(parsed.ok()) << parsed.error().message();
    EXPECT_EQ(parsed.value(), c.expected());
  }
}

// A TOML integer is accepted where a float field is expected. 9007199254740993 is 2^53 + 1, which
// no double holds, so it becomes 2^53.
TEST(ParseConfigTest, IntegerQuantityReadsAsFloat) {
  auto parsed = parse_config(
      "[broker]\nbase_url = \"u\"\n[[hotkeys]]\nkey = \"k\"\naction = "
      "\"a\"\nquantity = 2\nprice_offset = 9007199254740993\n");
  ASSERT_TRUE(parsed.ok());
  ASSERT_EQ(parsed.value().hotkeys.size(), 1u);
  EXPECT_EQ(parsed.value().hotkeys[0].quantity, 2.0);
  // Converted to the nearest float.
  EXPECT_EQ(parsed.value().hotkeys[0].price_offset, 9007199254740992.0);
}

// Each expected text has four parts: the position line, an empty gutter line, the source line with
// its number, and a caret line under the offending value. The reason follows, and the text ends in
// a newline. Columns are 1-based and count characters. Only the first line of a multi-line value
// gets carets.
TEST(ParseConfigTest, ReportsEachFailureWithItsPosition) {
  struct Case {
    const char* name;
    const char* toml;
    const char* error;
  };
  const Case cases[] = {
      {"empty file", "",
       "TOML parse error at line 1, column 1\n  |\n1 | \n  | ^\nmissing field `broker`\n"},
      {"ibkr without base_url", "[broker]\nbroker_type = \"ibkr\"\n",
       "TOML parse error at line 1, column 1\n  |\n1 | [broker]\n  | ^^^^^^^^\n"
       "missing field `base_url`\n"},
      {"broker_type in capitals", "[broker]\nbroker_type = \"IBKR\"\nbase_url = \"u\"\n",
       "TOML parse error at line 2, column 15\n  |\n2 | broker_type = \"IBKR\"\n"
       "  |               ^^^^^^\nunknown variant `IBKR`, expected `dxtrade` or `ibkr`\n"},
      {"broker_type not a string", "[broker]\nbroker_type = 1\nbase_url = \"u\"\n",
       "TOML parse error at line 2, column 15\n  |\n2 | broker_type = 1\n  |               ^\n"
       "invalid type: integer `1`, expected a string\n"},
      {"client_id as float", "[broker]\nbase_url = \"u\"\nclient_id = 2001.0\n",
       "TOML parse error at line 3, column 13\n  |\n3 | client_id = 2001.0\n"
       "  |             ^^^^^^\ninvalid type: floating point `2001.0`, expected i32\n"},
      {"client_id too large", "[broker]\nbase_url = \"u\"\nclient_id = 2147483648\n",
       "TOML parse error at line 3, column 13\n  |\n3 | client_id = 2147483648\n"
       "  |             ^^^^^^^^^^\ninvalid value: integer `2147483648`, expected i32\n"},
      {"client_id too small", "[broker]\nbase_url = \"u\"\nclient_id = -2147483649\n",
       "TOML parse error at line 3, column 13\n  |\n3 | client_id = -2147483649\n"
       "  |             ^^^^^^^^^^^\ninvalid value: integer `-2147483649`, expected i32\n"},
      {"client_id as string", "[broker]\nbase_url = \"u\"\nclient_id = \"7\"\n",
       "TOML parse error at line 3, column 13\n  |\n3 | client_id = \"7\"\n  |             ^^^\n"
       "invalid type: string \"7\", expected i32\n"},
      {"negative refresh_ms", "[broker]\nbase_url = \"u\"\n[tui]\nrefresh_ms = -1\n",
       "TOML parse error at line 4, column 14\n  |\n4 | refresh_ms = -1\n  |              ^^\n"
       "invalid value: integer `-1`, expected u64\n"},
      {"refresh_ms as float", "[broker]\nbase_url = \"u\"\n[tui]\nrefresh_ms = 1e3\n",
       "TOML parse error at line 4, column 14\n  |\n4 | refresh_ms = 1e3\n  |              ^^^\n"
       "invalid type: floating point `1000.0`, expected u64\n"},
      {"base_url not a string", "[broker]\nbase_url = true\n",
       "TOML parse error at line 2, column 12\n  |\n2 | base_url = true\n  |            ^^^^\n"
       "invalid type: boolean `true`, expected a string\n"},
      {"allow_live as string", "[broker]\nbase_url = \"u\"\n[account]\nallow_live = \"yes\"\n",
       "TOML parse error at line 4, column 14\n  |\n4 | allow_live = \"yes\"\n"
       "  |              ^^^^^\ninvalid type: string \"yes\", expected a boolean\n"},
      {"quantity as string",
       "[broker]\nbase_url = \"u\"\n[[hotkeys]]\nkey = \"k\"\n"
       "action = \"a\"\nquantity = \"1\"\n",
       "TOML parse error at line 6, column 12\n  |\n6 | quantity = \"1\"\n  |            ^^^\n"
       "invalid type: string \"1\", expected f64\n"},
      {"theme as array", "theme = [1]\n[broker]\nbase_url = \"u\"\n",
       "TOML parse error at line 1, column 9\n  |\n1 | theme = [1]\n  |         ^^^\n"
       "invalid type: sequence, expected a string\n"},
      {"broker as integer", "broker = 5\n",
       "TOML parse error at line 1, column 10\n  |\n1 | broker = 5\n  |          ^\n"
       "invalid type: integer `5`, expected struct BrokerConfig\n"},
      {"account as string", "account = \"x\"\n[broker]\nbase_url = \"u\"\n",
       "TOML parse error at line 1, column 11\n  |\n1 | account = \"x\"\n  |           ^^^\n"
       "invalid type: string \"x\", expected struct AccountConfig\n"},
      {"tui as date", "tui = 1979-05-27\n[broker]\nbase_url = \"u\"\n",
       "TOML parse error at line 1, column 7\n  |\n1 | tui = 1979-05-27\n  |       ^^^^^^^^^^\n"
       "invalid type: map, expected struct TuiConfig\n"},
      {"hotkeys as table", "[broker]\nbase_url = \"u\"\n[hotkeys]\nkey = \"k\"\n",
       "TOML parse error at line 3, column 1\n  |\n3 | [hotkeys]\n  | ^^^^^^^^^\n"
       "invalid type: map, expected a sequence\n"},
      {"hotkeys entry not a record", "hotkeys = [1.5]\n[broker]\nbase_url = \"u\"\n",
       "TOML parse error at line 1, column 12\n  |\n1 | hotkeys = [1.5]\n  |            ^^^\n"
       "invalid type: floating point `1.5`, expected struct HotkeyBinding\n"},
      {"binding without action", "[broker]\nbase_url = \"u\"\n[[hotkeys]]\nkey = \"k\"\n",
       "TOML parse error at line 3, column 1\n  |\n3 | [[hotkeys]]\n  | ^^^^^^^^^^^\n"
       "missing field `action`\n"},
      {"binding without key, inline",
       "hotkeys = [{ action = \"a\" }]\nbroker = { base_url = \"u\" }\n",
       "TOML parse error at line 1, column 12\n  |\n1 | hotkeys = [{ action = \"a\" }]\n"
       "  |            ^^^^^^^^^^^^^^^^\nmissing field `key`\n"},
      {"record array too short", "broker = [\"dxtrade\"]\n",
       "TOML parse error at line 1, column 10\n  |\n1 | broker = [\"dxtrade\"]\n"
       "  |          ^^^^^^^^^^^\ninvalid length 1, expected struct BrokerConfig with 6 "
       "elements\n"},
      {"binding array too short", "hotkeys = [[\"k\"]]\nbroker = { base_url = \"u\" }\n",
       "TOML parse error at line 1, column 12\n  |\n1 | hotkeys = [[\"k\"]]\n  |            ^^^^^\n"
       "invalid length 1, expected struct HotkeyBinding with 4 elements\n"},
      {"record array too long", "account = [\"a\", true, 3]\nbroker = { base_url = \"u\" }\n",
       "TOML parse error at line 1, column 11\n  |\n1 | account = [\"a\", true, 3]\n"
       "  |           ^^^^^^^^^^^^^^\ninvalid length 3, expected struct AccountConfig with 2 "
       "elements\n"},
      {"the first fault in the file is reported",
       "[tui]\nrefresh_ms = -1\n[broker]\nclient_id = 1.5\n",
       "TOML parse error at line 2, column 14\n  |\n2 | refresh_ms = -1\n  |              ^^\n"
       "invalid value: integer `-1`, expected u64\n"},
      {"a fault in a value wins over a missing key", "[broker]\nclient_id = 1.5\n",
       "TOML parse error at line 2, column 13\n  |\n2 | client_id = 1.5\n  |             ^^^\n"
       "invalid type: floating point `1.5`, expected i32\n"},
      {"multi-line value: carets to the end of its first line", "broker = [\n  \"dxtrade\",\n]\n",
       "TOML parse error at line 1, column 10\n  |\n1 | broker = [\n  |          ^\n"
       "invalid length 1, expected struct BrokerConfig with 6 elements\n"},
      {"non-ASCII text: columns count characters",
       "[broker]\nbase_url = \"u\"\n[account]\nid = \"é\"\nallow_live = \"é\"\n",
       "TOML parse error at line 5, column 14\n  |\n5 | allow_live = \"é\"\n  |              ^^^\n"
       "invalid type: string \"é\", expected a boolean\n"},
      {"a string value is quoted with escapes",
       "[broker]\nbase_url = \"u\"\n[account]\n"
       "allow_live = \"a\\\"b\\n\"\n",
       "TOML parse error at line 4, column 14\n  |\n4 | allow_live = \"a\\\"b\\n\"\n"
       "  |              ^^^^^^^^\ninvalid type: string \"a\\\"b\\n\", expected a boolean\n"},
      {"ten lines: the gutter widens", "\n\n\n\n\n\n\n\n\nbroker = 1\n",
       "TOML parse error at line 10, column 10\n   |\n10 | broker = 1\n   |          ^\n"
       "invalid type: integer `1`, expected struct BrokerConfig\n"},
  };
  // SCOPED_TRACE tags any failure with the case name, since all cases share one loop.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parse_error_text(c.toml), c.error);
  }
}

// The reader's own syntax messages are not pinned word for word here, only their shape: the
// position prefix, the empty gutter line, a caret and a closing newline.
TEST(ParseConfigTest, SyntaxErrorsShowTheReadersMessageAtItsPosition) {
  struct Case {
    const char* name;
    const char* toml;
    const char* head;  // the position line and the drawing
  };
  const Case cases[] = {
      {"key given twice", "[broker]\nbase_url = \"a\"\nbase_url = \"b\"\n",
       "TOML parse error at line 3, column "},
      {"unterminated string", "[broker]\nbase_url = \"a\n", "TOML parse error at line 2, column "},
      {"integer beyond 64 bits", "[broker]\nbase_url = \"a\"\nclient_id = 99999999999999999999\n",
       "TOML parse error at line 3, column "},
      {"table defined twice", "[broker]\nbase_url = \"a\"\n[broker]\n",
       "TOML parse error at line 3, column "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string text = parse_error_text(c.toml);
    // rfind with start 0 can only match at position 0, so this is a prefix test.
    EXPECT_EQ(text.rfind(c.head, 0), 0u) << text;
    EXPECT_NE(text.find("\n  |\n"), std::string::npos) << text;
    EXPECT_NE(text.find('^'), std::string::npos) << text;
    EXPECT_EQ(text.back(), '\n');
  }
  // One syntax error is pinned exactly. Column 9 is the stray `y` after the completed value.
  EXPECT_EQ(parse_error_text("a = \"x\" y\n"),
            "TOML parse error at line 1, column 9\n  |\n1 | a = \"x\" y\n  |         ^\n"
            "Error while parsing key-value pair: expected a comment or whitespace, saw 'y'\n");
}

// The login values below use letters that no other part of these files or of the drawings
// holds, so that finding none of them proves no character of the login was shown.
constexpr char kLoginLetters[] = "QZXJWVKY";

// Each username or password value is replaced by *** in the drawn line and in the reason. This
// holds for table, inline, array and multi-line forms, quoted and escaped keys, and lines that
// also hold junk or a header. Columns still count positions in the unmasked text. In the inline
// case the fault is at column 61, but its caret is drawn six characters further left, because each
// 6-character quoted login shrinks to 3. A wrong-typed value in a login slot is masked and its
// reason leaves out the value.
TEST(ParseConfigTest, LoginValuesNeverAppearInErrors) {
  struct Case {
    const char* name;
    const char* toml;
    const char* error;
  };
  const Case cases[] = {
      {"key and value, wrong type", "[broker]\nbase_url = \"u\"\npassword = [\"WVKY\"]\n",
       "TOML parse error at line 3, column 12\n  |\n3 | password = ***\n  |            ^^^\n"
       "invalid type: sequence, expected a string\n"},
      {"inline table, fault in another key",
       "broker = { username = \"QZXJ\", password = \"WVKY\", base_url = 1 }\n",
       "TOML parse error at line 1, column 61\n  |\n"
       "1 | broker = { username = ***, password = ***, base_url = 1 }\n"
       "  |                                                       ^\n"
       "invalid type: integer `1`, expected a string\n"},
      {"array form of broker",
       "broker = [\"dxtrade\", \"x\", \"gw\", \"notint\", \"QZXJ\", \"WVKY\"]\n",
       "TOML parse error at line 1, column 33\n  |\n"
       "1 | broker = [\"dxtrade\", \"x\", \"gw\", \"notint\", ***, ***]\n"
       "  |                                 ^^^^^^^^\n"
       "invalid type: string \"notint\", expected i32\n"},
      {"array form over lines", "broker = [\n  \"dxtrade\", \"u\", \"gw\", 1,\n  \"QZXJ\", 5,\n]\n",
       "TOML parse error at line 3, column 11\n  |\n3 |   ***, ***,\n  |        ^^^\n"
       "invalid type: integer, expected a string\n"},
      {"escaped key, junk after the value", "[broker]\n\"\\u0070assword\" = \"WVKY\" junk\n",
       "TOML parse error at line 2, column 26\n  |\n2 | \"\\u0070assword\" = *** junk\n"
       "  |                       ^\n"
       "Error while parsing key-value pair: expected a comment or whitespace, saw '***'\n"},
      {"literal key, dotted", "broker.'username' = 'QZXJ' x\n",
       "TOML parse error at line 1, column 28\n  |\n1 | broker.'username' = *** x\n"
       "  |                         ^\n"
       "Error while parsing key-value pair: expected a comment or whitespace, saw '***'\n"},
      {"multi-line string, bad escape on a later line",
       "[broker]\npassword = \"\"\"WV\nKY \\q\nYK\"\"\"\n",
       "TOML parse error at line 3, column 5\n  |\n3 | ***\n  | ^^^\n"
       "Error while parsing string: unknown escape sequence '***'\n"},
      {"multi-line literal string, junk after its end", "[broker]\nusername = '''QZ\nXJ''' junk\n",
       "TOML parse error at line 3, column 7\n  |\n3 | *** junk\n  |     ^\n"
       "Error while parsing key-value pair: expected a comment or whitespace, saw '***'\n"},
      {"fault inside the value", "[broker]\npassword = \"WV\\qKY\"\n",
       "TOML parse error at line 2, column 16\n  |\n2 | password = ***\n  |            ^^^\n"
       "Error while parsing string: unknown escape sequence '***'\n"},
      {"unterminated string", "[broker]\npassword = \"WVKY\nbase_url = \"u\"\n",
       "TOML parse error at line 2, column 17\n  |\n2 | password = ***\n  |               ^\n"
       "Error while parsing string: unescaped control characters other than TAB (U+0009) are "
       "explicitly prohibited\n"},
      {"login after a header on its line", "[broker] password = \"WVKY\"\n",
       "TOML parse error at line 1, column 10\n  |\n1 | [broker] password = ***\n"
       "  |          ^\n"
       "Error while parsing table header: expected a comment or whitespace, saw '***'\n"},
      {"login after junk on its line", "[broker]\njunk username = \"QZXJ\"\n",
       "TOML parse error at line 2, column 6\n  |\n2 | junk username = ***\n  |      ^\n"
       "Error while parsing key-value pair: expected '=', saw '***'\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string text = parse_error_text(c.toml);
    // Searching for any letter of the set proves no fragment of either login survived, not just
    // the whole value.
    EXPECT_EQ(text.find_first_of(kLoginLetters), std::string::npos) << text;
    EXPECT_EQ(text, c.error);
  }
}

// A line that is too long is drawn as a 200-character window with `...` marking each cut side,
// placed so the caret falls 60 characters in. Here the head is 23 + 240 + 15 = 278 characters, so
// the error is at column 279.
TEST(ParseConfigTest, LongLinesAreDrawnAsAWindowAroundTheCarets) {
  const std::string head = "broker = { base_url = \"" + std::string(240, 'u') + "\", client_id = ";
  const std::string tail = ", username = \"QZXJ\", tail = \"" + std::string(150, 't') + "\" }";
  const std::size_t caret = head.size();  // from 0, in characters (all ASCII)
  const std::string masked =
      head + "\"x\", username = ***, tail = \"" + std::string(150, 't') + "\" }";
  // The window starts 60 characters before the fault; the leading `...` adds 3, so the carets sit
  // after 63 spaces. The three carets span `"x"`.
  const std::string shown = "..." + masked.substr(caret - 60, 200) + "...";
  EXPECT_EQ(parse_error_text(head + "\"x\"" + tail + "\n"),
            fmt::format("TOML parse error at line 1, column {}\n  |\n1 | {}\n  | {}^^^\n"
                        "invalid type: string \"x\", expected i32\n",
                        caret + 1, shown, std::string(63, ' ')));

  // An error near the start keeps the start and cuts the end.
  const std::string late = "theme = 5 # " + std::string(300, 'c');
  // At column 9 a 60-character lead is not available, so the window starts at the line's start and
  // only the end is cut.
  EXPECT_EQ(parse_error_text(late + "\n"),
            "TOML parse error at line 1, column 9\n  |\n1 | " + late.substr(0, 200) +
                "...\n  |         ^\ninvalid type: integer `5`, expected a string\n");
}

// A reason quotes at most 200 characters of the file's text, whether it is a value, a key the
// reader names, or a value on a line that holds a login.
TEST(ParseConfigTest, ReasonsQuoteAtMost200Characters) {
  const std::string v(300, 'v');
  const std::string k(300, 'k');
  // Two bytes but one character, so the cut at 200 counts characters and never splits the UTF-8
  // sequence.
  const std::string e = "\xC3\xA9";  // one character, two bytes
  std::string long_e;
  for (int i = 0; i < 250; ++i)
    long_e += e;
  std::string cut_e;
  for (int i = 0; i < 200; ++i)
    cut_e += e;
  struct Case {
    const char* name;
    std::string toml;
    std::string reason;  // the error text's last line
  };
  // The key case cuts the whole reason line, not just the quote. The 70-character reader prefix
  // plus 130 key characters make 200, then `...` follows with no closing quote. On a line holding
  // a login the key itself is masked.
  const Case cases[] = {
      {"unknown variant", "[broker]\nbroker_type = \"" + v + "\"\n",
       "unknown variant `" + v.substr(0, 200) + "...`, expected `dxtrade` or `ibkr`"},
      {"counted in characters", "[broker]\nbroker_type = \"" + long_e + "\"\n",
       "unknown variant `" + cut_e + "...`, expected `dxtrade` or `ibkr`"},
      {"wrong type", "[account]\nallow_live = \"" + v + "\"\n",
       "invalid type: string \"" + v.substr(0, 200) + "...\", expected a boolean"},
      {"200 characters stay whole", "[account]\nallow_live = \"" + v.substr(0, 200) + "\"\n",
       "invalid type: string \"" + v.substr(0, 200) + "\", expected a boolean"},
      {"a key the reader names", k + " = 1\n" + k + " = 2\n",
       std::string("Error while parsing key-value pair: cannot redefine existing integer '") +
           k.substr(0, 130) + "..."},
      {"a key on a line with the login",
       "broker = { password = \"pw\", " + k + " = 1, " + k + " = 2 }\n",
       "Error while parsing key-value pair: cannot redefine existing integer '***'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string text = parse_error_text(c.toml);
    ASSERT_GE(text.size(), 2u);
    // Searching back from the byte before the final newline finds the newline that starts the last
    // line. The size guard above keeps that start index in range.
    const std::size_t last = text.rfind('\n', text.size() - 2);
    EXPECT_EQ(text.substr(last + 1), c.reason + "\n");
  }
}

TEST(ParseConfigTest, RefusesNestingDeeperThan128Levels) {
  const auto repeat = [](std::string_view piece, std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i)
      out += piece;
    return out;
  };
  const std::string base = "[broker]\nbase_url = \"u\"\n";
  struct Case {
    const char* name;
    std::string toml;
    std::size_t line;    // where the first part or bracket beyond 128 levels stands;
    std::size_t column;  // 0: the file loads
  };
  // Every failing column points at the 129th level. In `a.a.a…` the n-th part sits at column 2n -
  // 1, so 257 is part 129, and the header's `[` shifts that to 258. After `x = ` the key is level
  // 1, so bracket 128, at column 132, is level 129. Each `{ a = ` adds a table and a key, so the
  // 64th `a`, at column 385, is level 129. The header `[a.b]` counts 2, so `c` part 127 (column
  // 253) is level 129.
  const Case cases[] = {
      {"dotted key, 128 parts", "a" + repeat(".a", 127) + " = 1\n" + base, 1, 0},
      {"dotted key, 50000 parts", "a" + repeat(".a", 49999) + " = 1\n" + base, 1, 257},
      {"table header, 50000 parts", "[a" + repeat(".a", 49999) + "]\n" + base, 1, 258},
      {"arrays, 127 inside a key", "x = " + repeat("[", 127) + repeat("]", 127) + "\n" + base, 1,
       0},
      {"arrays, 50000", "x = " + repeat("[", 50000) + "\n", 1, 132},
      {"inline tables, 50000", "x = " + repeat("{ a = ", 50000) + "\n", 1, 385},
      {"header and key together", base + "[a.b]\nc" + repeat(".c", 126) + " = 1\n", 4, 253},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto parsed = parse_config(c.toml);
    // A zero column marks a case that sits exactly at the limit and must load.
    if (c.column == 0) {
      EXPECT_TRUE(parsed.ok()) << parsed.error().message();
      continue;
    }
    ASSERT_FALSE(parsed.ok());
    const std::string text = parsed.error().get_if<CoreError::Config>()->text;
    EXPECT_EQ(
        text.rfind(fmt::format("TOML parse error at line {}, column {}\n", c.line, c.column), 0),
        0u)
        << text.substr(0, 300);
    EXPECT_NE(text.find("\nnesting deeper than 128 levels\n"), std::string::npos)
        << text.substr(0, 300);
    // Even with 50000-part lines the error stays short, since the drawing is windowed.
    EXPECT_LT(text.size(), 600u);
  }
}

// One long line of junk: the scan that finds the login must not search the line again at
// every character (that would take hours for 1 MiB).
TEST(ParseConfigTest, LongJunkLinesAreScannedOnce) {
  // Each piece repeated to 1 MiB leaves a single unterminated or malformed line. The only check is
  // that an error with a position comes back; the time taken is what the case guards.
  for (const char* junk : {"=", "'", "]", "\"x"}) {
    SCOPED_TRACE(junk);
    std::string text;
    while (text.size() < (1u << 20))
      text += junk;
    const std::string error = parse_error_text(text);
    EXPECT_EQ(error.rfind("TOML parse error at line 1, column ", 0), 0u) << error.substr(0, 300);
  }
}

// Fixed layout: an empty binding list is written as `hotkeys = []` and a set theme as a top-level
// key. These come before the tables, because keys written after a table header would belong to
// that table. The login fields are never written. Empty texts and unset optional values are left
// out. Strings are escaped, as the id and tab show.
TEST(WriteConfigTest, WritesTheRewriteLayout) {
  Config config = minimal("https://x.example/");
  config.theme = "dark";
  config.hotkeys.clear();
  config.broker.broker_type = BrokerType::Ibkr;
  config.broker.gateway_address = "127.0.0.1:4002";
  config.broker.client_id = -5;
  config.broker.username = "never";
  config.broker.password = "written";
  config.account = {"A\"1\\", true};
  config.tui = {0, "log\tfile"};
  EXPECT_EQ(write_config(config).value(),
            "hotkeys = []\n"
            "theme = \"dark\"\n"
            "\n[broker]\nbroker_type = \"ibkr\"\nbase_url = \"https://x.example/\"\n"
            "gateway_address = \"127.0.0.1:4002\"\nclient_id = -5\n"
            "\n[account]\nid = \"A\\\"1\\\\\"\nallow_live = true\n"
            "\n[tui]\nrefresh_ms = 0\ndebug_log = \"log\\tfile\"\n");

  Config defaults = minimal("u");
  defaults.hotkeys = {{"k", "a", 3.0, 0.1}, {"x", "y", 1e20, 1e-7}, {"z", "w", {}, -0.0}};
  // Bindings come last, as `[[hotkeys]]` tables. Floats always carry a decimal point or exponent,
  // so 3.0 is not read back as an integer. 1e20 and 1e-7 are spelled out in full, while the float
  // test shows 1e21 and 5e-8 switch to exponent form. The sign of -0.0 is kept.
  EXPECT_EQ(write_config(defaults).value(),
            "[broker]\nbroker_type = \"dxtrade\"\nbase_url = \"u\"\n"
            "\n[account]\nallow_live = false\n"
            "\n[tui]\nrefresh_ms = 100\n"
            "\n[[hotkeys]]\nkey = \"k\"\naction = \"a\"\nquantity = 3.0\nprice_offset = 0.1\n"
            "\n[[hotkeys]]\nkey = \"x\"\naction = \"y\"\nquantity = 100000000000000000000.0\n"
            "price_offset = 0.0000001\n"
            "\n[[hotkeys]]\nkey = \"z\"\naction = \"w\"\nprice_offset = -0.0\n");
}

// A round trip through text that needs escaping: control characters, a newline, quotes,
// backslashes and non-ASCII letters. It also covers edge numbers, including a float that needs 17
// significant digits.
TEST(WriteConfigTest, WrittenTextReadsBackToTheSameRecord) {
  Config config = minimal("https://ü.example/?a=\"b\"&c=\\d");
  config.theme = "\x01\x7f";
  config.account.id = "line\nbreak";
  config.broker.client_id = 2147483647;
  config.tui.refresh_ms = 9223372036854775807u;
  config.hotkeys.push_back({"", "", 0.30000000000000004, 123456789.125});
  auto text = write_config(config);
  ASSERT_TRUE(text.ok());
  auto back = parse_config(text.value());
  ASSERT_TRUE(back.ok()) << back.error().message() << "\n" << text.value();
  EXPECT_EQ(back.value(), config);

  // 2^63 exceeds the signed 64-bit range a TOML integer holds. Writing fails rather than producing
  // text that would read back as something else.
  config.tui.refresh_ms = 9223372036854775808u;  // beyond what TOML integers hold
  EXPECT_FALSE(write_config(config).ok());
}

TEST(WriteConfigTest, FloatsOfAnyMagnitudeReadBack) {
  struct Case {
    double value;
    const char* text;  // as written
  };
  const Case cases[] = {
      {1e-130, "1e-130"},
      {1e300, "1e300"},
      {-1.5e300, "-1.5e300"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e308"},
      {1e21, "1e21"},
      {1e20, "100000000000000000000.0"},
      {1e-7, "0.0000001"},
      {5e-8, "5e-8"},
      {-1.25e-8, "-1.25e-8"},
      {0.1, "0.1"},
      {-0.0, "-0.0"},
      {std::numeric_limits<double>::infinity(), "inf"},
      {-std::numeric_limits<double>::quiet_NaN(), "-nan"},
  };
  // Each value goes into both float fields. Only the quantity spelling is searched for, and
  // check_reads_back confirms the whole record survives, including inf and a negative NaN.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Config config = minimal("u");
    config.hotkeys = {{"k", "a", c.value, c.value}};
    auto text = write_config(config);
    ASSERT_TRUE(text.ok());
    EXPECT_NE(text.value().find(std::string("quantity = ") + c.text + "\n"), std::string::npos)
        << text.value();
    EXPECT_TRUE(check_reads_back(config, text.value()).ok()) << text.value();
  }
}

TEST(WriteConfigTest, ReadBackCheckRefusesOtherOrUnreadableText) {
  Config config = minimal("u");
  config.broker.username = "alice";  // the login is never expected back
  // A NaN quantity only passes the check if the comparison treats NaN as matching itself. The
  // third bad case shows the quantity is still compared.
  config.hotkeys = {{"k", "a", std::nan(""), 1.0}};
  const std::string good = write_config(config).value();
  EXPECT_TRUE(check_reads_back(config, good).ok());

  // Truncated text and text lacking a broker table fail to parse: the second case moves the
  // binding keys to the top level and drops everything before them. Texts that parse but differ
  // are reported separately: a changed quantity, an added theme, or an emptied binding list.
  const std::pair<std::string, const char*> bad[] = {
      {good.substr(0, good.size() - 4), "config error: the new text does not read back"},
      {"quantity = 1.0" + good.substr(good.find("quantity = nan") + 14),
       "config error: the new text does not read back"},
      {good.substr(0, good.find("nan")) + "1.0" + good.substr(good.find("nan") + 3),
       "config error: the new text reads back as other settings"},
      {"theme = \"x\"\n" + good, "config error: the new text reads back as other settings"},
      {"hotkeys = []\n" + good.substr(0, good.find("\n[[hotkeys]]")),
       "config error: the new text reads back as other settings"},
  };
  for (const auto& [text, error] : bad) {
    SCOPED_TRACE(text);
    Status checked = check_reads_back(config, text);
    ASSERT_FALSE(checked.ok());
    EXPECT_EQ(checked.error().message(), error);
  }
}

// The folder and file are appended with the given separator. A trailing separator is not doubled,
// and with `\\` a trailing `/` also counts. An empty value gives a relative path. A null value, or
// one that is not valid UTF-8, yields the APPDATA error.
TEST(DefaultConfigPathTest, JoinsAppdataWithTheFolderAndFile) {
  struct Case {
    const char* name;
    const char* appdata;
    char separator;
    const char* expected;  // null: the APPDATA error
  };
  const Case cases[] = {
      {"linux", "/home/u/.config", '/', "/home/u/.config/tidedesk/config.toml"},
      {"linux, trailing separator", "/home/u/", '/', "/home/u/tidedesk/config.toml"},
      {"windows", "C:\\Users\\u\\AppData\\Roaming", '\\',
       "C:\\Users\\u\\AppData\\Roaming\\tidedesk\\config.toml"},
      {"windows, trailing backslash", "C:\\Roaming\\", '\\', "C:\\Roaming\\tidedesk\\config.toml"},
      {"windows, trailing slash", "C:/Roaming/", '\\', "C:/Roaming/tidedesk\\config.toml"},
      {"empty value: relative", "", '/', "tidedesk/config.toml"},
      {"unset", nullptr, '/', nullptr},
      {"not UTF-8", "/home/\xff", '/', nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto path = config_path_from_appdata(c.appdata, c.separator);
    if (c.expected) {
      ASSERT_TRUE(path.ok());
      EXPECT_EQ(path.value(), c.expected);
    } else {
      ASSERT_FALSE(path.ok());
      EXPECT_EQ(path.error().message(), "config error: Cannot determine APPDATA directory");
    }
  }
}

TEST(ConfigExampleTest, ExampleFileLoadsAndNamesEveryKey) {
  // TIDEDESK_SOURCE_DIR is a build-time macro. If the file cannot be opened, the text is empty and
  // the parse below fails with the missing-broker error.
  std::ifstream in(std::string(TIDEDESK_SOURCE_DIR) + "/config.example.toml");
  std::stringstream buffer;
  buffer << in.rdbuf();
  const std::string text = buffer.str();
  auto parsed = parse_config(text);
  ASSERT_TRUE(parsed.ok()) << parsed.error().message();
  Config expected;
  expected.broker.base_url = "https://trade.example-broker.com";
  // The example loads as pure defaults apart from base_url, so every other key in it must be
  // commented out or set to its default.
  EXPECT_EQ(parsed.value(), expected);

  for (const char* key :
       {"broker_type", "base_url", "gateway_address", "client_id", "username", "password",
        "[account]", "id", "allow_live", "[tui]", "refresh_ms", "debug_log", "theme",
        "hotkeys = []", "[[hotkeys]]", "key", "action", "quantity", "price_offset"}) {
    SCOPED_TRACE(key);
    // A plain substring search, so a key also counts if it appears only inside a comment.
    EXPECT_NE(text.find(std::string(key)), std::string::npos);
  }

  // The commented Interactive Brokers variant at the end is a valid file of its own.
  const std::string marker = "# [broker]\n";
  // rfind takes the last commented broker header, which must begin the variant block.
  const auto start = text.rfind(marker);
  ASSERT_NE(start, std::string::npos);
  std::string ibkr;
  std::stringstream lines(text.substr(start));
  for (std::string line; std::getline(lines, line);) {
    // A line starting with `# ` loses those two characters, and a lone `#` becomes empty. Any
    // other line is kept as is, so commented prose without the space stays a comment.
    ibkr += (line.rfind("# ", 0) == 0 ? line.substr(2) : line == "#" ? "" : line) + "\n";
  }
  auto variant = parse_config(ibkr);
  ASSERT_TRUE(variant.ok()) << variant.error().message() << ibkr;
  EXPECT_EQ(variant.value().broker.broker_type, BrokerType::Ibkr);
  EXPECT_EQ(variant.value().broker.gateway_address, "127.0.0.1:4002");
  EXPECT_EQ(variant.value().broker.client_id, 2001);
  EXPECT_EQ(variant.value().account.id, "DU1234567");
}

}  // namespace
}  // namespace tidedesk
