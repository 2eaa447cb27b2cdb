#include "cli/command_line.h"

#include <gtest/gtest.h>

#include "testing/process.h"

namespace tidedesk::cli {
namespace {

using tidedesk::testing::ProcessOptions;
using tidedesk::testing::ProcessResult;
using tidedesk::testing::run_process;

ProcessResult RunCli(std::vector<std::string> args) {
  args.insert(args.begin(), TIDEDESK_CLI_PATH);
  ProcessOptions options;
  options.env["APPDATA"] = "/nonexistent-tidedesk-appdata";
  return run_process(args, options);
}

TEST(CommandLineProcessTest, VersionAndHelpGoToStdoutWithZero) {
  auto version = RunCli({"--version"});
  EXPECT_EQ(version.exit_code, 0);
  EXPECT_EQ(version.out, "tidedesk-cli 0.5.40 (5fd4cfdd-dirty)\n");
  EXPECT_EQ(version.err, "");
  EXPECT_EQ(RunCli({"-V"}).out, version.out);

  auto help = RunCli({"--help"});
  EXPECT_EQ(help.exit_code, 0);
  EXPECT_EQ(help.err, "");
  for (const char* text : {"Tidewell Trader CLI", "-c,--config CONFIG", "Path to config file",
                           "Connect and show account status", "Connect and show open positions",
                           "Connect and show pending orders", "Show accounts",
                           "Probe trade journal and trade history endpoints (dumps raw JSON)",
                           "tidedesk-cli"}) {
    EXPECT_NE(help.out.find(text), std::string::npos) << text;
  }
  EXPECT_EQ(RunCli({"help"}).out, help.out);
}

TEST(CommandLineProcessTest, HelpForOneCommandNamesTheProgram) {
  auto help = RunCli({"help", "status"});
  EXPECT_EQ(help.exit_code, 0);
  EXPECT_NE(help.out.find("Connect and show account status"), std::string::npos);
  EXPECT_NE(help.out.find("tidedesk-cli status"), std::string::npos);
  EXPECT_EQ(help.out.find("Show accounts"), std::string::npos);
}

TEST(CommandLineProcessTest, UsageErrorsExitWithTwoOnStderr) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    const char* err_contains;
  };
  const Case cases[] = {
      {"no arguments", {}, "Path to config file"},
      {"unknown command", {"frobnicate"}, "the subcommand 'frobnicate' wasn't recognized"},
      {"unknown option", {"--bogus", "status"}, "--bogus"},
      {"missing value", {"-c"}, "-c"},
      {"missing command", {"-c", "x.toml"}, "a subcommand is required but one was not provided"},
      {"unknown help topic", {"help", "nope"}, "the subcommand 'nope' wasn't recognized"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = RunCli(c.args);
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find(c.err_contains), std::string::npos) << r.err;
  }
}

TEST(CommandLineProcessTest, FailedWriteToStdoutEndsWith101) {
  ProcessOptions options;
  options.stdout_path = "/dev/full";
  auto r = run_process({TIDEDESK_CLI_PATH, "--help"}, options);
  EXPECT_EQ(r.exit_code, 101);
  EXPECT_NE(r.err.find("stdout"), std::string::npos) << r.err;
}

TEST(CommandLineTest, ParsesConfigAndCommand) {
  struct Case {
    std::vector<std::string> args;
    std::optional<std::string> config;
    Commands command;
  };
  const Case cases[] = {
      {{"x", "status"}, std::nullopt, Commands::Status},
      {{"x", "-c", "a b.toml", "positions"}, "a b.toml", Commands::Positions},
      {{"x", "--config", "~/c.toml", "orders"}, "~/c.toml", Commands::Orders},
      {{"x", "--config=c.toml", "accounts"}, "c.toml", Commands::Accounts},
      {{"x", "probe-history"}, std::nullopt, Commands::ProbeHistory},
  };
  for (const auto& c : cases) {
    auto outcome = parse_command_line(c.args);
    ASSERT_TRUE(outcome.cli.has_value()) << outcome.err;
    EXPECT_EQ(outcome.cli->config, c.config);
    EXPECT_EQ(outcome.cli->command, c.command);
  }
}

}  // namespace
}  // namespace tidedesk::cli
