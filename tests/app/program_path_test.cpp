// The program's own path and its form in a desktop entry.
#include "app/program_path.h"

#include <gtest/gtest.h>

#include <string_view>
#include <utility>

#include "tests/support/scoped_env.h"

namespace qb {
namespace {

using test::ScopedEnv;

TEST(LauncherProgram, IsThisExecutableWithoutAnAppImage) {
  // An empty APPIMAGE counts as not set, so the result is the path of the running test program.
  ScopedEnv appimage("APPIMAGE", "");
  EXPECT_TRUE(launcher_program().ends_with("/program_path_test")) << launcher_program();
}

TEST(DesktopExecProgram, QuotingFollowsTheDesktopEntryRules) {
  // Inside quotes a '"', '$', backtick or backslash gets a backslash, and each backslash is then
  // doubled by the file's own string escaping: '$' becomes \\$ and one backslash becomes four. '%'
  // is doubled because it starts a field code. A newline is written as \n, so it cannot begin a
  // new entry.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"/usr/bin/quorbell", "/usr/bin/quorbell"},
      {"/opt/Q-1.2_x+y/quorbell", "/opt/Q-1.2_x+y/quorbell"},
      {"/home/a b/quorbell", "\"/home/a b/quorbell\""},
      {"/x/\"$`\\%/q", "\"/x/\\\\\"\\\\$\\\\`\\\\\\\\%%/q\""},
      {"/x/a\nExec=evil", "\"/x/a\\nExec=evil\""},
      {"/x/tab\there", "\"/x/tab\\there\""},
      {"", "\"\""},
  };
  for (const auto& [program, written] : cases) EXPECT_EQ(desktop_exec_program(program), written) << program;
}

}  // namespace
}  // namespace qb
