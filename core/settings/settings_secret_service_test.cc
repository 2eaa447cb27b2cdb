/*
 * Runs load_config against a live Secret Service and checks where the broker login ends up. It
 * checks the stored entries, the text and mode of the settings file, and that nothing is printed.
 * Each case first sets both entries to known values and writes a fresh file with a chosen mode. It
 * then loads the file and compares the results through the program's own credential entries and
 * through the external secret-tool command. A login name with no password or with an empty one
 * leaves the file and the entries as they were. Both values move into the entries. The file is
 * rewritten, unless it is read-only.
 */
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "core/settings/credentials.h"
#include "core/settings/settings.h"
#include "testing/process.h"
#include "testing/secret_service_lock.h"
#include "testing/testing_support.h"

namespace tidedesk {
namespace {

namespace fs = std::filesystem;
using testing::mode_of;
using testing::read_file;

// What the platform store holds for the program's entry, or the store's error text.
std::string stored(std::string_view user) {
  // Errors come back as their text, so a failed lookup shows up as a mismatch in EXPECT_EQ instead
  // of stopping the test.
  auto entry = credential_entry(user);
  if (!entry.ok())
    return entry.error().text;
  auto secret = entry.value().get_secret();
  return secret.ok() ? secret.value() : secret.error().text;
}

// The same as seen by another program.
std::string secret_tool_lookup(const std::string& user) {
  // Looks the entry up by the attributes service=tidedesk and username=<user>, as another program
  // would. The value is read from the process's standard output.
  return testing::run_process(
             {"/usr/bin/secret-tool", "lookup", "service", "tidedesk", "username", user})
      .out;
}

const char kBase[] = "[broker]\nbase_url = \"https://demo.example\"\n";

// The file as rewritten once the login has left it. The username and password lines and the "#
// keep none" comment are gone, and the other settings are written out in full.
const char kRewritten[] =
    "hotkeys = []\n\n[broker]\nbroker_type = \"dxtrade\"\nbase_url = \"https://demo.example\"\n"
    "\n[account]\nallow_live = false\n\n[tui]\nrefresh_ms = 100\n";

// load_config against the real Secret Service, through the platform's credential entries.
TEST(LoadConfigSecretServiceTest, MovesTheLoginIntoTheSecretService) {
  if (!testing::in_test_secret_service())
    GTEST_SKIP() << "run through scripts/with-secret-service";
  // Held for the whole test, since every case overwrites the shared "username" and "password"
  // entries.
  testing::SecretServiceEntriesLock lock;
  const fs::path dir = testing::make_temp_dir("load-config-secret-");

  struct Case {
    const char* name;
    std::string file;
    mode_t mode;
    bool rewritten;        // else the file stays byte for byte
    const char* username;  // what the entries hold afterwards
    const char* password;
  };
  const Case cases[] = {
      {"only a login name", std::string("hotkeys = []\n") + kBase + "username = \"carol\"\n", 0600,
       false, "before-u", "before-p"},
      {"an empty password",
       std::string("hotkeys = []\n") + kBase + "username = \"carol\"\npassword = \"\"\n", 0600,
       false, "before-u", "before-p"},
      {"both values",
       std::string("hotkeys = [] # keep none\n") + kBase +
           "username = \"dave\"\npassword = \"hunter2-ü\"\n",
       0600, true, "dave", "hunter2-ü"},
      {"both values, group-readable file",
       std::string("hotkeys = []\n") + kBase + "username = \"erin\"\npassword = \"pw-erin\"\n",
       0640, true, "erin", "pw-erin"},
      {"both values, read-only file",
       std::string("hotkeys = []\n") + kBase + "username = \"frank\"\npassword = \"pw-frank\"\n",
       0444, false, "frank", "pw-frank"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Resetting both entries before each case means the "before-u" and "before-p" expectations
    // prove that those cases stored nothing.
    ASSERT_TRUE(credential_entry("username").value().set_secret("before-u").ok());
    ASSERT_TRUE(credential_entry("password").value().set_secret("before-p").ok());
    const fs::path path = dir / "config.toml";
    // Removing the file first lets it be written again after an earlier case left it read-only
    // (0444).
    fs::remove(path);
    std::ofstream(path, std::ios::binary) << c.file;
    ::chmod(path.c_str(), c.mode);

    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    // Anything printed while loading is captured, so the test can require that the login never
    // reaches the output.
    auto loaded = load_config(path.string());
    const std::string printed =
        ::testing::internal::GetCapturedStdout() + ::testing::internal::GetCapturedStderr();

    ASSERT_TRUE(loaded.ok()) << loaded.error().message();
    EXPECT_EQ(printed, "");
    EXPECT_EQ(loaded.value().broker.base_url, "https://demo.example");
    // In every case the loaded settings hold no login, including the cases where it was not moved
    // out.
    EXPECT_FALSE(loaded.value().broker.username.has_value());
    EXPECT_FALSE(loaded.value().broker.password.has_value());
    // Files that are not rewritten must stay byte for byte, comments included.
    EXPECT_EQ(read_file(path), c.rewritten ? kRewritten : c.file);
    // A rewrite keeps the file's mode, as in 0640 staying group-readable.
    EXPECT_EQ(mode_of(path), c.mode);
    EXPECT_EQ(stored("username"), c.username);
    EXPECT_EQ(stored("password"), c.password);
    EXPECT_EQ(secret_tool_lookup("username"), c.username);
    EXPECT_EQ(secret_tool_lookup("password"), c.password);
  }
  // Removes the temporary directory only after all cases have run.
  fs::remove_all(dir);
}

}  // namespace
}  // namespace tidedesk
