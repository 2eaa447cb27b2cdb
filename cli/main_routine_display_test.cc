#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "cli/main_routine.h"
#include "testing/process.h"
#include "testing/testing_support.h"

namespace tidedesk {
namespace {

namespace fs = std::filesystem;

const std::string r = "\xEF\xBF\xBD";  // U+FFFD

// A hostile text in the forms the settings file can carry it, and how each must be shown.
struct Hostile {
  const char* name;
  std::string raw;      // the bytes themselves, where the file may hold them (a comment)
  std::string escaped;  // the same text as a TOML basic string's escapes
  std::string shown;    // the text as it must appear in a message
  std::string quoted;   // the text as a reason quotes a string value, as it must appear
  std::string in_line;  // the text as it must appear within one line ("Connecting to")
};

const std::vector<Hostile>& hostile_texts() {
  static const std::vector<Hostile> texts = {
      {"OSC 52 clipboard write", "\x1b]52;c;aGk=\x07", "\\u001b]52;c;aGk=\\u0007",
       r + "]52;c;aGk=" + r, "\\u{1b}]52;c;aGk=\\u{7}", r + "]52;c;aGk=" + r},
      {"NUL", std::string("a\0b", 3), "a\\u0000b", "a" + r + "b", "a\\0b", "a" + r + "b"},
      {"C1 CSI",
       "\xC2\x9B"
       "31m",
       "\\u009b31m", r + "31m", r + "31m", r + "31m"},
      {"DEL", "a\x7f", "a\\u007f", "a" + r, "a\\u{7f}", "a" + r},
      {"carriage return", "a\rb", "a\\rb", "a" + r + "b", "a\\rb", "a" + r + "b"},
      {"tab", "a\tb", "a\\tb", "a\tb", "a\\tb", "a" + r + "b"},
  };
  return texts;
}

std::size_t characters(std::string_view utf8) {
  std::size_t n = 0;
  for (char c : utf8)
    n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return n;
}

class SettingsDisplayTest : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = testing::make_temp_dir("settings-display-"); }
  void TearDown() override { fs::remove_all(dir_); }

  std::string write_settings(const std::string& text) {
    const fs::path path = dir_ / "config.toml";
    std::ofstream(path, std::ios::binary) << text;
    return path.string();
  }

  // What the whole program writes to standard error for these settings, run in this process.
  std::string run_with(const std::string& text, int& exit_code) {
    const std::string path = write_settings(text);
    ::testing::internal::CaptureStderr();
    exit_code = cli::run_main({"tidedesk-cli", "--config", path, "status"});
    return ::testing::internal::GetCapturedStderr();
  }

  fs::path dir_;
};

// Each kind of settings failure, with each hostile text where that kind shows the file's text:
// nothing but line ends and tabs of it reaches the terminal as it was.
TEST_F(SettingsDisplayTest, FailuresShowNoTerminalControlsFromTheFile) {
  struct Kind {
    const char* name;
    std::string (*settings)(const Hostile&);
    std::string (*message)(const Hostile&);  // after "Failed to parse {path}: "
  };
  const Kind kinds[] = {
      {"drawn line of a syntax error",
       [](const Hostile& h) { return "[broker]\nbase_url = \"u\" junk # " + h.raw + "\n"; },
       [](const Hostile& h) {
         return "TOML parse error at line 2, column 16\n  |\n2 | base_url = \"u\" junk # " +
                h.shown +
                "\n  |                ^\nError while parsing key-value pair: expected a "
                "comment or whitespace, saw 'j'\n";
       }},
      {"unknown variant",
       [](const Hostile& h) {
         return "[broker]\nbase_url = \"u\"\nbroker_type = \"" + h.escaped + "\"\n";
       },
       [](const Hostile& h) {
         const std::string value = "\"" + h.escaped + "\"";
         return "TOML parse error at line 3, column 15\n  |\n3 | broker_type = " + value +
                "\n  |               " + std::string(value.size(), '^') + "\nunknown variant `" +
                h.shown + "`, expected `dxtrade` or `ibkr`\n";
       }},
      {"wrong type",
       [](const Hostile& h) {
         return "[broker]\nbase_url = \"u\"\n[account]\nallow_live = \"" + h.escaped + "\"\n";
       },
       [](const Hostile& h) {
         const std::string value = "\"" + h.escaped + "\"";
         return "TOML parse error at line 4, column 14\n  |\n4 | allow_live = " + value +
                "\n  |              " + std::string(value.size(), '^') +
                "\ninvalid type: string \"" + h.quoted + "\", expected a boolean\n";
       }},
      {"too deep",
       [](const Hostile& h) { return "x = [\"" + h.raw + "\", " + std::string(127, '[') + "\n"; },
       [](const Hostile& h) {
         // The drawing hides everything from the place that is too deep on.
         const std::size_t column = 136 + characters(h.shown);
         return fmt::format(
             "TOML parse error at line 1, column {}\n  |\n1 | x = [\"{}\", {}***\n  | {}^^^\n"
             "nesting deeper than 128 levels\n",
             column, h.shown, std::string(126, '['), std::string(column - 1, ' '));
       }},
  };
  for (const Kind& kind : kinds) {
    for (const Hostile& h : hostile_texts()) {
      SCOPED_TRACE(fmt::format("{}, {}", kind.name, h.name));
      int exit_code = 0;
      const std::string err = run_with(kind.settings(h), exit_code);
      EXPECT_EQ(exit_code, 1);
      EXPECT_EQ(err, fmt::format("Error loading config: config error: Failed to parse {}: {}\n",
                                 (dir_ / "config.toml").string(), kind.message(h)));
    }
  }
}

TEST_F(SettingsDisplayTest, TheAddressIsShownInOneLineBeforeConnecting) {
  for (const Hostile& h : hostile_texts()) {
    SCOPED_TRACE(h.name);
    int exit_code = 0;
    // An address without a port fails before any connection is tried.
    const std::string err = run_with("[broker]\nbroker_type = \"ibkr\"\nbase_url = \"" + h.escaped +
                                         "\\n\"\ngateway_address = \"no-port\"\n",
                                     exit_code);
    EXPECT_EQ(exit_code, 1);
    EXPECT_EQ(err.substr(0, err.find('\n') + 1), "Connecting to " + h.in_line + r + "...\n");
  }
}

// Bytes that are not UTF-8 stop at the read, and a path from the command line is shown safely
// too.
TEST_F(SettingsDisplayTest, InvalidUtf8NeverReachesTheTerminal) {
  int exit_code = 0;
  const std::string path = write_settings("[broker]\nbase_url = \"\xFF\x1b]0;x\x07\"\n");
  EXPECT_EQ(run_with("[broker]\nbase_url = \"\xFF\x1b]0;x\x07\"\n", exit_code),
            fmt::format("Error loading config: config error: Failed to read {}: stream did not "
                        "contain valid UTF-8\n",
                        path));
  EXPECT_EQ(exit_code, 1);

  ::testing::internal::CaptureStderr();
  exit_code = cli::run_main({"tidedesk-cli", "--config", "no\xFF\x1b]0;x\x07.toml", "status"});
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "Error loading config: config error: Config file not found: no" + r + r + "]0;x" + r +
                ".toml. Copy config.example.toml to no" + r + r + "]0;x" + r + ".toml\n");
  EXPECT_EQ(exit_code, 1);
}

// The program itself, as a terminal would receive it: an OSC 52 sequence in the file, in a value
// and in a comment, never reaches standard error or standard output.
TEST_F(SettingsDisplayTest, ProgramWritesNoControlBytesFromTheSettings) {
  struct Case {
    const char* name;
    std::string settings;
    std::string err;  // the whole of standard error, or its first line when `first_line`
    bool first_line;
  };
  const std::string osc = "\\u001b]52;c;aGk=\\u0007";
  const Case cases[] = {
      {"value", "[broker]\nbase_url = \"u\"\nbroker_type = \"" + osc + "\"\n",
       "Error loading config: config error: Failed to parse config.toml: TOML parse error at "
       "line 3, column 15\n  |\n3 | broker_type = \"" +
           osc + "\"\n  |               " + std::string(osc.size() + 2, '^') +
           "\nunknown variant `" + r + "]52;c;aGk=" + r + "`, expected `dxtrade` or `ibkr`\n\n",
       false},
      {"comment", "[broker]\nbase_url = \"u\" # \x1b]52;c;aGk=\x07\n",
       "Error loading config: config error: Failed to parse config.toml: TOML parse error at "
       "line 2, column 18\n  |\n2 | base_url = \"u\" # " +
           r + "]52;c;aGk=" + r +
           "\n  |                  ^\nError while parsing comment: control characters other than "
           "TAB (U+0009) are explicitly prohibited in comments\n\n",
       false},
      {"base_url",
       "[broker]\nbroker_type = \"ibkr\"\nbase_url = \"" + osc +
           "\"\ngateway_address = \"no-port\"\n",
       "Connecting to " + r + "]52;c;aGk=" + r + "...\n", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::ofstream(dir_ / "config.toml", std::ios::binary) << c.settings;
    testing::ProcessOptions options;
    options.working_dir = dir_.string();
    const auto run =
        testing::run_process({TIDEDESK_CLI_PATH, "-c", "config.toml", "status"}, options);
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(c.first_line ? run.err.substr(0, run.err.find('\n') + 1) : run.err, c.err);
    for (char byte : run.err) {
      const auto b = static_cast<unsigned char>(byte);
      EXPECT_TRUE(b >= 0x20 || b == '\n' || b == '\t') << "control byte " << int(b);
      EXPECT_NE(b, 0x7F);
    }
  }
}

}  // namespace
}  // namespace tidedesk
