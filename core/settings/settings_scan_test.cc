/*
 * Checks scan_settings against whole settings texts by comparing a masked copy of each text, where
 * every byte inside a secret span is shown as '*', with an expected text. It also compares the
 * offset reported as the first place too deep. Each table of ScanCase rows runs through
 * ExpectScans with one max_depth. Login hiding runs with a limit of 64, which none of its texts
 * reach, and depth finding runs with a limit of 3.
 */
#include "core/settings/settings_scan.h"

#include <optional>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace tidedesk {
namespace {

using namespace std::string_literals;

// The text with every byte inside a secret span shown as '*', line ends kept so that the
// expected texts read line by line.
std::string Masked(std::string_view text, const SettingsScan& scan) {
  // Line ends are left unmasked, so a span that runs across lines keeps the expected text's line
  // breaks. In the inline-table case, "[\n  \"x\", # note\n" becomes "*\n*************\n".
  std::string out(text);
  for (const TextSpan& span : scan.secret_spans) {
    // Each span must be ordered and must lie inside the text. The loop still stops at out.size(),
    // so a span that fails these checks cannot write past the copy.
    EXPECT_LE(span.begin, span.end);
    EXPECT_LE(span.end, text.size());
    for (std::size_t i = span.begin; i < span.end && i < out.size(); ++i) {
      if (out[i] != '\n')
        out[i] = '*';
    }
  }
  return out;
}

struct ScanCase {
  const char* name;
  std::string text;
  std::string masked;
  // Left unset, the case expects the scan to report no place too deep.
  std::optional<std::size_t> too_deep_at = std::nullopt;
};

void ExpectScans(const ScanCase* begin, const ScanCase* end, std::size_t max_depth) {
  for (const ScanCase* c = begin; c != end; ++c) {
    SCOPED_TRACE(c->name);
    const SettingsScan scan = scan_settings(c->text, max_depth);
    // SCOPED_TRACE above names the failing case, since one test runs many texts.
    EXPECT_EQ(Masked(c->text, scan), c->masked);
    EXPECT_EQ(scan.too_deep_at, c->too_deep_at);
  }
}

// The masked texts show what is hidden: only the value, from its first byte to its end. Quotes,
// brackets and spaces before a comment are included or left out exactly as scalar_end and
// close_frame place them.
TEST(SettingsScanTest, HidesTheValuesOfLoginKeysWhereTheyEnd) {
  const ScanCase cases[] = {
      {"bare keys in a table", "[broker]\nusername = \"alice\"\npassword = \"s3cret\"\nport = 1\n",
       "[broker]\nusername = *******\npassword = ********\nport = 1\n"},
      {"keys of any table", "[a.b]\npassword = \"x\"\n[[c]]\nusername = \"y\"\n",
       "[a.b]\npassword = ***\n[[c]]\nusername = ***\n"},
      {"quoted, literal and escaped key names",
       "\"password\" = 1\n'username' = 2\n\"pass\\u0077ord\" = 3\n",
       "\"password\" = *\n'username' = *\n\"pass\\u0077ord\" = *\n"},
      {"dotted keys count by their last part",
       "broker.password = 4\na . \"username\" = 5\npassword.note = 6\nusername_hint = 7\n",
       "broker.password = *\na . \"username\" = *\npassword.note = 6\nusername_hint = 7\n"},
      {"literal string before a comment", "password = 'C:\\dir' # note\n",
       "password = ******** # note\n"},
      {"escaped quote and hash inside a basic string", "password = \"a\\\"b#c\" # note\n",
       "password = ******** # note\n"},
      {"unterminated string ends at its line end", "password = \"abc\nusername = 'x'\n",
       "password = ****\nusername = ***\n"},
      {"a backslash does not carry a string over its line end", "password = \"ab\\\nport = 1\n",
       "password = ****\nport = 1\n"},
      {"multi-line basic string with an escaped quote run",
       "password = \"\"\"one\n\\\"\"\"two\"\"\"\nport = 1\n",
       "password = ******\n**********\nport = 1\n"},
      {"multi-line literal string with quotes before its close",
       "username = '''it's'''''\nport = 1\n", "username = ************\nport = 1\n"},
      {"unterminated multi-line string runs to the end of the text",
       "password = \"\"\"open\nport = 1\n", "password = *******\n********\n"},
      {"login keys inside an inline table",
       "broker = { type = \"dxtrade\", username = \"u\", password = \"p\" }\n",
       "broker = { type = \"dxtrade\", username = ***, password = *** }\n"},
      {"an inline table or array counts whole, across lines and comments",
       "password = { a = 1, b = [2, 3] }\nusername = [\n  \"x\", # note\n  \"y\",\n]\nport = 1\n",
       "password = *********************\nusername = *\n*************\n******\n*\nport = 1\n"},
      {"broker array: the values from the fifth on",
       "broker = [\"dxtrade\", \"https://h\", \"wss://h\", \"acct\", \"user\", \"pass\", 7]\n",
       "broker = [\"dxtrade\", \"https://h\", \"wss://h\", \"acct\", ******, ******, *]\n"},
      {"numbers and dates", "password = 12345 # pin\nusername = 1979-05-27 07:32:00\n",
       "password = ***** # pin\nusername = *******************\n"},
      {"comments and look-alikes hide nothing",
       "# password = \"c\"\nname = \"password = x\" # username = y\npass = \"p\"\n",
       "# password = \"c\"\nname = \"password = x\" # username = y\npass = \"p\"\n"},
      {"a login after a fault on the same line", "bad line ! password = \"x\"\n",
       "bad line ! password = ***\n"},
      {"a malformed login array is hidden to its line end", "password = [1, 2 x\nport = 1\n",
       "password = *******\nport = 1\n"},
      {"CRLF line ends", "password = \"x\"\r\nport = 1\r\n", "password = ***\r\nport = 1\r\n"},
  };
  // With a limit of 64, too_deep_at stays empty for every case, matching the rows that leave it
  // unset.
  ExpectScans(std::begin(cases), std::end(cases), 64);
}

// With a limit of 3, "a.b.c.d = 1" finds d as the fourth part at offset 6, and "d = 1" to the line
// end becomes "*****". In "[a.b]", the header's two parts make e in "d.e" the fourth level, at
// offset 14. In "password = [[[", the brackets at 11 and 12 are levels 2 and 3, and the third, at
// 13, is reported. The open login arrays are still hidden from 11.
TEST(SettingsScanTest, FindsTheFirstPlaceTooDeepAndHidesTheRestOfItsLine) {
  const ScanCase cases[] = {
      {"as deep as allowed", "[a]\nb.c = 1\nd = [2]\n", "[a]\nb.c = 1\nd = [2]\n"},
      {"dotted key parts", "a.b.c.d = 1\n", "a.b.c.*****\n", 6},
      {"header parts", "[a.b.c.d]\nx = 1\n", "[a.b.c.**\nx = 1\n", 7},
      {"the header's parts count for the keys below", "[a.b]\nc = 1\nd.e = 2\n",
       "[a.b]\nc = 1\nd.*****\n", 14},
      {"arrays and inline tables", "x = [{y = 1}]\n", "x = [{*******\n", 6},
      {"a login too deep is hidden from its first bracket", "password = [[[\"x\"]]]\n",
       "password = *********\n", 13},
  };
  ExpectScans(std::begin(cases), std::end(cases), 3);
}

}  // namespace
}  // namespace tidedesk
