// The main of every folder's test binary: GoogleTest's, except that a command line naming a
// child entry (testing/child_entry.h) runs that entry alone.
#include <gtest/gtest.h>

#include "testing/child_entry.h"

int main(int argc, char** argv) {
  if (auto exit_code = tidedesk::testing::run_named_child_entry(argc, argv))
    return *exit_code;
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
