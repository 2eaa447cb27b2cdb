/*
 * Checks the command-line behaviour in two ways: by running the built program as a child process
 * and comparing its exit code, standard output and standard error, and by calling
 * parse_command_line directly. The process tests cover version and help output, usage errors, and
 * each command's --help and -h. They also cover writes to standard output that fail because the
 * output is full, closed, or a pipe nobody reads. RunIntoClosedPipe spawns the child by hand for
 * the case whose pipe has its reading end closed before the child starts.
 */
#include "cli/command_line.h"

#include <cerrno>
#include <csignal>
#include <filesystem>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "testing/process.h"
#include "testing/testing_support.h"

namespace tidedesk::cli {
namespace {

using tidedesk::testing::ProcessOptions;
using tidedesk::testing::ProcessResult;
using tidedesk::testing::run_process;

// Puts the program path in front as argv[0] and overrides APPDATA, so the run does not depend on
// whatever APPDATA the test environment has.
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
  // The config option and every command's help text from the table must appear in the main help.
  for (const char* text :
       {"Tidewell Trader CLI", "-c,--config CONFIG", "Path to config file",
        "Connect and show account status", "Connect and show open positions",
        "Connect and show pending orders", "Show accounts",
        "Probe trade journal and trade history endpoints (dumps raw JSON)", "tidedesk-cli"}) {
    EXPECT_NE(help.out.find(text), std::string::npos) << text;
  }
  // `help` with no topic prints exactly the same text as --help.
  EXPECT_EQ(RunCli({"help"}).out, help.out);
}

TEST(CommandLineProcessTest, HelpForOneCommandNamesTheProgram) {
  auto help = RunCli({"help", "status"});
  EXPECT_EQ(help.exit_code, 0);
  EXPECT_NE(help.out.find("Connect and show account status"), std::string::npos);
  EXPECT_NE(help.out.find("tidedesk-cli status"), std::string::npos);
  // The help of one command leaves out the other commands' descriptions.
  EXPECT_EQ(help.out.find("Show accounts"), std::string::npos);
}

TEST(CommandLineProcessTest, UsageErrorsExitWithTwoOnStderr) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    const char* err_contains;
  };
  // Each case must exit with 2, print nothing to standard output and put the given text on
  // standard error; with no arguments at all, the main help itself is that error text, hence "Path
  // to config file".
  const Case cases[] = {
      {"no arguments", {}, "Path to config file"},
      {"unknown command", {"frobnicate"}, "the subcommand 'frobnicate' wasn't recognized"},
      {"unknown option", {"--bogus", "status"}, "--bogus"},
      {"missing value", {"-c"}, "-c"},
      {"missing command", {"-c", "x.toml"}, "a subcommand is required but one was not provided"},
      {"unknown help topic", {"help", "nope"}, "the subcommand 'nope' wasn't recognized"},
      {"unknown option alone", {"-x"}, "unknown option '-x'\n"},
      {"unknown option after the command", {"status", "-x"}, "unknown option '-x'\n"},
      {"unexpected arguments, in the order given",
       {"status", "a", "b", "c"},
       "The following arguments were not expected: a b c\n"},
      {"one unexpected argument",
       {"orders", "extra"},
       "The following argument was not expected: extra\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = RunCli(c.args);
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find(c.err_contains), std::string::npos) << r.err;
  }
}

// "help" is in the list, so `help --help` and `help -h` must print the same text as `help help`.
TEST(CommandLineProcessTest, EachCommandsHelpFlagPrintsItsHelp) {
  for (const char* command :
       {"status", "positions", "orders", "accounts", "probe-history", "help"}) {
    SCOPED_TRACE(command);
    auto topic = RunCli({"help", command});
    EXPECT_EQ(topic.exit_code, 0);
    EXPECT_NE(topic.out.find(std::string("Usage: tidedesk-cli ") + command), std::string::npos)
        << topic.out;
    for (const char* flag : {"--help", "-h"}) {
      auto r = RunCli({command, flag});
      EXPECT_EQ(r.exit_code, 0);
      EXPECT_EQ(r.err, "");
      EXPECT_EQ(r.out, topic.out) << flag;
    }
  }
}

// Writing to /dev/full fails for lack of space, which must end the program with 101 and an error
// message naming stdout.
TEST(CommandLineProcessTest, FailedWriteToStdoutEndsWith101) {
  ProcessOptions options;
  options.stdout_path = "/dev/full";
  auto r = run_process({TIDEDESK_CLI_PATH, "--help"}, options);
  EXPECT_EQ(r.exit_code, 101);
  EXPECT_NE(r.err.find("stdout"), std::string::npos) << r.err;
}

// Runs the program with standard output on a pipe whose reading end is already closed, and
// returns its exit code; standard error goes to `err_path`.
int RunIntoClosedPipe(const std::vector<std::string>& args, const std::string& err_path) {
  // O_CLOEXEC keeps the parent's own copies of both ends out of the child; descriptor 1, made by
  // dup2, does not carry the flag.
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0)
    return -1;
  ::close(fds[0]);
  // The reading end is already closed here, so the child's first write to standard output finds no
  // reader; standard input comes from /dev/null.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0600);
  std::vector<char*> argv;
  for (const std::string& a : args)
    argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  // argv[0] is used as a path and not searched for on PATH; the parent's environment is passed on
  // unchanged.
  const int spawned = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  // The parent has already closed its write end, leaving the child's as the only one; a failed
  // spawn gives -1, as a failed pipe2 does.
  if (spawned != 0)
    return -1;
  // The child's end makes its pidfd readable; a child still running after 60 s is killed.
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  pollfd ended{pidfd, POLLIN, 0};
  int polled = -1;
  // When pidfd_open fails, polled stays -1 and the child is killed before it is reaped.
  if (pidfd >= 0) {
    do {
      // Restarted after a signal interruption; 1 means the child ended, and 0 means the 60 s ran
      // out.
      polled = ::poll(&ended, 1, 60000);
    } while (polled < 0 && errno == EINTR);
    ::close(pidfd);
  }
  // A timeout or a poll error kills the child, so the waitpid below cannot block forever.
  if (polled != 1)
    ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A death by signal maps to 128 plus the signal's number, so a child killed by SIGPIPE cannot
  // pass for an exit with 101.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// `exec "$0" "$@" >&-` runs the program given as $0, with its arguments, and with descriptor 1
// closed.
TEST(CommandLineProcessTest, ClosedStdoutOrPipeIsAWriteFailureWith101) {
  // Standard output closed by the caller: printing fails instead of reaching whatever would
  // take descriptor 1.
  auto closed =
      run_process({"/bin/sh", "-c", "exec \"$0\" \"$@\" >&-", TIDEDESK_CLI_PATH, "--help"});
  EXPECT_EQ(closed.exit_code, 101);
  EXPECT_NE(closed.err.find("failed printing to stdout: Bad file descriptor"), std::string::npos)
      << closed.err;

  // A pipe nobody reads: an error and 101, not death by SIGPIPE.
  const std::string err_path =
      (std::filesystem::temp_directory_path() / ("closed-pipe-" + std::to_string(::getpid())))
          .string();
  // err_path carries this process's id so that test processes running at the same time do not
  // share the file.
  EXPECT_EQ(RunIntoClosedPipe({TIDEDESK_CLI_PATH, "--help"}, err_path), 101);
  const std::string err = testing::read_file(err_path);
  // The file is removed before the check, so a failing check leaves nothing behind.
  std::filesystem::remove(err_path);
  EXPECT_NE(err.find("failed printing to stdout: Broken pipe"), std::string::npos) << err;
}

// Calls the parser directly; "x" fills argv[0], which is not read. Values are kept exactly, spaces
// and a leading ~ included, and a command given without -c or --config leaves config empty.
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
    // ASSERT rather than EXPECT, so a failed parse stops before the empty cli is dereferenced.
    ASSERT_TRUE(outcome.cli.has_value()) << outcome.err;
    EXPECT_EQ(outcome.cli->config, c.config);
    EXPECT_EQ(outcome.cli->command, c.command);
  }
}

}  // namespace
}  // namespace tidedesk::cli
