// The key hook and the typer against a real X server (Xvfb, started by each
// test that needs one): what they report, and that losing the server ends
// neither the process nor anything but themselves.
#include "shell/keyhook.h"

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
// Xlib's None and Bool would hide gtest's names.
#undef None
#undef Bool

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "shell/typing.h"
#include "test_support.h"

extern char** environ;

namespace {

using kalvora::testing::eventually;

// Xvfb on a display of its own choosing; DISPLAY points at it meanwhile.
class Xvfb {
 public:
  Xvfb() {
    int fds[2];
    if (pipe(fds) != 0) return;
    const std::string fd = std::to_string(fds[1]);
    const char* argv[] = {"Xvfb", "-displayfd", fd.c_str(), "-nolisten", "tcp", "-noreset", nullptr};
    posix_spawn_file_actions_t quiet;
    posix_spawn_file_actions_init(&quiet);
    posix_spawn_file_actions_addopen(&quiet, 2, "/dev/null", O_WRONLY, 0);
    if (posix_spawnp(&pid_, "Xvfb", &quiet, nullptr, const_cast<char**>(argv), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&quiet);
    close(fds[1]);
    char buf[32] = {};
    const ssize_t n = read(fds[0], buf, sizeof buf - 1);
    close(fds[0]);
    if (pid_ > 0 && n > 0) {
      display_ = ":" + std::string(buf, static_cast<std::size_t>(n - (buf[n - 1] == '\n')));
      setenv("DISPLAY", display_.c_str(), 1);
    }
    unsetenv("WAYLAND_DISPLAY");
    unsetenv("XDG_SESSION_TYPE");
  }
  ~Xvfb() { stop(); }
  bool up() const { return !display_.empty(); }
  void stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  std::string display_;
};

// What the hook reported, in order.
struct Reports {
  std::mutex lock;
  std::vector<std::string> seen;
  void add(std::string what) {
    std::lock_guard<std::mutex> guard(lock);
    seen.push_back(std::move(what));
  }
  std::vector<std::string> get() {
    std::lock_guard<std::mutex> guard(lock);
    return seen;
  }
};

shell::KeyHookCallbacks reporting_to(Reports& reports, std::uint32_t vk) {
  return {[vk] { return vk; },
          [&reports](shell::KeyEdge edge) { reports.add(edge == shell::KeyEdge::Down ? "down" : "up"); },
          [&reports](const std::string& problem) { reports.add("problem: " + problem); }};
}

// Stands in for GDK's handler, which ends the process.
std::atomic<int> others_io_errors{0};
int other_io_error_handler(Display*) {
  others_io_errors++;
  return 0;
}

TEST(KeyHook, ALostServerIsReportedOnceEndsTheHeldKeyAndLeavesTheProcessRunning) {
  Xvfb x;
  ASSERT_TRUE(x.up());
  XSetIOErrorHandler(other_io_error_handler);
  Reports reports;
  auto hook = shell::start_key_hook(reporting_to(reports, 165));
  ASSERT_TRUE(hook.has_value()) << hook.error();
  auto typer = shell::open_text_typer();
  ASSERT_TRUE(typer.has_value()) << typer.error();

  // Right Alt goes down, as a keyboard would send it, and stays down.
  Display* keyboard = XOpenDisplay(nullptr);
  ASSERT_NE(keyboard, nullptr);
  XTestFakeKeyEvent(keyboard, XKeysymToKeycode(keyboard, XK_Alt_R), True, CurrentTime);
  XSync(keyboard, False);
  ASSERT_TRUE(eventually([&] { return reports.get().size() == 1; }));
  EXPECT_FALSE((*hook)->wait_until_up(std::chrono::milliseconds(10)));

  x.stop();
  const std::vector<std::string> lost = {
      "down", "problem: the connection to the X display was lost; the key is no longer seen", "up"};
  ASSERT_TRUE(eventually([&] { return reports.get().size() >= 3; })) << reports.get().size();
  EXPECT_TRUE((*hook)->wait_until_up(std::chrono::milliseconds(10)));
  auto typed = (*typer)->type("typed into nothing");
  ASSERT_FALSE(typed.has_value());
  EXPECT_EQ(typed.error(), "the connection to the X display was lost while typing");
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(reports.get(), lost);
  EXPECT_EQ(others_io_errors.load(), 0) << "the hook's and the typer's connections are theirs to handle";
  hook->reset();  // stops cleanly after the loss
}

TEST(KeyHook, OnlyAnX11SessionHasAHookAndATyper) {
  struct Case {
    const char* display;
    const char* wayland;
    const char* session;
    std::string error;
  };
  const std::string wayland = "a Wayland session: X11 sees only the keys and windows of X11 applications";
  const Case cases[] = {
      {nullptr, nullptr, nullptr, "no X display (DISPLAY is not set)"},
      {"", nullptr, "x11", "no X display (DISPLAY is not set)"},
      {":99", "wayland-0", nullptr, wayland},
      {":99", nullptr, "wayland", wayland},
  };
  for (const auto& c : cases) {
    auto set = [](const char* name, const char* value) { value ? setenv(name, value, 1) : unsetenv(name); };
    set("DISPLAY", c.display);
    set("WAYLAND_DISPLAY", c.wayland);
    set("XDG_SESSION_TYPE", c.session);
    Reports reports;
    auto hook = shell::start_key_hook(reporting_to(reports, 165));
    ASSERT_FALSE(hook.has_value());
    EXPECT_EQ(hook.error(), c.error);
    auto typer = shell::open_text_typer();
    ASSERT_FALSE(typer.has_value());
    EXPECT_EQ(typer.error(), c.error);
    EXPECT_TRUE(reports.get().empty());
  }
  unsetenv("WAYLAND_DISPLAY");
  unsetenv("XDG_SESSION_TYPE");
}

}  // namespace
