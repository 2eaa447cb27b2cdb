/*
 * Runs the built command-line program as a child process in a fresh temporary directory and checks
 * its exit code, standard output and standard error when the settings cannot be loaded, when the
 * configured address cannot be reached, and when a login held in the settings file is moved to the
 * Secret Service. Each test writes its settings file into `dir_`, and `run` starts the program
 * with that directory as its working directory, so relative `-c` paths resolve there.
 */
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "testing/process.h"
#include "testing/secret_service_lock.h"
#include "testing/testing_support.h"

namespace tidedesk {
namespace {

namespace fs = std::filesystem;
using testing::ProcessOptions;
using testing::run_process;

class MainRoutineSettingsTest : public ::testing::Test {
 protected:
  // Each test gets its own directory, and TearDown deletes it along with every settings file the
  // test wrote.
  void SetUp() override { dir_ = testing::make_temp_dir("main-settings-"); }
  void TearDown() override { fs::remove_all(dir_); }

  // `env` changes only the named variables for the child; the no-APPDATA case passes nullopt to
  // have APPDATA absent.
  testing::ProcessResult run(std::vector<std::string> args,
                             std::map<std::string, std::optional<std::string>> env = {}) {
    args.insert(args.begin(), TIDEDESK_CLI_PATH);
    ProcessOptions options;
    // Relative settings paths such as "missing.toml" are looked up in the test's directory.
    options.working_dir = dir_.string();
    options.env = std::move(env);
    return run_process(args, options);
  }

  fs::path dir_;
};

TEST_F(MainRoutineSettingsTest, MissingFileEndsBeforeConnecting) {
  auto r = run({"-c", "missing.toml", "status"});
  EXPECT_EQ(r.exit_code, 1);
  // A missing file ends the run with everything on standard error and no connection attempt.
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err,
            "Error loading config: config error: Config file not found: missing.toml. Copy "
            "config.example.toml to missing.toml\n");
}

TEST_F(MainRoutineSettingsTest, SettingsFailuresEndWithExitCodeOne) {
  // Uppercase "IBKR" is not an accepted broker type; the value starts at column 15 (11 letters, a
  // space, '=', a space), which is where the parse error and its six carets point.
  std::ofstream(dir_ / "bad.toml") << "[broker]\nbroker_type = \"IBKR\"\nbase_url = \"u\"\n";
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::map<std::string, std::optional<std::string>> env;
    std::string err;
  };
  const Case cases[] = {
      {"no APPDATA",
       {"accounts"},
       {{"APPDATA", std::nullopt}},
       "Error loading config: config error: Cannot determine APPDATA directory\n"},
      {"default path under APPDATA",
       {"orders"},
       {{"APPDATA", dir_.string()}},
       "Error loading config: config error: Config file not found: " + dir_.string() +
           "/tidedesk/config.toml. Copy config.example.toml to " + dir_.string() +
           "/tidedesk/config.toml\n"},
      {"unreadable settings",
       {"--config", "bad.toml", "positions"},
       {},
       "Error loading config: config error: Failed to parse bad.toml: TOML parse error at line 2, "
       "column 15\n  |\n2 | broker_type = \"IBKR\"\n  |               ^^^^^^\nunknown variant "
       "`IBKR`, expected `dxtrade` or `ibkr`\n\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = run(c.args, c.env);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
  }
}

TEST_F(MainRoutineSettingsTest, ShowsTheConfiguredAddressBeforeConnecting) {
  // Nothing answers on this port, so each run prints the connecting line and then fails to
  // connect.
  const std::string address = "127.0.0.1:" + std::to_string(testing::closed_loopback_port());
  for (const char* type : {"dxtrade", "ibkr"}) {
    SCOPED_TRACE(type);
    // The file is rewritten for each broker type, so both types read the same address.
    std::ofstream(dir_ / "config.toml")
        << "[broker]\nbroker_type = \"" << type << "\"\nbase_url = \"http://" << address
        << "/\"\ngateway_address = \"" << address << "\"\n";
    auto r = run({"-c", "config.toml", "status"});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "");
    // rfind at position 0 only tests that standard error starts with the connecting line.
    EXPECT_EQ(r.err.rfind("Connecting to http://" + address + "/...\n", 0), 0u) << r.err;
    EXPECT_NE(r.err.find("Connection failed: "), std::string::npos) << r.err;
  }
}

// The whole program against the test Secret Service: the login moves out of the file, and no
// part of it is printed.
TEST_F(MainRoutineSettingsTest, MovesTheLoginWithoutPrintingIt) {
  if (!testing::in_test_secret_service())
    GTEST_SKIP() << "run through scripts/with-secret-service";
  // Held for the whole test, because the entries are read back with secret-tool after the program
  // has run.
  testing::SecretServiceEntriesLock lock;
  std::ofstream(dir_ / "config.toml")
      << "[broker]\nbase_url = \"http://127.0.0.1:" << testing::closed_loopback_port()
      << "\"\nusername = \"zed-login-name\"\npassword = \"zed-password-42\"\n";
  // The connection fails with exit code 1, but the login has already been moved out of the file by
  // then.
  auto r = run({"-c", "config.toml", "accounts"});
  EXPECT_EQ(r.exit_code, 1);
  for (const char* secret : {"zed-login-name", "zed-password-42"}) {
    EXPECT_EQ(r.out.find(secret), std::string::npos) << r.out;
    EXPECT_EQ(r.err.find(secret), std::string::npos) << r.err;
  }
  std::stringstream file;
  file << std::ifstream(dir_ / "config.toml").rdbuf();
  EXPECT_EQ(file.str().find("zed-"), std::string::npos) << file.str();
  // The file keeps its section header, so only the login lines were taken out.
  EXPECT_EQ(file.str().rfind("[broker]\n", 0), 0u) << file.str();
  for (const auto& [user, secret] :
       {std::pair{"username", "zed-login-name"}, std::pair{"password", "zed-password-42"}}) {
    // secret-tool prints the stored value with no trailing newline, so the comparison is exact.
    auto lookup =
        run_process({"/usr/bin/secret-tool", "lookup", "service", "tidedesk", "username", user});
    EXPECT_EQ(lookup.out, secret);
  }
}

}  // namespace
}  // namespace tidedesk
