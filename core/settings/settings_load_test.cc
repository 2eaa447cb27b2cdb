/*
 * Tests load_config against files in a fresh temporary folder and an in-memory secret store,
 * covering four areas: failure messages that name the path, which kinds and sizes of file are
 * read, the default path taken from APPDATA, and moving a complete login into the store and
 * rewriting the file. The store keeps the names of the entries written to it, in order, so each
 * test can check how far a move got. Comparing the file with kWithLogin or kRewritten afterwards
 * shows whether the rewrite happened.
 */
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/settings/credentials.h"
#include "core/settings/settings.h"
#include "testing/memory_secret_store.h"
#include "testing/testing_support.h"

namespace tidedesk {
namespace {

namespace fs = std::filesystem;
using testing::MemorySecretStore;
using testing::mode_of;
using testing::read_file;

// Binary and truncating, so the bytes land exactly as given (no newline translation) and an
// earlier file of the same name is replaced.
void write_file(const fs::path& path, std::string_view text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

// A complete login beside a comment and an unknown key; the move drops all three, and the rewrite
// adds the default account, tui and hotkeys sections.
const char kWithLogin[] =
    "# my settings\n"
    "[broker]\n"
    "base_url = \"https://demo.example\"\n"
    "username = \"alice\"\n"
    "password = \"s3cr3t-pw\"\n"
    "unknown = 1\n";

// What kWithLogin becomes after the move.
const char kRewritten[] =
    "[broker]\nbroker_type = \"dxtrade\"\nbase_url = \"https://demo.example\"\n"
    "\n[account]\nallow_live = false\n"
    "\n[tui]\nrefresh_ms = 100\n"
    "\n[[hotkeys]]\nkey = \"Shift+!\"\naction = \"limit_buy\"\nquantity = 1.0\n"
    "\n[[hotkeys]]\nkey = \"Shift+@\"\naction = \"limit_buy\"\nquantity = 2.0\n"
    "\n[[hotkeys]]\nkey = \"Alt+1\"\naction = \"limit_sell\"\nquantity = 1.0\nprice_offset = 0.05\n"
    "\n[[hotkeys]]\nkey = \"Alt+2\"\naction = \"limit_sell\"\nquantity = 2.0\nprice_offset = 0.05\n"
    "\n[[hotkeys]]\nkey = \"Shift+C\"\naction = \"close_half\"\n"
    "\n[[hotkeys]]\nkey = \"Shift+X\"\naction = \"close_position\"\n";

class LoadConfigTest : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = testing::make_temp_dir("load-config-"); }
  // Owner permissions are added back first, because a test that locks the folder or its files
  // would otherwise leave remove_all unable to delete them; the error_code overloads keep cleanup
  // from throwing.
  void TearDown() override {
    std::error_code ec;
    fs::permissions(dir_, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(dir_, ec);
  }

  // Calls with the default name overwrite the same config.toml, which the loops of cases rely on.
  fs::path file(std::string_view text, const char* name = "config.toml") {
    fs::path path = dir_ / name;
    write_file(path, text);
    return path;
  }
  // Every call shares store_, so its writes add up over one test.
  Result<Config> load(const fs::path& path) { return load_config(path.string(), store_); }

  fs::path dir_;
  MemorySecretStore store_;
};

TEST_F(LoadConfigTest, ReportsEachFailureWithThePath) {
  const fs::path folder = dir_ / "folder";
  fs::create_directory(folder);
  const fs::path bad_utf8 = file("theme = \"\xC3\x28\"\n", "bad.toml");
  const fs::path bad_toml = file("[broker]\nbase_url = 1\n", "bad-toml.toml");
  const fs::path missing = dir_ / "missing.toml";
  struct Case {
    const char* name;
    fs::path path;
    std::string error;
  };
  // A folder gets past the type check in read_text_file, so its message carries the read's own
  // errno text, not "not a regular file".
  const Case cases[] = {
      {"missing file", missing,
       "config error: Config file not found: " + missing.string() +
           ". Copy config.example.toml to " + missing.string()},
      {"a folder", folder,
       "config error: Failed to read " + folder.string() + ": Is a directory (os error 21)"},
      {"not UTF-8", bad_utf8,
       "config error: Failed to read " + bad_utf8.string() +
           ": stream did not contain valid UTF-8"},
      {"not valid settings", bad_toml,
       "config error: Failed to parse " + bad_toml.string() +
           ": TOML parse error at line 2, column 12\n  |\n2 | base_url = 1\n  |            ^\n"
           "invalid type: integer `1`, expected a string\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto loaded = load(c.path);
    ASSERT_FALSE(loaded.ok());
    EXPECT_EQ(loaded.error().message(), c.error);
  }
  // Only a loaded login reaches the store, and every case here fails before that point.
  EXPECT_TRUE(store_.writes().empty());
}

TEST_F(LoadConfigTest, ReadsOnlyRegularFilesUpToOneMebibyte) {
  const fs::path fifo = dir_ / "fifo.toml";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const fs::path socket_path = dir_ / "socket.toml";
  const int sock = testing::bind_unix_socket(socket_path);
  ASSERT_GE(sock, 0);
  const std::string settings = "[broker]\nbase_url = \"u\"\n";
  // Each padding line is 1024 bytes. The 24-byte settings text takes 1023 of them (1047576 bytes);
  // a last comment line of "#" and 999 'y', with no newline, brings the file to exactly 1048576.
  const std::string padding_line = "#" + std::string(1023, 'x') + "\n";
  std::string largest = settings;
  while (largest.size() + padding_line.size() <= (1u << 20))
    largest += padding_line;
  largest += "#" + std::string((1u << 20) - largest.size() - 1, 'y');
  ASSERT_EQ(largest.size(), 1u << 20);
  const fs::path at_limit = file(largest, "largest.toml");
  // The added newline puts this file one byte over the limit.
  const fs::path over_limit = file(largest + "\n", "too-large.toml");

  struct Case {
    const char* name;
    fs::path path;
    const char* reason;  // null: loads
  };
  // A FIFO without a writer would block a blocking open, and /dev/zero never ends. Even an empty
  // device is refused, because the type is checked before any read.
  const Case cases[] = {
      {"a FIFO without a writer", fifo, "not a regular file"},
      {"a socket", socket_path, "not a regular file"},
      {"a device that never ends", "/dev/zero", "not a regular file"},
      {"an empty device", "/dev/null", "not a regular file"},
      {"one byte over 1 MiB", over_limit, "the file is larger than 1 MiB"},
      {"exactly 1 MiB", at_limit, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto loaded = load(c.path);
    if (c.reason == nullptr) {
      EXPECT_TRUE(loaded.ok()) << loaded.error().message();
      continue;
    }
    ASSERT_FALSE(loaded.ok());
    EXPECT_EQ(loaded.error().message(),
              "config error: Failed to read " + c.path.string() + ": " + c.reason);
  }
  ::close(sock);
}

TEST_F(LoadConfigTest, UnreadableFileIsAReadFailure) {
  // Root ignores permission bits, so the open would succeed and the test would prove nothing.
  if (::geteuid() == 0)
    GTEST_SKIP() << "root reads every file";
  const fs::path path = file("[broker]\nbase_url = \"u\"\n");
  fs::permissions(path, fs::perms::none);
  auto loaded = load(path);
  ASSERT_FALSE(loaded.ok());
  EXPECT_EQ(loaded.error().message(),
            "config error: Failed to read " + path.string() + ": Permission denied (os error 13)");
}

// The results are asserted only after APPDATA is restored, since a failing ASSERT returns at once
// and would leave the process environment changed for later tests.
TEST_F(LoadConfigTest, DefaultPathComesFromAppdata) {
  const char* saved = std::getenv("APPDATA");
  const std::string saved_value = saved ? saved : "";
  ::unsetenv("APPDATA");
  auto unset = load_config(std::nullopt, store_);
  ::setenv("APPDATA", dir_.c_str(), 1);
  auto missing = load_config(std::nullopt, store_);
  fs::create_directory(dir_ / "tidedesk");
  write_file(dir_ / "tidedesk" / "config.toml", "[broker]\nbase_url = \"from-appdata\"\n");
  auto found = load_config(std::nullopt, store_);
  if (saved) {
    ::setenv("APPDATA", saved_value.c_str(), 1);
  } else {
    ::unsetenv("APPDATA");
  }

  ASSERT_FALSE(unset.ok());
  EXPECT_EQ(unset.error().message(), "config error: Cannot determine APPDATA directory");
  ASSERT_FALSE(missing.ok());
  const std::string expected_path = (dir_ / "tidedesk" / "config.toml").string();
  EXPECT_EQ(missing.error().message(), "config error: Config file not found: " + expected_path +
                                           ". Copy config.example.toml to " + expected_path);
  ASSERT_TRUE(found.ok());
  EXPECT_EQ(found.value().broker.base_url, "from-appdata");
}

TEST_F(LoadConfigTest, MovesACompleteLoginAndRewritesTheFile) {
  const fs::path path = file(kWithLogin);
  auto loaded = load(path);
  ASSERT_TRUE(loaded.ok());
  EXPECT_FALSE(loaded.value().broker.username.has_value());
  EXPECT_FALSE(loaded.value().broker.password.has_value());
  // The login name is written before the password.
  EXPECT_EQ(store_.writes(), (std::vector<std::string>{"username", "password"}));
  EXPECT_EQ(store_.stored("tidedesk", "username"), "alice");
  EXPECT_EQ(store_.stored("tidedesk", "password"), "s3cr3t-pw");
  EXPECT_EQ(read_file(path), kRewritten);

  // The next start finds no login and leaves everything alone.
  auto again = load(path);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again.value(), loaded.value());
  EXPECT_EQ(store_.writes().size(), 2u);
  EXPECT_EQ(read_file(path), kRewritten);
  // No temporary file is left beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);
}

// The rewrite goes ahead only if check_reads_back finds the new text equal to the settings. The
// find then proves both that the file was rewritten and that both floats kept their exact form.
TEST_F(LoadConfigTest, RewriteOfExtremeFloatsReadsBack) {
  const fs::path path = file(
      "[broker]\nbase_url = \"u\"\nusername = \"alice\"\npassword = \"pw\"\n"
      "[[hotkeys]]\nkey = \"k\"\naction = \"a\"\nquantity = 1e300\nprice_offset = 1e-130\n");
  auto first = load(path);
  ASSERT_TRUE(first.ok());
  const std::string rewritten = read_file(path);
  EXPECT_NE(rewritten.find("quantity = 1e300\nprice_offset = 1e-130\n"), std::string::npos)
      << rewritten;
  auto second = load(path);
  ASSERT_TRUE(second.ok()) << second.error().message();
  EXPECT_EQ(second.value(), first.value());
}

TEST_F(LoadConfigTest, KeepsTheFileWhenTheLoginIsIncomplete) {
  // Only a name and a password that are both present and both non-empty move. The loaded config
  // lacks both fields even so, because load_config always takes them out.
  const char* cases[] = {
      "[broker]\nbase_url = \"u\"\nusername = \"alice\"\n",
      "[broker]\nbase_url = \"u\"\npassword = \"pw\"\n",
      "[broker]\nbase_url = \"u\"\nusername = \"alice\"\npassword = \"\"\n",
      "[broker]\nbase_url = \"u\"\nusername = \"\"\npassword = \"pw\"\n",
      "[broker]\nbase_url = \"u\"\n# username = \"alice\"\n",
  };
  for (const char* text : cases) {
    SCOPED_TRACE(text);
    const fs::path path = file(text);
    auto loaded = load(path);
    ASSERT_TRUE(loaded.ok());
    EXPECT_FALSE(loaded.value().broker.username.has_value());
    EXPECT_FALSE(loaded.value().broker.password.has_value());
    EXPECT_EQ(read_file(path), text);
  }
  EXPECT_TRUE(store_.writes().empty());
}

TEST_F(LoadConfigTest, MovesTheLoginForIbkrToo) {
  const fs::path path = file(
      "hotkeys = []\n[broker]\nbroker_type = \"ibkr\"\nbase_url = \"u\"\nclient_id = 9\n"
      "username = \"u1\"\npassword = \"p1\"\n");
  ASSERT_TRUE(load(path).ok());
  EXPECT_EQ(store_.writes().size(), 2u);
  // The empty hotkeys array read from the file stays empty; it is not replaced by the default
  // bindings.
  EXPECT_EQ(read_file(path),
            "hotkeys = []\n\n[broker]\nbroker_type = \"ibkr\"\nbase_url = \"u\"\nclient_id = 9\n"
            "\n[account]\nallow_live = false\n\n[tui]\nrefresh_ms = 100\n");
}

TEST_F(LoadConfigTest, AStoreFailureStopsTheMoveAndKeepsTheFile) {
  struct Case {
    const char* name;
    std::function<void(MemorySecretStore&)> arrange;
    std::vector<std::string> stored;
  };
  // A failed second write leaves the login name alone in the store. With a 4-byte limit, the
  // 5-byte "alice" stops the move before anything is written. In every case the file keeps its
  // login.
  const Case cases[] = {
      {"entry refused", [](MemorySecretStore& s) { s.fail_entries(true); }, {}},
      {"first write fails", [](MemorySecretStore& s) { s.fail_write_at(0); }, {}},
      {"second write fails", [](MemorySecretStore& s) { s.fail_write_at(1); }, {"username"}},
      {"login name too long", [](MemorySecretStore& s) { s.limit_secret_size(4); }, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MemorySecretStore store;
    c.arrange(store);
    const fs::path path = file(kWithLogin);
    auto loaded = load_config(path.string(), store);
    ASSERT_TRUE(loaded.ok());
    EXPECT_FALSE(loaded.value().broker.username.has_value());
    EXPECT_FALSE(loaded.value().broker.password.has_value());
    EXPECT_EQ(store.writes(), c.stored);
    EXPECT_EQ(read_file(path), kWithLogin);
  }
}

// The file cannot be replaced, so it keeps its login. Each start therefore stores both entries
// again, two more writes each time.
TEST_F(LoadConfigTest, ReadOnlyFileKeepsItsLoginAndStillLoads) {
  const fs::path path = file(kWithLogin);
  ::chmod(path.c_str(), 0444);
  for (int start = 1; start <= 2; ++start) {
    SCOPED_TRACE(start);
    auto loaded = load(path);
    ASSERT_TRUE(loaded.ok());
    EXPECT_EQ(loaded.value().broker.base_url, "https://demo.example");
    // Every start writes the entries again.
    EXPECT_EQ(store_.writes().size(), 2u * start);
    EXPECT_EQ(read_file(path), kWithLogin);
    EXPECT_EQ(mode_of(path), 0444u);
  }
}

TEST_F(LoadConfigTest, RewriteKeepsPermissionBitsAndFollowsLinks) {
  const mode_t modes[] = {0600, 0640, 0664, 0620};
  for (mode_t mode : modes) {
    SCOPED_TRACE(mode);
    const fs::path path = file(kWithLogin);
    ::chmod(path.c_str(), mode);
    // The rewritten file keeps the mode the original had.
    ASSERT_TRUE(load(path).ok());
    EXPECT_EQ(mode_of(path), mode);
    ::chmod(path.c_str(), 0600);
    EXPECT_EQ(read_file(path), kRewritten);
  }

  const fs::path target = file(kWithLogin, "real.toml");
  const fs::path link = dir_ / "link.toml";
  fs::create_symlink(target, link);
  // Loading through a link rewrites the file it points to and leaves the link in place.
  ASSERT_TRUE(load(link).ok());
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(read_file(target), kRewritten);
}

TEST_F(LoadConfigTest, RewriteFailsSafelyInAFolderItCannotWrite) {
  if (::geteuid() == 0)
    GTEST_SKIP() << "root writes every folder";
  const fs::path path = file(kWithLogin);
  // With read and execute only, nothing new can be created in the folder, so the store still gets
  // both entries while the file keeps its login. Permissions are restored before the asserts.
  fs::permissions(dir_, fs::perms::owner_read | fs::perms::owner_exec);
  auto loaded = load(path);
  fs::permissions(dir_, fs::perms::owner_all);
  ASSERT_TRUE(loaded.ok());
  EXPECT_EQ(store_.writes().size(), 2u);
  EXPECT_EQ(read_file(path), kWithLogin);
}

}  // namespace
}  // namespace tidedesk
