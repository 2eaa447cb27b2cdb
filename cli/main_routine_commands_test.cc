/*
 * Runs each of the four report commands in-process on a session built by hand, with one account A1
 * and no positions or orders. Stdout is captured and compared with the expected report, and the
 * exit code must be zero. The status case takes its expected text from status_report itself.
 */
#include <gtest/gtest.h>

#include "cli/main_routine.h"
#include "cli/reports.h"

namespace tidedesk::cli {
namespace {

TEST(MainRoutineCommandsTest, ReportsPrintFromTheSessionState) {
  BrokerSession session;
  Account account;
  account.id = "A1";
  session.state.accounts = {account};
  session.state.current_account = account;
  struct Case {
    Commands command;
    std::string expected;
  };
  const Case cases[] = {
      {Commands::Status, status_report(session.state)},
      {Commands::Positions, "No open positions.\n"},
      {Commands::Orders, "No pending orders.\n"},
      {Commands::Accounts, "=== Accounts ===\n  A1 (?) - Live  *\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    ::testing::internal::CaptureStdout();
    int code = run_command(c.command, session);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), c.expected);
    EXPECT_EQ(code, 0);
  }
}

}  // namespace
}  // namespace tidedesk::cli
