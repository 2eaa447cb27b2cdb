/*
 * Tests replace_file_contents in a fresh temporary folder per test, which starts with only
 * settings.toml holding "old content\n". files_in_dir counts the folder's entries, so a count of 1
 * means no temporary file was left behind.
 */
#include "core/settings/file_replace.h"

#include <csignal>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "testing/testing_support.h"

namespace tidedesk {
namespace {

namespace fs = std::filesystem;
using testing::read_file;

class FileReplaceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = testing::make_temp_dir("file-replace-");
    path_ = dir_ / "settings.toml";
    std::ofstream(path_) << "old content\n";
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::size_t files_in_dir() const {
    return static_cast<std::size_t>(
        std::distance(fs::directory_iterator(dir_), fs::directory_iterator()));
  }

  fs::path dir_;
  fs::path path_;
};

TEST_F(FileReplaceTest, ReplacesTheWholeContent) {
  ASSERT_TRUE(replace_file_contents(path_.string(), "new\n").ok());
  EXPECT_EQ(read_file(path_), "new\n");
  ASSERT_TRUE(replace_file_contents(path_.string(), "").ok());
  EXPECT_EQ(read_file(path_), "");
  EXPECT_EQ(files_in_dir(), 1u);
}

// A write that fails half-way (here: the file-size limit) leaves the old content and no
// temporary file behind.
TEST_F(FileReplaceTest, AFailedWriteLeavesTheOldFile) {
  // Each limit runs in a forked child so the file-size limit binds only that process. SIGXFSZ is
  // ignored so that a write past the limit fails with an error instead of killing the child, and
  // exit code 3 means the call reported failure. The 65,536-byte text fails at 0, 100 or 40,000
  // bytes.
  const std::string big(1 << 16, 'x');
  for (rlim_t limit : {rlim_t{0}, rlim_t{100}, rlim_t{40000}}) {
    SCOPED_TRACE(limit);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      std::signal(SIGXFSZ, SIG_IGN);
      const rlimit rl{limit, limit};
      ::setrlimit(RLIMIT_FSIZE, &rl);
      _exit(replace_file_contents(path_.string(), big).ok() ? 0 : 3);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 3);
    EXPECT_EQ(read_file(path_), "old content\n");
    EXPECT_EQ(files_in_dir(), 1u);
  }
}

// Mode 0444 has no write bit at all, so the replace is refused before any temporary file is
// created.
TEST_F(FileReplaceTest, RefusesWhatItShouldNotReplace) {
  ::chmod(path_.c_str(), 0444);
  auto read_only = replace_file_contents(path_.string(), "new\n");
  ASSERT_FALSE(read_only.ok());
  EXPECT_EQ(read_only.error().message(), "IO error: the file is read-only");
  EXPECT_EQ(read_file(path_), "old content\n");

  // The folder is not a regular file, and the missing path fails at stat; neither must create
  // anything.
  EXPECT_FALSE(replace_file_contents(dir_.string(), "new\n").ok());
  EXPECT_FALSE(replace_file_contents((dir_ / "missing").string(), "new\n").ok());
  EXPECT_FALSE(fs::exists(dir_ / "missing"));
  EXPECT_EQ(files_in_dir(), 1u);
}

// Only names of the form ".settings.toml.tmp-" plus exactly six letters or digits are removed: a
// shorter suffix, another file's prefix, a missing leading dot or an extra suffix keep the file.
TEST_F(FileReplaceTest, RemovesTemporaryFilesThatEarlierRewritesLeft) {
  const char* leftovers[] = {".settings.toml.tmp-Ab12Cd", ".settings.toml.tmp-zzzzzz"};
  const char* kept[] = {".settings.toml.tmp-short", ".other.toml.tmp-Ab12Cd",
                        "settings.toml.tmp-Ab12Cd", ".settings.toml.tmp-Ab12Cd.bak"};
  for (const char* name : leftovers)
    std::ofstream(dir_ / name) << "[broker]\n";
  for (const char* name : kept)
    std::ofstream(dir_ / name) << "keep\n";
  // A folder and a link of the pattern are not ours to remove.
  fs::create_directory(dir_ / ".settings.toml.tmp-Folder");
  fs::create_symlink(path_, dir_ / ".settings.toml.tmp-Linked");

  ASSERT_TRUE(replace_file_contents(path_.string(), "new\n").ok());
  EXPECT_EQ(read_file(path_), "new\n");
  for (const char* name : leftovers)
    EXPECT_FALSE(fs::exists(dir_ / name)) << name;
  for (const char* name : kept)
    EXPECT_EQ(read_file(dir_ / name), "keep\n") << name;
  EXPECT_TRUE(fs::is_directory(dir_ / ".settings.toml.tmp-Folder"));
  EXPECT_TRUE(fs::is_symlink(dir_ / ".settings.toml.tmp-Linked"));
}

}  // namespace
}  // namespace tidedesk
