/*
 * Exercises the reading of small regular files, the sweep of leftover temporary files and the
 * wording of read failures against a real folder on disk. The fixture gives a test its own empty
 * folder and deletes it afterwards. Test files are written with write_file_atomic under ASSERT, so
 * a failed setup stops the test before a read can mislead. Pipes, folders, links and devices stand
 * in for what a path may name besides a plain file.
 */
#include "base/files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

namespace qb {
namespace {

namespace fs = std::filesystem;
using Kind = ReadFailure::Kind;

class ReadRegularFile : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name together keep tests that run at the same time in separate
    // processes out of one another's folder.
    dir_ = fs::temp_directory_path() / ("qb-files-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Process ids come round again, so a run that was killed before TearDown may have left a
    // folder of this name.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string path(const char* name) const { return (dir_ / name).string(); }

  fs::path dir_;
};

TEST_F(ReadRegularFile, GivesTheWholeFileUpToTheLimit) {
  ASSERT_TRUE(write_file_atomic(path("three"), "abc", 0600));
  ASSERT_TRUE(write_file_atomic(path("empty"), "", 0600));
  fs::create_symlink(path("three"), path("link"));
  // The limit is inclusive: three bytes pass a limit of 3, and an empty file passes a limit of 0.
  EXPECT_EQ(*read_regular_file(path("three"), 3), "abc");
  EXPECT_EQ(*read_regular_file(path("empty"), 0), "");
  EXPECT_EQ(*read_regular_file(path("link"), 3), "abc");  // links are followed
}

TEST_F(ReadRegularFile, FailsAtOnceOnWhatItMustNotRead) {
  ASSERT_TRUE(write_file_atomic(path("three"), "abc", 0600));
  ASSERT_EQ(::mkfifo(path("fifo").c_str(), 0600), 0);
  fs::create_directory(path("folder"));
  // The link points to itself, so resolving it ends in ELOOP.
  fs::create_symlink(path("loop"), path("loop"));
  struct Case {
    std::string path;
    size_t limit;
    Kind kind;
    // Compared only when the kind is Unreadable.
    int error;
  } cases[] = {
      {path("missing"), 10, Kind::Missing, ENOENT},
      {path("three") + "/below", 10, Kind::Missing, ENOTDIR},
      {path("three"), 2, Kind::TooLarge, 0},
      // Its size says 0: the limit holds while reading too.
      {"/proc/self/status", 10, Kind::TooLarge, 0},
      {path("fifo"), 10, Kind::NotRegular, 0},  // no writer: a blocking open would wait for one
      {path("folder"), 10, Kind::NotRegular, 0},
      {"/dev/zero", 10, Kind::NotRegular, 0},
      {path("loop"), 10, Kind::Unreadable, ELOOP},
      {std::string(5000, 'x'), 10, Kind::Unreadable, ENAMETOOLONG},
  };
  for (const Case& c : cases) {
    // Cut short because one of the paths is 5000 characters long.
    SCOPED_TRACE(c.path.substr(0, 80));
    Expected<std::string, ReadFailure> text = read_regular_file(c.path, c.limit);
    ASSERT_FALSE(text);
    EXPECT_EQ(text.error().kind, c.kind);
    if (c.kind == Kind::Unreadable) {
      EXPECT_EQ(text.error().error, c.error);
    }
  }
}

// The id of a process that has ended.
pid_t ended_process() {
  // The child leaves through _exit, which skips the exit handlers and stream buffers it copied
  // from the test process. It must be reaped before its id is used, since an ended child that
  // nobody waited for still occupies its id.
  const pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  ::waitpid(child, nullptr, 0);
  return child;
}

TEST_F(ReadRegularFile, OnlyTheTemporaryFilesOfEndedWritersAreRemoved) {
  const std::string dead = std::to_string(ended_process());
  const std::string parent = std::to_string(::getppid());
  const std::string own = std::to_string(::getpid());
  // Both names have the full form, a base name, ".tmp-", the writer's id, a dash and a number, and
  // their writer has ended.
  const std::vector<std::string> removed = {"settings.json.tmp-" + dead + "-0", "session.tmp-" + dead + "-12"};
  // The last four carry the dead id too, but each breaks the form in one place: no number, a
  // letter before the id, a letter after the number, or no base name.
  const std::vector<std::string> kept = {
      "settings.json",
      "settings.json.tmp-" + parent + "-3",  // its writer runs
      "session.tmp-" + own + "-0",           // written by this process
      "notes.tmp-" + dead,                   // not a name of ours
      "notes.tmp-x" + dead + "-1",
      "notes.tmp-" + dead + "-1b",
      ".tmp-" + dead + "-1",
  };
  for (const auto& name : removed) ASSERT_TRUE(write_file_atomic(path(name.c_str()), "x", 0600));
  for (const auto& name : kept) ASSERT_TRUE(write_file_atomic(path(name.c_str()), "x", 0600));
  // The name fits the removal pattern in full, so its being a folder is the one thing that keeps
  // it.
  const std::string folder = "folder.tmp-" + dead + "-0";
  fs::create_directory(path(folder.c_str()));

  remove_orphaned_temp_files(dir_.string());

  for (const auto& name : removed) EXPECT_FALSE(fs::exists(path(name.c_str()))) << name;
  for (const auto& name : kept) EXPECT_TRUE(fs::exists(path(name.c_str()))) << name;
  EXPECT_TRUE(fs::is_directory(path(folder.c_str()))) << "only files are removed";
  remove_orphaned_temp_files(path("missing"));  // nothing to do, no failure
}

// The reader of small files (launchers, desktop configuration, the keyboard permission)
// reads the same way: what is not a small regular file gives nothing, at once.
TEST_F(ReadRegularFile, SmallFilesAreReadTheSameWay) {
  ASSERT_TRUE(write_file_atomic(path("three"), "abc", 0600));
  // One byte over the limit, the smallest size that must be refused.
  ASSERT_TRUE(write_file_atomic(path("large"), std::string(kSmallFileLimit + 1, 'x'), 0600));
  ASSERT_EQ(::mkfifo(path("fifo").c_str(), 0600), 0);
  EXPECT_EQ(read_file(path("three")), "abc");
  for (const std::string& unreadable : {path("large"), path("fifo"), std::string("/dev/zero"), dir_.string()}) {
    EXPECT_EQ(read_file(unreadable), std::nullopt) << unreadable;
  }
}

TEST(ReadFailureText, SaysWhatWentWrong) {
  EXPECT_EQ(describe(ReadFailure{Kind::Missing, ENOENT}), "missing");
  EXPECT_EQ(describe(ReadFailure{Kind::NotRegular}), "not a regular file");
  EXPECT_EQ(describe(ReadFailure{Kind::TooLarge}), "too large");
  // Only this kind turns its errno into the system's text; the others have fixed words.
  EXPECT_EQ(describe(ReadFailure{Kind::Unreadable, EACCES}), "Permission denied");
}

}  // namespace
}  // namespace qb
