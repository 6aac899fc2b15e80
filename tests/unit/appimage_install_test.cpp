// Installing an update over a stand-in AppImage in a folder of its own: the
// plain file and the tar.gz archive, every failure putting the old program
// back, a full file system, and a process killed at any point of the install
// leaving the old or the new program whole at the path.
#include "update/appimage_install.h"

#include <fcntl.h>
#include <glib.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "minisign_cli.h"

namespace shell::detail {
namespace {

using kalvora::testing::read_file;
using kalvora::testing::write_file;
using ::testing::HasSubstr;
namespace fs = std::filesystem;

const std::string kOld = "#!/bin/sh\necho old program\n" + std::string(3000, 'o');
const std::string kNew = "#!/bin/sh\necho new program\n" + std::string(5000, 'n');

std::span<const std::uint8_t> bytes_of(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

fs::perms mode_of(const fs::path& p) { return fs::status(p).permissions() & fs::perms::all; }

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

void run(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  gint status = 0;
  ASSERT_TRUE(g_spawn_sync(nullptr, argv.data(), nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr, nullptr,
                           nullptr, &status, nullptr) &&
              g_spawn_check_wait_status(status, nullptr))
      << args[0];
}

// A folder with the stand-in AppImage and, beside it, the temporary folder
// the installer is given (TMPDIR is read once per process, so every test
// shares one, emptied by each).
class AppImageInstall : public ::testing::Test {
 protected:
  static fs::path tmp_root() {
    static const fs::path root = [] {
      char dir[] = "/tmp/kalvora-install-XXXXXX";
      if (!mkdtemp(dir)) std::abort();
      fs::create_directory(fs::path(dir) / "tmp");
      g_setenv("TMPDIR", (std::string(dir) + "/tmp").c_str(), TRUE);
      return fs::path(dir);
    }();
    return root;
  }

  void SetUp() override {
    ASSERT_STREQ(g_get_tmp_dir(), (tmp_root() / "tmp").c_str());
    dir_ = tmp_root() / ::testing::UnitTest::GetInstance()->current_test_info()->name();
    fs::create_directory(dir_);
    appimage_ = dir_ / "Kalvora.AppImage";
    write_file(appimage_, kOld);
    fs::permissions(appimage_, fs::perms(0750));
  }

  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
    for (const auto& e : fs::directory_iterator(tmp_root() / "tmp")) fs::remove_all(e.path(), ec);
  }

  // Nothing is left behind: the AppImage alone in its folder, no backup.
  void expect_clean() {
    EXPECT_EQ(names_in(dir_), std::vector<std::string>{"Kalvora.AppImage"});
    EXPECT_TRUE(names_in(tmp_root() / "tmp").empty());
  }

  // A tar.gz made by the tar command from (name, content, mode) entries.
  std::string archive(const std::vector<std::tuple<std::string, std::string, int>>& entries) {
    const fs::path src = dir_.parent_path() / (dir_.filename().string() + "-src");
    fs::create_directories(src);
    std::vector<std::string> args = {"tar", "-czf", (src / "update.tar.gz").string(), "-C", src.string()};
    for (const auto& [name, content, mode] : entries) {
      fs::create_directories((src / name).parent_path());
      write_file(src / name, content);
      fs::permissions(src / name, fs::perms(mode));
      args.push_back(name);
    }
    run(args);
    std::string bytes = read_file(src / "update.tar.gz");
    fs::remove_all(src);
    return bytes;
  }

  fs::path dir_;
  fs::path appimage_;
};

TEST_F(AppImageInstall, APlainFileTakesTheOldPermissionBits) {
  auto done = install_appimage(appimage_, bytes_of(kNew));
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ(read_file(appimage_), kNew);
  EXPECT_EQ(mode_of(appimage_), fs::perms(0750));
  expect_clean();
}

TEST_F(AppImageInstall, AnArchiveGivesItsFirstAppImageEntry) {
  const std::string bytes = archive({{"README", "read me", 0644},
                                     {"Kalvora-0.2.0/Kalvora.AppImage", kNew, 0755},
                                     {"Other.AppImage", "not this one", 0755}});
  ASSERT_EQ(bytes.substr(0, 3), "\x1f\x8b\x08");
  auto done = install_appimage(appimage_, bytes_of(bytes));
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ(read_file(appimage_), kNew);
  expect_clean();
}

// Whoever packed the archive chose its entry's mode, not the user: a 0644
// entry would leave a program that cannot be started, a 0777 one a program
// anyone may rewrite.
TEST_F(AppImageInstall, AnArchiveEntryTakesTheOldPermissionBitsNotItsOwn) {
  struct Case {
    int old_mode;
    int entry_mode;
  };
  for (const auto& c : std::vector<Case>{{0750, 0644}, {0755, 0777}, {0700, 0755}, {0755, 0600}}) {
    SCOPED_TRACE(testing::Message() << std::oct << "old " << c.old_mode << ", entry " << c.entry_mode);
    write_file(appimage_, kOld);
    fs::permissions(appimage_, fs::perms(c.old_mode));
    auto done = install_appimage(appimage_, bytes_of(archive({{"Kalvora.AppImage", kNew, c.entry_mode}})));
    ASSERT_TRUE(done) << done.error();
    EXPECT_EQ(read_file(appimage_), kNew);
    EXPECT_EQ(mode_of(appimage_), fs::perms(c.old_mode));
    expect_clean();
  }
}

TEST_F(AppImageInstall, ALinkIsFollowedToTheFileItNames) {
  const fs::path link = dir_ / "kalvora";
  fs::create_symlink("Kalvora.AppImage", link);
  auto done = install_appimage(link, bytes_of(kNew));
  ASSERT_TRUE(done) << done.error();
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(read_file(appimage_), kNew);
}

TEST_F(AppImageInstall, FailuresLeaveTheOldProgram) {
  fs::create_directory(dir_ / "Folder.AppImage");
  struct Case {
    const char* name;
    fs::path appimage;
    std::string update;
    std::string failure;
  };
  const std::vector<Case> cases = {
      {"an archive without an AppImage", appimage_,
       archive({{"README", "read me", 0644}, {"kalvora", kNew, 0755}}),
       "install: the update archive holds no .AppImage file"},
      {"an archive whose AppImage is a link", appimage_,
       [&] {
         const fs::path src = dir_.parent_path() / "link-src";
         fs::create_directories(src);
         fs::create_symlink("/usr/bin/env", src / "Kalvora.AppImage");
         run({"tar", "-czf", (src / "link.tar.gz").string(), "-C", src.string(), "Kalvora.AppImage"});
         std::string b = read_file(src / "link.tar.gz");
         fs::remove_all(src);
         return b;
       }(),
       "is not a regular file"},
      {"a gzip signature followed by garbage", appimage_,
       std::string("\x1f\x8b\x08", 3) + std::string(200, '\x55'), "install: cannot"},
      {"an archive cut short", appimage_,
       [&] {
         std::string b = archive({{"Kalvora.AppImage", std::string(200000, 'x'), 0755}});
         return b.substr(0, b.size() / 2);
       }(),
       "install: cannot"},
      {"no APPIMAGE", "", kNew, NOT_AN_APPIMAGE},
      {"an APPIMAGE that is a folder", dir_ / "Folder.AppImage", kNew, "is not a regular file"},
      {"an APPIMAGE that does not exist", dir_ / "Missing.AppImage", kNew, "cannot find the AppImage"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    struct stat before {};
    ASSERT_EQ(stat(appimage_.c_str(), &before), 0);
    auto done = install_appimage(c.appimage, bytes_of(c.update));
    ASSERT_FALSE(done);
    EXPECT_THAT(done.error(), HasSubstr(c.failure));
    struct stat after {};
    ASSERT_EQ(stat(appimage_.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(read_file(appimage_), kOld);
    EXPECT_EQ(mode_of(appimage_), fs::perms(0750));
    EXPECT_EQ(names_in(dir_), (std::vector<std::string>{"Folder.AppImage", "Kalvora.AppImage"}));
    EXPECT_TRUE(names_in(tmp_root() / "tmp").empty());
  }
}

// A small tmpfs of our own that the new program does not fit on (needs root).
TEST_F(AppImageInstall, AFullFileSystemLeavesTheOldProgram) {
  const fs::path mnt = dir_ / "small";
  fs::create_directory(mnt);
  if (mount("tmpfs", mnt.c_str(), "tmpfs", 0, "size=256k,mode=0755") != 0)
    GTEST_SKIP() << "cannot mount a tmpfs here (" << std::strerror(errno) << "); this test runs as root";
  const fs::path appimage = mnt / "Kalvora.AppImage";
  write_file(appimage, kOld);
  fs::permissions(appimage, fs::perms(0755));
  const std::string big = "#!/bin/sh\n" + std::string(600 * 1024, 'b');
  for (const auto& [name, update] : std::vector<std::pair<std::string, std::string>>{
           {"plain", big}, {"archive", archive({{"Kalvora.AppImage", big, 0755}})}}) {
    SCOPED_TRACE(name);
    auto done = install_appimage(appimage, bytes_of(update));
    ASSERT_FALSE(done);
    EXPECT_THAT(done.error(), HasSubstr("No space left on device"));
    EXPECT_EQ(read_file(appimage), kOld);
    EXPECT_EQ(names_in(mnt), std::vector<std::string>{"Kalvora.AppImage"});
  }
  // Once there is room again it works.
  auto done = install_appimage(appimage, bytes_of(kNew));
  EXPECT_TRUE(done) << done.error();
  EXPECT_EQ(read_file(appimage), kNew);
  EXPECT_EQ(names_in(mnt), std::vector<std::string>{"Kalvora.AppImage"});
  umount2(mnt.c_str(), MNT_DETACH);
}

// Someone starting the program at any moment during an install must find a
// whole program at the path. Two witnesses: a reader that opens and reads the
// path in a tight loop, and the folder's own file events, which name any
// moment the path was removed, moved away or written in place however short.
TEST_F(AppImageInstall, ThePathAlwaysHoldsAWholeProgram) {
  const std::string programs[] = {"#!/bin/sh\necho one\n" + std::string(256 << 10, '1'),
                                  "#!/bin/sh\necho two\n" + std::string(300 << 10, '2')};
  write_file(appimage_, programs[1]);
  int watch = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  ASSERT_GE(watch, 0);
  ASSERT_GE(inotify_add_watch(watch, dir_.c_str(), IN_DELETE | IN_MOVED_FROM | IN_MODIFY | IN_ATTRIB), 0);

  std::atomic<bool> installing{true};
  std::atomic<int> reads{0};
  std::atomic<bool> failed{false};
  std::string broken;  // the first thing the reader found that was not a program
  std::thread reader([&] {
    std::string buffer(1 << 20, '\0');
    while (installing.load()) {
      int fd = ::open(appimage_.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) {
        broken = std::string("open: ") + std::strerror(errno);
        failed = true;
        break;
      }
      std::size_t got = 0;
      for (ssize_t n; (n = ::read(fd, buffer.data() + got, buffer.size() - got)) > 0;) got += n;
      ::close(fd);
      const std::string_view seen(buffer.data(), got);
      ++reads;
      if (seen != programs[0] && seen != programs[1]) {
        broken = "a file of " + std::to_string(got) + " bytes";
        failed = true;
        break;
      }
    }
  });
  for (int i = 0; i < 200 && !failed.load(); ++i) {
    auto done = install_appimage(appimage_, bytes_of(programs[i % 2]));
    ASSERT_TRUE(done) << done.error();
  }
  installing = false;
  reader.join();
  EXPECT_EQ(broken, "") << "after " << reads << " reads";

  std::vector<std::string> touched;
  alignas(inotify_event) char buf[1 << 16];
  for (ssize_t n; (n = ::read(watch, buf, sizeof buf)) > 0;) {
    for (char* p = buf; p < buf + n;) {
      auto* e = reinterpret_cast<inotify_event*>(p);
      if (e->len > 0 && std::string(e->name) == appimage_.filename())
        touched.push_back(e->mask & IN_DELETE       ? "removed"
                          : e->mask & IN_MOVED_FROM ? "moved away"
                          : e->mask & IN_MODIFY     ? "written in place"
                                                    : "changed in place");
      p += sizeof(inotify_event) + e->len;
    }
  }
  ::close(watch);
  EXPECT_EQ(touched, std::vector<std::string>{});
  EXPECT_GT(reads.load(), 0);
  expect_clean();
}

// ---------------------------------------------------------------------------
// Killed while installing.

enum class Outcome { Old, New, Neither };

class KilledInstall : public AppImageInstall {
 protected:
  // What the path holds, whole.
  Outcome at_path(const std::string& new_program) {
    std::string now = read_file(appimage_);
    if (!fs::exists(appimage_)) return Outcome::Neither;
    if (now == kOld) return Outcome::Old;
    if (now == new_program) return Outcome::New;
    return Outcome::Neither;
  }

  // Runs the install in a child; `kill_when` is given each inotify event on
  // the AppImage's folder and says whether to kill the child now.
  pid_t start(const std::string& update, long file_size_limit = 0) {
    pid_t pid = fork();
    if (pid == 0) {
      rlimit no_core{0, 0};
      setrlimit(RLIMIT_CORE, &no_core);
      if (file_size_limit > 0) {
        // Writing past the limit ends the process with SIGXFSZ, in the middle
        // of the write.
        rlimit fsize{static_cast<rlim_t>(file_size_limit), static_cast<rlim_t>(file_size_limit)};
        setrlimit(RLIMIT_FSIZE, &fsize);
      }
      auto done = install_appimage(appimage_, bytes_of(update));
      _exit(done ? 0 : 3);
    }
    return pid;
  }

  void reset_folder() {
    for (const auto& e : fs::directory_iterator(dir_))
      if (e.path() != appimage_) fs::remove_all(e.path());
    write_file(appimage_, kOld);
  }
};

TEST_F(KilledInstall, MidWriteLeavesTheOldProgram) {
  const std::string program = "#!/bin/sh\n" + std::string(8 << 20, 'p');
  const std::string packed = archive({{"Kalvora.AppImage", program, 0755}});
  for (const auto& [name, update] :
       std::vector<std::pair<std::string, std::string>>{{"plain", program}, {"archive", packed}}) {
    SCOPED_TRACE(name);
    reset_folder();
    pid_t pid = start(update, 1 << 20);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGXFSZ) << "status " << status;
    EXPECT_EQ(at_path(program), Outcome::Old);
    // The cut-short new program is what the kill left beside it.
    bool partial = false;
    for (const auto& e : fs::directory_iterator(dir_))
      if (e.path() != appimage_ && fs::is_regular_file(e.path()) && fs::file_size(e.path()) == (1u << 20))
        partial = true;
    EXPECT_TRUE(partial);
    // The next install clears it away.
    auto done = install_appimage(appimage_, bytes_of(kNew));
    ASSERT_TRUE(done) << done.error();
    EXPECT_EQ(read_file(appimage_), kNew);
    EXPECT_EQ(names_in(dir_), std::vector<std::string>{"Kalvora.AppImage"});
  }
}

TEST_F(KilledInstall, AtAnyPointLeavesTheOldOrTheNewProgram) {
  const std::string program = "#!/bin/sh\n" + std::string(32 << 20, 'p');
  // Kill points: file events the install makes in the AppImage's folder, and
  // then plain delays spread over a whole install.
  const std::vector<std::pair<const char*, std::uint32_t>> events = {
      {"the new file created", IN_CREATE},
      {"the new file written to", IN_MODIFY},
      {"the new file closed", IN_CLOSE_WRITE},
      {"the new file renamed into place", IN_MOVED_TO},
  };
  std::map<Outcome, int> seen;
  for (const auto& [name, mask] : events) {
    SCOPED_TRACE(name);
    reset_folder();
    int watch = inotify_init1(IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    ASSERT_GE(inotify_add_watch(watch, dir_.c_str(), mask), 0);
    pid_t pid = start(program);
    pollfd ready{watch, POLLIN, 0};
    ASSERT_EQ(poll(&ready, 1, 60'000), 1) << "the install made no such event";
    alignas(inotify_event) char buf[4096];
    ASSERT_GT(read(watch, buf, sizeof buf), 0);
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    close(watch);
    Outcome o = at_path(program);
    EXPECT_NE(o, Outcome::Neither);
    EXPECT_TRUE(names_in(tmp_root() / "tmp").empty());
    ++seen[o];
  }
  // One undisturbed install, to spread the delays over.
  reset_folder();
  const auto started = std::chrono::steady_clock::now();
  pid_t pid = start(program);
  int status = 0;
  waitpid(pid, &status, 0);
  const auto whole = std::chrono::steady_clock::now() - started;
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  ASSERT_EQ(at_path(program), Outcome::New);
  for (int i = 0; i <= 20; ++i) {
    SCOPED_TRACE("killed after " + std::to_string(i * 5) + " % of an install");
    reset_folder();
    pid = start(program);
    std::this_thread::sleep_for(whole * i / 20);
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    Outcome o = at_path(program);
    EXPECT_NE(o, Outcome::Neither);
    // Nothing of the install outside the AppImage's own folder, where the next
    // install clears what a kill left.
    EXPECT_TRUE(names_in(tmp_root() / "tmp").empty());
    ++seen[o];
  }
  std::printf("[install] after the kills the path held the old program %d times, the new %d times\n",
              seen[Outcome::Old], seen[Outcome::New]);
}

}  // namespace
}  // namespace shell::detail
