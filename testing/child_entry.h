#pragma once

#include <optional>
#include <string>
#include <vector>

namespace tidedesk::testing {

// Work that a test runs in a child process of its own test binary: what is fixed for the life of
// a process (the debug switch is read once) is checked by starting the binary again with another
// environment. The binaries' main (testing/test_main.cc) runs the one entry named on its command
// line instead of the tests, so an entry is never listed, run or counted as a test; the test
// that starts it checks what it wrote and how it ended.

// An entry's work; its result is the child's exit code.
using ChildEntry = int (*)();

// Registers `entry` under `name`, for a namespace-scope initialiser in a test file:
//   [[maybe_unused]] const bool kRegistered = register_child_entry("push-frames", &RunFrames);
// A name given twice is a fault of the test binary and ends it.
bool register_child_entry(const char* name, ChildEntry entry);

// The command line that runs the entry `name` in a new process of the running test binary.
std::vector<std::string> child_entry_command(const std::string& name);

// For the test main: the exit code of the entry that the command line names, or nothing when it
// names none (the tests run then). An unknown name gives exit code 2.
std::optional<int> run_named_child_entry(int argc, char** argv);

}  // namespace tidedesk::testing
