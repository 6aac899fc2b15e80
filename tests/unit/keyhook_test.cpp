// The key hook and the typer against a real X server (Xvfb, started by each
// test that needs one): what they report, and that losing the server ends
// neither the process nor anything but themselves.
#include "shell/keyhook.h"

#include <X11/XKBlib.h>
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

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "input/backends.h"
#include "input/x11/display.h"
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
  auto hook = shell::detail::start_x11_key_hook(reporting_to(reports, 165));
  ASSERT_TRUE(hook.has_value()) << hook.error();
  auto typer = shell::detail::open_x11_text_typer();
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

// A window of an application with the input focus: the key events that
// reach it, as "press NAME" and "release NAME" (NAME "none" for a key
// without a symbol).
class FocusedWindow {
 public:
  // On a connection of the shell's own kind, so that a test may end the
  // server under it: on Xlib's own, the window's loss would end the process.
  FocusedWindow() {
    auto x = shell::detail::XConnection::open();
    if (!x) return;
    x_ = std::move(x).value();
    dpy_ = x_->display();
    win_ = XCreateSimpleWindow(dpy_, DefaultRootWindow(dpy_), 0, 0, 100, 100, 0, 0, 0);
    XSelectInput(dpy_, win_, KeyPressMask | KeyReleaseMask);
    XMapWindow(dpy_, win_);
    XSync(dpy_, False);
    XSetInputFocus(dpy_, win_, RevertToPointerRoot, CurrentTime);
    XSync(dpy_, False);
  }
  bool up() const { return dpy_ != nullptr; }

  // Says it answers _NET_WM_PING; answer_pings() then answers those that
  // came, as a toolkit's event loop does once it has handled what came first.
  void speak_ping() {
    Atom ping = XInternAtom(dpy_, "_NET_WM_PING", False);
    XSetWMProtocols(dpy_, win_, &ping, 1);
    XSync(dpy_, False);
  }
  int answer_pings() {
    keys();
    const int answered = static_cast<int>(pings_.size());
    for (XEvent event : pings_) {
      event.xclient.window = DefaultRootWindow(dpy_);
      XSendEvent(dpy_, DefaultRootWindow(dpy_), False, SubstructureNotifyMask | SubstructureRedirectMask,
                 &event);
    }
    pings_.clear();
    XSync(dpy_, False);
    return answered;
  }

  // Pings that came and are not answered yet.
  int pings_come() {
    keys();
    return static_cast<int>(pings_.size());
  }

  std::vector<std::string> keys() {
    while (XPending(dpy_) > 0) {
      XEvent event;
      XNextEvent(dpy_, &event);
      if (event.type == ClientMessage) pings_.push_back(event);
      if (event.type != KeyPress && event.type != KeyRelease) continue;
      const KeySym sym = XkbKeycodeToKeysym(dpy_, static_cast<KeyCode>(event.xkey.keycode), 0, 0);
      const char* name = sym ? XKeysymToString(sym) : "none";
      keys_.push_back(std::string(event.type == KeyPress ? "press " : "release ") + (name ? name : "?"));
    }
    return keys_;
  }

 private:
  std::unique_ptr<shell::detail::XConnection> x_;
  Display* dpy_ = nullptr;
  Window win_ = 0;
  std::vector<std::string> keys_;
  std::vector<XEvent> pings_;
};

// A keyboard as the server sees one: keys pressed through XTest.
class Keyboard {
 public:
  Keyboard() : dpy_(XOpenDisplay(nullptr)) {}
  ~Keyboard() {
    if (dpy_) XCloseDisplay(dpy_);
  }
  void key(KeySym sym, bool down) {
    XTestFakeKeyEvent(dpy_, XKeysymToKeycode(dpy_, sym), down ? True : False, CurrentTime);
    XSync(dpy_, False);
  }
  unsigned locked() {
    XkbStateRec state{};
    XkbGetState(dpy_, XkbUseCoreKbd, &state);
    return state.locked_mods;
  }

 private:
  Display* dpy_;
};

// What the focused application gets of each kind of dictation key: a key
// that types gets nothing (it would type there, repeats and all); a
// modifier passes, with a key of the hook's own between its press and
// release, so that no application sees a lone tap; Caps Lock passes and is
// toggled back, so its lock is as before.
TEST(KeyHook, TheFocusedApplicationGetsWhatEachKindOfKeyLeavesIt) {
  Xvfb x;
  ASSERT_TRUE(x.up());
  struct Case {
    std::uint32_t vk;
    KeySym sym;
    std::vector<std::string> window;
  };
  const Case cases[] = {
      {119, XK_F8, {}},
      {165, XK_Alt_R, {"press Alt_R", "press none", "release none", "release Alt_R"}},
      {162, XK_Control_L, {"press Control_L", "press none", "release none", "release Control_L"}},
      {20, XK_Caps_Lock, {"press Caps_Lock", "release Caps_Lock", "press Caps_Lock", "release Caps_Lock"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.vk);
    FocusedWindow window;
    ASSERT_TRUE(window.up());
    Keyboard keyboard;
    Reports reports;
    auto hook = shell::detail::start_x11_key_hook(reporting_to(reports, c.vk));
    ASSERT_TRUE(hook.has_value()) << hook.error();
    const unsigned locks = keyboard.locked();
    keyboard.key(c.sym, true);
    ASSERT_TRUE(eventually([&] { return reports.get().size() == 1; }));
    // Held long enough for the server to repeat it.
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    keyboard.key(c.sym, false);
    ASSERT_TRUE(eventually([&] { return reports.get().size() == 2; }));
    EXPECT_EQ(reports.get(), (std::vector<std::string>{"down", "up"}));
    EXPECT_TRUE(eventually([&] { return window.keys().size() >= c.window.size(); }));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    auto seen = window.keys();
    if (c.sym != XK_F8) seen.erase(std::unique(seen.begin(), seen.end()), seen.end());  // the repeat
    EXPECT_EQ(seen, c.window);
    EXPECT_EQ(keyboard.locked(), locks);
  }
}

// Whether another client holds a grab of the key (with no modifiers) on
// the root window: grabbing it then fails.
bool grabbed_elsewhere(KeySym sym) {
  auto x = shell::detail::XConnection::open();
  if (!x) return false;
  Display* dpy = (*x)->display();
  const KeyCode code = XKeysymToKeycode(dpy, sym);
  XGrabKey(dpy, code, 0, DefaultRootWindow(dpy), False, GrabModeAsync, GrabModeAsync);
  XSync(dpy, False);
  const bool refused = (*x)->take_error() == BadAccess;
  if (!refused) XUngrabKey(dpy, code, 0, DefaultRootWindow(dpy));
  XSync(dpy, False);
  return refused;
}

// The grab follows the choice: the old key types again at once.
TEST(KeyHook, AKeyThatIsNoLongerChosenReachesTheApplicationAgain) {
  Xvfb x;
  ASSERT_TRUE(x.up());
  FocusedWindow window;
  ASSERT_TRUE(window.up());
  Keyboard keyboard;
  Reports reports;
  std::atomic<std::uint32_t> vk{119};
  auto hook = shell::detail::start_x11_key_hook(
      {[&vk] { return vk.load(); },
       [&reports](shell::KeyEdge edge) { reports.add(edge == shell::KeyEdge::Down ? "down" : "up"); },
       [&reports](const std::string& p) { reports.add("problem: " + p); }});
  ASSERT_TRUE(hook.has_value()) << hook.error();
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  keyboard.key(XK_F8, true);
  keyboard.key(XK_F8, false);
  ASSERT_TRUE(eventually([&] { return reports.get().size() == 2; }));
  EXPECT_TRUE(grabbed_elsewhere(XK_F8)) << "the chosen key is the hook's";
  vk = 165;
  (*hook)->choice_changed();
  // The grab moves on the hook's thread.
  ASSERT_TRUE(eventually([] { return !grabbed_elsewhere(XK_F8); }));
  keyboard.key(XK_F8, true);
  keyboard.key(XK_F8, false);
  EXPECT_TRUE(eventually([&] { return window.keys().size() == 2; }));
  EXPECT_EQ(window.keys(), (std::vector<std::string>{"press F8", "release F8"}));
  EXPECT_EQ(reports.get(), (std::vector<std::string>{"down", "up"}));
}

// Right after our own typing, a key of another XTest client (an on-screen
// keyboard) is the user's: the dictation key starts a dictation.
TEST(KeyHook, AnotherProgramsXTestKeyRightAfterTypingCounts) {
  Xvfb x;
  ASSERT_TRUE(x.up());
  FocusedWindow window;
  ASSERT_TRUE(window.up());
  Keyboard keyboard;
  Reports reports;
  auto hook = shell::detail::start_x11_key_hook(reporting_to(reports, 0x4b));  // K: typed in the text too
  ASSERT_TRUE(hook.has_value()) << hook.error();
  auto typer = shell::detail::open_x11_text_typer();
  ASSERT_TRUE(typer.has_value()) << typer.error();
  ASSERT_TRUE((*typer)->type("ok").has_value());
  keyboard.key(XK_k, true);
  keyboard.key(XK_k, false);
  EXPECT_TRUE(eventually([&] { return reports.get().size() == 2; }));
  EXPECT_EQ(reports.get(), (std::vector<std::string>{"down", "up"}));
}

// Whether some key carries the keysym now.
bool on_some_key(KeySym wanted) {
  Display* dpy = XOpenDisplay(nullptr);
  int min = 0;
  int max = 0;
  XDisplayKeycodes(dpy, &min, &max);
  int per = 0;
  KeySym* map = XGetKeyboardMapping(dpy, static_cast<KeyCode>(min), max - min + 1, &per);
  const bool found = std::find(map, map + (max - min + 1) * per, wanted) != map + (max - min + 1) * per;
  XFree(map);
  XCloseDisplay(dpy);
  return found;
}

// A key lent to a character the layout lacks stays lent until the window
// has read what was typed on it (it answered a ping sent after the key), and
// that wait is not the caller's: type() has returned long before.
TEST(Typing, ALentKeyGoesBackOnlyOnceTheWindowHasReadItAndNotOnTheCallersPath) {
  Xvfb x;
  ASSERT_TRUE(x.up());
  FocusedWindow window;
  ASSERT_TRUE(window.up());
  window.speak_ping();
  auto typer = shell::detail::open_x11_text_typer();
  ASSERT_TRUE(typer.has_value()) << typer.error();
  std::thread answering([&window] {
    // The ping before the first key on the lent key: the mapping is read.
    ASSERT_TRUE(eventually([&window] { return window.answer_pings() == 1; }));
  });
  ASSERT_TRUE((*typer)->type("\u2713").has_value());
  answering.join();
  const KeySym check = 0xaf3;  // XK_checkmark, the keysym of U+2713
  EXPECT_TRUE(on_some_key(check)) << "still lent when type() returns";
  EXPECT_TRUE(eventually([&window] { return window.pings_come() == 1; })) << "no ping from the give-back";
  EXPECT_TRUE(on_some_key(check)) << "still lent while the window has not answered";
  EXPECT_TRUE(eventually([&window] { return window.answer_pings() == 1; }));
  EXPECT_TRUE(eventually([&] { return !on_some_key(check); })) << "given back once it answered";
  std::vector<std::string> typed;
  for (const auto& k : window.keys())
    if (k.rfind("press ", 0) == 0) typed.push_back(k);
  EXPECT_EQ(typed, (std::vector<std::string>{"press checkmark"}));
}

std::vector<std::string> presses(FocusedWindow& window) {
  std::vector<std::string> typed;
  for (const auto& k : window.keys())
    if (k.rfind("press ", 0) == 0) typed.push_back(k);
  return typed;
}

// The X server goes away while a lent key waits to go back (its window has
// not answered the ping yet). Neither the process nor the next typing on
// another server is the worse for it, and the process can end right then:
// in a child that ends that way, what exit does with the give-back still
// running (waiting for it, freeing its connection) ends in a clean status.
TEST(Typing, TheServerGoingAwayWhileALentKeyWaitsToGoBackHarmsNothing) {
  const KeySym check = 0xaf3;  // XK_checkmark, the keysym of U+2713
  // Types a lent character into a window of a new server and leaves the
  // give-back waiting for the window's answer; what went wrong, if anything.
  struct Server {
    Xvfb x;
    std::unique_ptr<FocusedWindow> window;
    std::unique_ptr<shell::TextTyper> typer;
    std::string typed_and_waiting() {
      if (!x.up()) return "no X server";
      window = std::make_unique<FocusedWindow>();
      if (!window->up()) return "no window";
      window->speak_ping();
      auto opened = shell::detail::open_x11_text_typer();
      if (!opened) return opened.error();
      typer = std::move(opened).value();
      std::atomic<bool> answered{false};
      std::thread answering([&] { answered = eventually([&] { return window->answer_pings() == 1; }); });
      auto typed = typer->type("\u2713");
      answering.join();
      if (!typed) return typed.error();
      if (!answered) return "no ping before the key lent to the character";
      if (!eventually([&] { return window->pings_come() == 1; })) return "no ping from the give-back";
      return "";
    }
  };

  const auto end_while_waiting = [] {
    Server server;
    if (!server.typed_and_waiting().empty()) std::_Exit(3);
    server.x.stop();
    std::exit(0);
  };
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(end_while_waiting(), ::testing::ExitedWithCode(0), "");

  {
    Server first;
    ASSERT_EQ(first.typed_and_waiting(), "");
    EXPECT_EQ(presses(*first.window), (std::vector<std::string>{"press checkmark"}));
    first.x.stop();
  }
  Server next;
  ASSERT_EQ(next.typed_and_waiting(), "");
  EXPECT_EQ(presses(*next.window), (std::vector<std::string>{"press checkmark"}));
  EXPECT_TRUE(eventually([&] { return next.window->answer_pings() == 1; }));
  EXPECT_TRUE(eventually([&] { return !on_some_key(check); })) << "given back once it answered";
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
    auto hook = shell::detail::start_x11_key_hook(reporting_to(reports, 165));
    ASSERT_FALSE(hook.has_value());
    EXPECT_EQ(hook.error(), c.error);
    auto typer = shell::detail::open_x11_text_typer();
    ASSERT_FALSE(typer.has_value());
    EXPECT_EQ(typer.error(), c.error);
    EXPECT_TRUE(reports.get().empty());
  }
  unsetenv("WAYLAND_DISPLAY");
  unsetenv("XDG_SESSION_TYPE");
}

}  // namespace
