// The probes behind setup_info, each on fixed inputs: os-release files under a root folder of
// the test's own, the session's XDG_CURRENT_DESKTOP, and the tray extension's folders of the
// system and of the home folder.
#include "commands/info_commands.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "app/desktop_session.h"
#include "tests/support/scoped_env.h"

namespace qb {
namespace {

namespace fs = std::filesystem;

// Checks three probes against inputs the test makes itself: the distribution family, the desktop
// word and the presence of a tray extension. Each test walks a table of cases, builds the folders
// or sets the environment variable for one case, and compares the probe's result. The file probes
// take their root and home folders as arguments, which keeps the machine's own files out of the
// results. Cases reuse the same folder names, so each must ask the fixture for a fresh folder
// before it writes.
constexpr const char* kUpstream = "appindicatorsupport@rgcjonas.gmail.com";
constexpr const char* kUbuntus = "ubuntu-appindicators@ubuntu.com";

// The process id in the folder's name keeps test processes running at the same time apart. The
// folder is cleared before as well as after, as a run that was cut short may have left one under
// the same id.
class SetupProbes : public ::testing::Test {
 protected:
  void SetUp() override {
    base_ = fs::temp_directory_path() / ("setup-probes-" + std::to_string(::getpid()));
    fs::remove_all(base_);
  }
  void TearDown() override { fs::remove_all(base_); }

  // A fresh folder below the test's own.
  fs::path folder(const std::string& name) {
    fs::path made = base_ / name;
    // Without this a case would see the files of the one before: the extension left by "upstream's
    // for the system" would make "another extension" come out as installed.
    fs::remove_all(made);
    fs::create_directories(made);
    return made;
  }

  fs::path base_;
};

// The stream is a temporary that closes at the end of its statement, so the text is in the file
// before a probe reads it.
void write(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << text;
}

TEST_F(SetupProbes, TheDistributionFamilyComesFromTheIdLinesOfOsRelease) {
  struct Case {
    std::string name;
    std::string os_release;
    std::string family;
  };
  // A family can come from either line: "linuxmint" names none itself, but its ID_LIKE "ubuntu
  // debian" gives "debian". Fedora is tried ahead of debian, so "ID=debian" with "ID_LIKE=fedora"
  // gives "fedora".
  const std::vector<Case> cases = {
      {"fedora", "NAME=\"Fedora Linux\"\nVERSION=\"40 (Workstation Edition)\"\nID=fedora\nVERSION_ID=40\n", "fedora"},
      {"rhel alone", "NAME=\"Red Hat Enterprise Linux\"\nID=\"rhel\"\nVERSION_ID=\"9.4\"\n", "fedora"},
      {"rocky", "ID=\"rocky\"\nID_LIKE=\"rhel centos fedora\"\n", "fedora"},
      {"ubuntu alone", "NAME=\"Ubuntu\"\nID=ubuntu\n", "debian"},
      {"linux mint", "ID=linuxmint\nID_LIKE=\"ubuntu debian\"\n", "debian"},
      {"debian", "PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nVERSION_ID=\"12\"\nID=debian\n", "debian"},
      {"arch", "NAME=\"Arch Linux\"\nID=arch\nBUILD_ID=rolling\n", "arch"},
      {"manjaro", "ID=manjaro\nID_LIKE=arch\n", "arch"},
      {"opensuse tumbleweed", "ID=\"opensuse-tumbleweed\"\nID_LIKE=\"opensuse suse\"\n", "suse"},
      {"opensuse leap alone", "ID=\"opensuse-leap\"\n", "suse"},
      {"none of them", "NAME=NixOS\nID=nixos\nVERSION_ID=\"24.05\"\n", ""},
      // Only lines that begin with "id=" or "id_like=" count, whatever case the file uses.
      {"names in other lines", "NAME=\"Fedora\"\nPRETTY_NAME=\"Debian\"\nID=nixos\nVARIANT_ID=arch\n", ""},
      {"an indented line", "  ID=fedora\n", ""},
      {"upper-case value", "ID=Fedora\n", "fedora"},
      {"lower-case keys", "id=debian\n", "debian"},
      // The families in their own order, not the file's.
      {"debian like fedora", "ID=debian\nID_LIKE=fedora\n", "fedora"},
      {"no line break at the end", "ID=arch", "arch"},
      {"empty", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path root = folder("root");
    write(root / "etc/os-release", c.os_release);
    EXPECT_EQ(os_release_family(root), c.family);
  }

  // As most systems have it: a link to the vendor's file.
  const fs::path linked = folder("linked");
  write(linked / "usr/lib/os-release", "ID=ubuntu\nID_LIKE=debian\n");
  fs::create_directories(linked / "etc");
  // The target is relative to the link's own folder: from etc it leads to usr/lib under the test's
  // root, not to the machine's file.
  fs::create_symlink("../usr/lib/os-release", linked / "etc/os-release");
  EXPECT_EQ(os_release_family(linked), "debian");

  EXPECT_EQ(os_release_family(folder("without")), "") << "no file";
  const fs::path folder_in_place = folder("folder-in-place");
  // Here the path exists but cannot be read as a file; the answer is the same empty family as for
  // a missing one.
  fs::create_directories(folder_in_place / "etc/os-release");
  EXPECT_EQ(os_release_family(folder_in_place), "") << "a folder where the file should be";
}

TEST_F(SetupProbes, TheDesktopWordComesFromTheSessionsDesktopNames) {
  struct Case {
    std::optional<std::string> current_desktop;  // none: unset
    std::string word;
  };
  // A list can name more than one desktop: "Budgie:GNOME" must give "budgie", not "gnome", while
  // "ubuntu:GNOME" gives "gnome". Empty, unset and unlisted names all end as "other".
  const std::vector<Case> cases = {
      {"ubuntu:GNOME", "gnome"},     {"GNOME", "gnome"},         {"KDE", "kde"},
      {"X-Cinnamon", "cinnamon"},    {"Budgie:GNOME", "budgie"}, {"XFCE", "xfce"},
      {"MATE", "mate"},              {"Unity", "other"},         {"", "other"},
      {std::nullopt, "other"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.current_desktop.value_or("unset"));
    // Set before the probe runs, as current_desktop() takes its value from the environment; a null
    // pointer stands for the unset case.
    test::ScopedEnv desktop("XDG_CURRENT_DESKTOP", c.current_desktop ? c.current_desktop->c_str() : nullptr);
    EXPECT_EQ(desktop_word(current_desktop()), c.word);
  }
}

TEST_F(SetupProbes, TheTrayExtensionCountsInTheSystemsFolderOrTheHomeFolder) {
  // No leading slash: joining an absolute path to a folder would drop the folder and point at the
  // real system.
  const std::string kSystem = "usr/share/gnome-shell/extensions/";
  const std::string kHome = ".local/share/gnome-shell/extensions/";
  struct Case {
    std::string name;
    std::vector<std::string> under_root;
    std::vector<std::string> under_home;
    bool installed;
  };
  // The last two rows swap the places: each path counts under its own base alone, so a home path
  // below the root finds nothing.
  const std::vector<Case> cases = {
      {"nowhere", {}, {}, false},
      {"upstream's for the system", {kSystem + kUpstream}, {}, true},
      {"ubuntu's for the system", {kSystem + kUbuntus}, {}, true},
      {"upstream's in the home folder", {}, {kHome + kUpstream}, true},
      {"ubuntu's in the home folder", {}, {kHome + kUbuntus}, true},
      {"another extension", {kSystem + "dash-to-dock@micxgx.gmail.com"}, {kHome + "ding@rastersoft.com"}, false},
      {"the home folder's path under the root", {kHome + kUpstream}, {}, false},
      {"the system's path under the home folder", {}, {kSystem + kUbuntus}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path root = folder("root");
    const fs::path home = folder("home");
    for (const std::string& path : c.under_root) fs::create_directories(root / path);
    for (const std::string& path : c.under_home) fs::create_directories(home / path);
    EXPECT_EQ(tray_extension_installed(root, home.string()), c.installed);
  }

  // Any entry of the name counts, a link whose target is gone too.
  const fs::path root = folder("root");
  // Creating a link does not create its parent folders, so they are made first.
  fs::create_directories(root / kSystem);
  fs::create_symlink("/nonexistent", root / kSystem / kUpstream);
  // The home folder is empty, so the true answer can come only from the dangling link. A check
  // that follows links would report it as absent.
  EXPECT_TRUE(tray_extension_installed(root, folder("home").string()));
}

}  // namespace
}  // namespace qb
