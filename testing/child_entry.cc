/*
 * Keeps a process-wide map from names to entry functions, filled by static initialisers in test
 * files. The test main hands its arguments to run_named_child_entry, which runs the named entry
 * instead of the tests when the single argument is the flag plus a name. child_entry_command
 * builds the argument list that makes a new process of the same binary do that.
 */
#include "testing/child_entry.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string_view>

namespace tidedesk::testing {
namespace {

constexpr std::string_view kFlag = "--child-entry=";

// Filled by static initialisers, read by main: no thread runs before either.
std::map<std::string, ChildEntry, std::less<>>& entries() {
  static std::map<std::string, ChildEntry, std::less<>> registered;
  return registered;
}

}  // namespace

bool register_child_entry(const char* name, ChildEntry entry) {
  // emplace leaves the map unchanged and returns false when the name is already there; the
  // duplicate ends the binary instead of being ignored.
  if (!entries().emplace(name, entry).second) {
    std::fprintf(stderr, "child entry %s registered twice\n", name);
    std::abort();
  }
  return true;
}

std::vector<std::string> child_entry_command(const std::string& name) {
  return {std::filesystem::read_symlink("/proc/self/exe").string(), std::string(kFlag) + name};
}

std::optional<int> run_named_child_entry(int argc, char** argv) {
  // Only a command line of exactly one argument that begins with the flag names an entry; any
  // other shape returns nothing, so the tests run.
  if (argc != 2 || std::string_view(argv[1]).substr(0, kFlag.size()) != kFlag)
    return std::nullopt;
  const std::string_view name = std::string_view(argv[1]).substr(kFlag.size());
  const auto found = entries().find(name);
  if (found == entries().end()) {
    std::fprintf(stderr, "no child entry %.*s\n", static_cast<int>(name.size()), name.data());
    return 2;
  }
  return found->second();
}

}  // namespace tidedesk::testing
