// ydotool through a fake program on PATH that records its arguments.
#include "insertion/ydotool.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "insertion/paste.h"

namespace qb {
namespace {

class FakeYdotool : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp fills in the X characters in place, so this has to be a writable array and not a
    // pointer to a literal.
    char pattern[] = "/tmp/qb-ydotool.XXXXXX";
    folder = mkdtemp(pattern);
    // The new folder is the whole PATH, so a ydotool installed on the machine cannot be found. The
    // fake gets by with /bin/sh and its built-in commands.
    setenv("PATH", folder.c_str(), 1);
  }
  void TearDown() override { std::system(("rm -rf " + folder).c_str()); }
  // A fake that writes its arguments, one a line, then runs `body`.
  void install(const std::string& body) {
    std::string path = folder + "/ydotool";
    // The stream is a temporary, closed at the end of the statement, so the script is complete
    // before anything runs it.
    std::ofstream(path) << "#!/bin/sh\nfor a in \"$@\"; do echo \"$a\"; done > " << folder
                        << "/args\n" << body << "\n";
    chmod(path.c_str(), 0755);
  }
  std::string recorded() {
    std::ifstream in(folder + "/args");
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  std::string folder;
};

TEST_F(FakeYdotool, GetsTheKeyCodeWordsAndSucceedsOnExitZero) {
  install("exit 0");
  YdotoolRun run = run_ydotool(ydotool_words(PasteKeys::CtrlShiftV));
  EXPECT_TRUE(run.succeeded);
  EXPECT_FALSE(run.start_error);
  // 29 is left Ctrl, 42 left Shift and 47 the V key. They go down in that order and come up in
  // reverse, so V is pressed and released while both modifiers are held.
  EXPECT_EQ(recorded(), "key\n29:1\n42:1\n47:1\n47:0\n42:0\n29:0\n");
}

TEST_F(FakeYdotool, AFailureGivesItsTrimmedErrorOutput) {
  install("printf '  no daemon \\n\\377' >&2; exit 1");
  YdotoolRun run = run_ydotool({"key", "57:1", "57:0"});
  EXPECT_FALSE(run.succeeded);
  // Only the outer spaces go; the space and newline before the last byte are inside the text and
  // stay. Octal 377 is the byte 0xFF, which is never valid UTF-8, so it becomes the replacement
  // character U+FFFD.
  EXPECT_EQ(run.error_output, "no daemon \n\xEF\xBF\xBD");
}

TEST_F(FakeYdotool, AMissingProgramIsAStartError) {
  // Nothing was installed, so the folder on PATH is empty and the program cannot be started at
  // all.
  YdotoolRun run = run_ydotool({"key"});
  ASSERT_TRUE(run.start_error);
  EXPECT_FALSE(run.start_error->empty());
  EXPECT_FALSE(run.succeeded);
}

}  // namespace
}  // namespace qb
