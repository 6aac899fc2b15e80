// The desktop entry that deep-link registration writes, read back the way
// the desktop reads it: GIO launches it for a "kalvora" link, and the program
// file it names (an AppImage, wherever it sits) gets the link.
#include <gio/gdesktopappinfo.h>
#include <gio/gio.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "app/core.h"
#include "minisign_cli.h"
#include "test_support.h"

namespace shell::detail {
namespace {

using kalvora::testing::read_file;
using kalvora::testing::write_file;
namespace fs = std::filesystem;

// GLib reads the XDG folders once, so they are set before any test runs.
const fs::path kRoot = [] {
  char dir[] = "/tmp/kalvora-deep-link-XXXXXX";
  if (!mkdtemp(dir)) std::abort();
  for (const char* sub : {"data", "config"}) fs::create_directory(fs::path(dir) / sub);
  setenv("XDG_DATA_HOME", (std::string(dir) + "/data").c_str(), 1);
  setenv("XDG_CONFIG_HOME", (std::string(dir) + "/config").c_str(), 1);
  // What a package installs: a launcher that declares the scheme, and one of
  // another program under an id of its own that does not.
  const fs::path system = fs::path(dir) / "system" / "applications";
  fs::create_directories(system);
  const std::string launcher = "[Desktop Entry]\nType=Application\nName=Kalvora\nExec=/bin/true %u\n";
  write_file(system / "app.kalvora.Packaged.desktop", launcher + "MimeType=x-scheme-handler/kalvora;\n");
  write_file(system / "app.kalvora.OtherTypes.desktop", launcher + "MimeType=text/plain;\n");
  write_file(system / "app.kalvora.HiddenByUser.desktop", launcher + "MimeType=x-scheme-handler/kalvora;\n");
  // Ahead of the system's own folders, which hold the MIME database GIO needs.
  const char* system_dirs = getenv("XDG_DATA_DIRS");
  setenv("XDG_DATA_DIRS",
         (std::string(dir) +
          "/system:" + (system_dirs && *system_dirs ? system_dirs : "/usr/local/share:/usr/share"))
             .c_str(),
         1);
  return fs::path(dir);
}();

// What the runtime sets when this program runs from an AppImage: the file,
// and the image's folder, which holds the program's own file (here, this
// test's, which stands for it).
const fs::path kOwnFolder = fs::path(self_exe()).parent_path();
void run_from_appimage(const fs::path& appimage) {
  setenv("APPIMAGE", appimage.c_str(), 1);
  setenv("APPDIR", kOwnFolder.c_str(), 1);
}
void run_from_no_appimage() {
  unsetenv("APPIMAGE");
  unsetenv("APPDIR");
}

Settings settings() {
  Settings s;
  s.product_name = "Kalvora";
  s.app_id = "app.kalvora.DeepLinkTest";
  s.deep_link_schemes = {"kalvora"};
  return s;
}

TEST(DeepLinkEntry, TheDesktopStartsTheAppImageWhereverItIs) {
  const std::vector<std::string> folders = {"plain",
                                            "with space",
                                            "quote\"and`tick",
                                            "dollar$HOME",
                                            "back\\slash",
                                            "all \" ` $ \\ ' ; & | * ? [x] ~ # =",
                                            "\u00fcn\u00ef c\u00f6d\u00e9"};
  const std::string link = "kalvora://auth/callback?token=a%20b";
  for (const auto& folder : folders) {
    SCOPED_TRACE(folder);
    const fs::path dir = kRoot / "apps" / folder;
    fs::create_directories(dir);
    const fs::path appimage = dir / "Kalvora.AppImage";
    const fs::path record = kRoot / "ran.txt";
    fs::remove(record);
    write_file(appimage, "#!/bin/sh\nprintf '%s\\n' \"$0\" \"$@\" > '" + record.string() + "'\n");
    fs::permissions(appimage, fs::perms(0755));
    run_from_appimage(appimage);

    auto registered = AppHandle::headless(settings()).register_deep_link_schemes();
    ASSERT_TRUE(registered) << registered.error();
    GError* error = nullptr;
    ASSERT_TRUE(g_app_info_launch_default_for_uri(link.c_str(), nullptr, &error)) << error->message;
    ASSERT_TRUE(
        kalvora::testing::eventually([&] { return fs::exists(record) && fs::file_size(record) > 0; }));
    EXPECT_EQ(read_file(record), appimage.string() + "\n" + link + "\n");
  }
  run_from_no_appimage();
}

// A program started from a terminal or an editor that is itself an AppImage
// inherits that one's APPIMAGE and APPDIR. Its entry must start this program,
// not the other one: the AppImage counts only when this program's own file
// lies inside the folder the runtime named.
TEST(DeepLinkEntry, AnAppImageCountsOnlyWhenThisProgramLiesInsideIt) {
  const fs::path other = kRoot / "Other Editor.AppImage";
  write_file(other, "#!/bin/sh\necho another program\n");
  fs::permissions(other, fs::perms(0755));
  const fs::path other_mount = kRoot / "mount_other";
  fs::create_directories(other_mount / "usr" / "bin");
  const fs::path link_to_own = kRoot / "link-to-own-folder";
  fs::create_symlink(kOwnFolder, link_to_own);
  const fs::path ours = kRoot / "Kalvora.AppImage";
  write_file(ours, "#!/bin/sh\necho this program\n");
  fs::permissions(ours, fs::perms(0755));
  const std::string exe = self_exe();
  struct Case {
    const char* name;
    fs::path appimage;
    std::optional<fs::path> appdir;
    std::string program;
  };
  const std::vector<Case> cases = {
      {"APPIMAGE without APPDIR", other, std::nullopt, exe},
      {"another AppImage's folder", other, other_mount, exe},
      {"a folder that is not there", other, kRoot / "gone", exe},
      {"the root folder, which holds everything", other, fs::path("/"), exe},
      {"the folder this program lies in", ours, kOwnFolder, ours},
      {"a folder further up", ours, kOwnFolder.parent_path(), ours},
      {"a link to this program's folder", ours, link_to_own, ours},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    setenv("APPIMAGE", c.appimage.c_str(), 1);
    if (c.appdir)
      setenv("APPDIR", c.appdir->c_str(), 1);
    else
      unsetenv("APPDIR");
    EXPECT_EQ(program_file(), c.program);
    auto registered = AppHandle::headless(settings()).register_deep_link_schemes();
    ASSERT_TRUE(registered) << registered.error();
    const std::string entry = read_file(kRoot / "data" / "applications" / "app.kalvora.DeepLinkTest.desktop");
    EXPECT_THAT(entry, ::testing::HasSubstr("\nExec=" + exec_argument(c.program) + " %u\n"));
  }
  run_from_no_appimage();
  EXPECT_EQ(read_file(other), "#!/bin/sh\necho another program\n");
}

// A packaged launcher under the program's id stays the one the menu shows:
// it becomes the handler and no entry of the program's own hides it, not even
// one an earlier run left; a launcher that does not declare the scheme is not
// taken for one.
TEST(DeepLinkEntry, APackagedLauncherIsMadeTheHandlerAndKeptInTheMenu) {
  // What the user's folder holds under the id before the program starts: an
  // entry an earlier run wrote, or a copy of the launcher the user hid with a
  // menu editor (it keeps its icon), which is the user's and stays.
  const std::string earlier_run =
      "[Desktop Entry]\nType=Application\nName=Kalvora\nExec=/old/Kalvora.AppImage %u\n"
      "MimeType=x-scheme-handler/kalvora;\nNoDisplay=true\n";
  const std::string hidden_by_user =
      "[Desktop Entry]\nType=Application\nName=Kalvora\nExec=/bin/true %u\nIcon=app.kalvora.HiddenByUser\n"
      "MimeType=x-scheme-handler/kalvora;\nNoDisplay=true\n";
  enum class Then { Removed, Rewritten, Kept };
  struct Case {
    const char* app_id;
    const std::string& before;
    Then then;
  };
  for (const auto& c : {Case{"app.kalvora.Packaged", earlier_run, Then::Removed},
                        Case{"app.kalvora.OtherTypes", earlier_run, Then::Rewritten},
                        Case{"app.kalvora.HiddenByUser", hidden_by_user, Then::Kept}}) {
    SCOPED_TRACE(c.app_id);
    Settings s = settings();
    s.app_id = c.app_id;
    const fs::path own = kRoot / "data" / "applications" / (s.app_id + ".desktop");
    const fs::path installed = kRoot / "system" / "applications" / (s.app_id + ".desktop");
    fs::create_directories(own.parent_path());
    write_file(own, c.before);

    auto registered = AppHandle::headless(s).register_deep_link_schemes();
    ASSERT_TRUE(registered) << registered.error();

    GAppInfo* handler = g_app_info_get_default_for_type("x-scheme-handler/kalvora", FALSE);
    ASSERT_NE(handler, nullptr);
    // By id: with no entry in the user's folder the id is the installed one.
    const std::string handler_id = g_app_info_get_id(handler);
    g_object_unref(handler);
    EXPECT_EQ(handler_id, s.app_id + ".desktop");
    switch (c.then) {
      case Then::Removed:
        EXPECT_FALSE(fs::exists(own));
        EXPECT_TRUE(fs::exists(installed));
        break;
      case Then::Rewritten:
        ASSERT_TRUE(fs::exists(own));
        EXPECT_THAT(read_file(own), ::testing::Not(::testing::HasSubstr("/old/")));
        break;
      case Then::Kept:
        ASSERT_TRUE(fs::exists(own));
        EXPECT_EQ(read_file(own), c.before);
        break;
    }
  }
}

TEST(DeepLinkEntry, PathsTheDesktopCannotStartAreRefused) {
  for (const char* path : {"/tmp/two\nlines.AppImage", "/tmp/100%/Kalvora.AppImage"}) {
    run_from_appimage(path);
    auto registered = AppHandle::headless(settings()).register_deep_link_schemes();
    run_from_no_appimage();
    ASSERT_FALSE(registered) << path;
    EXPECT_THAT(registered.error(), ::testing::HasSubstr("characters a desktop entry cannot carry"));
  }
}

}  // namespace
}  // namespace shell::detail
