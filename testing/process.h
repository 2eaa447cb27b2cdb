#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tidedesk::testing {

// What a finished child process left.
struct ProcessResult {
  int exit_code = -1;  // the exit status, or 128 + signal number when it was killed
  std::string out;     // everything it wrote to standard output
  std::string err;     // everything it wrote to standard error
  bool timed_out = false;
  long peak_rss_kib = 0;  // the child's peak resident size (ru_maxrss), in KiB
};

struct ProcessOptions {
  // Variables to set (a value) or remove (nullopt) on top of this process's environment.
  std::map<std::string, std::optional<std::string>> env;
  std::optional<std::string> working_dir;
  std::chrono::milliseconds timeout{60000};  // the child is killed (SIGKILL) after this
  std::optional<std::string> stdout_path;    // redirect standard output to this file instead
  // The child's address-space limit in bytes (RLIMIT_AS), so that a fault that makes it grow
  // fails on its own instead of taking the machine's memory. Not for sanitizer builds.
  std::optional<std::size_t> address_space_limit;
  // Called with everything written to standard error so far, each time more has arrived (on
  // the calling thread, while the child runs), so a test can act on what the child has done.
  std::function<void(const std::string& err)> on_stderr;
};

// Runs the program with the arguments (argv[0] is the program itself), standard input from
// /dev/null, and waits for it to end or for the time-out.
ProcessResult run_process(const std::vector<std::string>& argv, const ProcessOptions& options = {});

}  // namespace tidedesk::testing
