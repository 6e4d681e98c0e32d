// Owned folders against other processes: one that still holds its folder, and ones that
// ended without removing theirs.
#include "base/owned_folder.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace qb {
namespace {

namespace fs = std::filesystem;

// Marks the folders that OwnedFolder::make may clear away; one without it is left alone.
constexpr char kPrefix[] = "qb-owned-";

class OwnedFolderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    base_ = fs::temp_directory_path() / ("qb-owned-folder-test-" + std::to_string(::getpid()));
    fs::remove_all(base_);
    fs::create_directories(base_);
  }
  void TearDown() override {
    // Children kept running sit in pause() and would outlive the test, so they are killed and
    // reaped before their folders go.
    for (pid_t child : children_) {
      ::kill(child, SIGKILL);
      ::waitpid(child, nullptr, 0);
    }
    fs::remove_all(base_);
  }

  // A folder made by another process, with one file in it; that process goes on running
  // (and holding it) when `keep_running`, else it has ended.
  fs::path folder_of_another_process(bool keep_running) {
    // The pipe carries the folder's path back and also tells the parent when the folder and its
    // file exist. The path ends with a newline, so the parent can stop reading while a child that
    // keeps running still has its end open.
    int pipe_ends[2];
    EXPECT_EQ(::pipe(pipe_ends), 0);
    const pid_t child = ::fork();
    if (child == 0) {
      // The child ends by _exit or SIGKILL, neither of which runs destructors, so its folder stays
      // on disk as it would after a crash.
      Expected<OwnedFolder> folder = OwnedFolder::make({base_.string()}, kPrefix);
      // A failure in the child sends an empty path, which the parent's check reports; a failed
      // expectation in the child would be lost with it.
      std::string path = folder ? folder->path() : "";
      if (folder) std::ofstream(path + "/picture.png") << "png";
      path += "\n";
      (void)!::write(pipe_ends[1], path.data(), path.size());
      if (keep_running) ::pause();
      ::_exit(0);
    }
    ::close(pipe_ends[1]);
    std::string path;
    char c;
    while (::read(pipe_ends[0], &c, 1) == 1 && c != '\n') path += c;
    ::close(pipe_ends[0]);
    // A child that should have ended is reaped before the path is returned, so the caller can rely
    // on its being gone.
    if (keep_running) {
      children_.push_back(child);
    } else {
      ::waitpid(child, nullptr, 0);
    }
    EXPECT_FALSE(path.empty());
    return path;
  }

  fs::path base_;
  std::vector<pid_t> children_;
};

TEST_F(OwnedFolderTest, IsPrivateAndRemovedWithItsFiles) {
  // The first base does not exist, so make must pass over it and use the second.
  Expected<OwnedFolder> folder = OwnedFolder::make({(base_ / "missing").string(), base_.string()}, kPrefix);
  ASSERT_TRUE(folder) << folder.error();
  EXPECT_EQ(fs::path(folder->path()).parent_path(), base_) << "the first base that allows it";
  EXPECT_EQ(fs::path(folder->path()).filename().string().rfind(kPrefix, 0), 0u);
  struct stat info;
  ASSERT_EQ(::stat(folder->path().c_str(), &info), 0);
  // Only the owner may list, enter or change the folder.
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  std::ofstream(folder->path() + "/tray-1.png") << "png";
  folder->remove();
  EXPECT_FALSE(fs::exists(folder->path()));
}

TEST_F(OwnedFolderTest, FoldersLeftByEndedProcessesGoAndOnesInUseStay) {
  const fs::path in_use = folder_of_another_process(true);
  const fs::path left_behind = folder_of_another_process(false);
  // Carries the prefix, but no process holds it.
  const fs::path unlocked = base_ / (std::string(kPrefix) + "x1y2z3");  // as an older program left it
  fs::create_directory(unlocked);
  std::ofstream(unlocked / "tray-7.png") << "png";
  const fs::path other = base_ / "another-folder";
  fs::create_directory(other);

  // Making a folder also sweeps the base, and the checks below look at what that one call removed
  // and kept.
  Expected<OwnedFolder> own = OwnedFolder::make({base_.string()}, kPrefix);
  ASSERT_TRUE(own) << own.error();

  EXPECT_FALSE(fs::exists(left_behind));
  EXPECT_FALSE(fs::exists(unlocked));
  EXPECT_TRUE(fs::exists(in_use / "picture.png")) << "the folder of a running process is never removed";
  EXPECT_TRUE(fs::exists(other));
  EXPECT_TRUE(fs::exists(own->path()));

  // A later start finds this process's folder in use too, also when the same process asks.
  const fs::path later = folder_of_another_process(false);
  // The child's own make swept the same base while this process held its folder.
  EXPECT_TRUE(fs::exists(own->path()));
  // This sweep runs in the process that holds the first folder, and must spare it while clearing
  // the child's.
  Expected<OwnedFolder> second = OwnedFolder::make({base_.string()}, kPrefix);
  ASSERT_TRUE(second) << second.error();
  EXPECT_FALSE(fs::exists(later)) << "its process has ended";
  EXPECT_TRUE(fs::exists(own->path()));
  own->remove();
  second->remove();
}

TEST_F(OwnedFolderTest, NoBaseAllowsItGivesTheSystemsText) {
  Expected<OwnedFolder> folder = OwnedFolder::make({(base_ / "missing").string()}, kPrefix);
  ASSERT_FALSE(folder);
  // With no base left to try, the error is the system's text for the failed attempt, here ENOENT.
  EXPECT_EQ(folder.error(), "No such file or directory");
}

}  // namespace
}  // namespace qb
