#include "base/files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>

namespace qb {
namespace {

namespace fs = std::filesystem;
using Kind = ReadFailure::Kind;

class ReadRegularFile : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("qb-files-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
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
  EXPECT_EQ(*read_regular_file(path("three"), 3), "abc");
  EXPECT_EQ(*read_regular_file(path("empty"), 0), "");
  EXPECT_EQ(*read_regular_file(path("link"), 3), "abc");  // links are followed
}

TEST_F(ReadRegularFile, FailsAtOnceOnWhatItMustNotRead) {
  ASSERT_TRUE(write_file_atomic(path("three"), "abc", 0600));
  ASSERT_EQ(::mkfifo(path("fifo").c_str(), 0600), 0);
  fs::create_directory(path("folder"));
  fs::create_symlink(path("loop"), path("loop"));
  struct Case {
    std::string path;
    size_t limit;
    Kind kind;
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
    SCOPED_TRACE(c.path.substr(0, 80));
    Expected<std::string, ReadFailure> text = read_regular_file(c.path, c.limit);
    ASSERT_FALSE(text);
    EXPECT_EQ(text.error().kind, c.kind);
    if (c.kind == Kind::Unreadable) {
      EXPECT_EQ(text.error().error, c.error);
    }
  }
}

// The reader of small files (launchers, desktop configuration, the keyboard permission)
// reads the same way: what is not a small regular file gives nothing, at once.
TEST_F(ReadRegularFile, SmallFilesAreReadTheSameWay) {
  ASSERT_TRUE(write_file_atomic(path("three"), "abc", 0600));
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
  EXPECT_EQ(describe(ReadFailure{Kind::Unreadable, EACCES}), "Permission denied");
}

}  // namespace
}  // namespace qb
