/*
 * Entry point: prepares the standard streams and marks the main thread before anything else runs,
 * names that thread "main", then hands argv as strings to run_main and returns its exit code.
 */
#include <string>
#include <vector>

#include <pthread.h>

#include "cli/main_routine.h"
#include "cli/standard_streams.h"
#include "core/base/output.h"

int main(int argc, char** argv) {
  tidedesk::cli::prepare_standard_streams();
  tidedesk::mark_main_thread();
  pthread_setname_np(pthread_self(), "main");
  std::vector<std::string> args(argv, argv + argc);
  return tidedesk::cli::run_main(args);
}
