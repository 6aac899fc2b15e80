// The portal backends against KWin 5.27 and the real KDE portal
// (tests/fixtures/with-wayland-desktop KDE) with KWin's normal permission checks, keys pressed
// for real through a RemoteDesktop session of the test's own (tests/helpers/portal_keys.py).
#include <glib.h>
#include <gtest/gtest.h>
#include <linux/input-event-codes.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "child_output.h"
#include "input/backends.h"
#include "input/portal/kglobalaccel.h"
#include "input/portal/portal.h"
#include "key_reports.h"
#include "test_support.h"

namespace {

using kalvora::testing::eventually;
using kalvora::testing::KeyReports;
using shell::KeyEdge;

constexpr std::uint32_t kF9 = 0x78;
constexpr std::uint32_t kF10 = 0x79;
constexpr std::uint32_t kRightAlt = 0xA5;

int fake_keys(const std::string& args) {
  return std::system(("/usr/bin/python3 " + std::string(KALVORA_PORTAL_KEYS) + " " + args).c_str());
}

// One hook for the whole story: KDE keeps what a session bound for the
// program and drops it when that session closes, so a second hook right
// after a first would race the first one's closing.
TEST(KWinGlobalShortcuts, RightAltIsReportedThenAnFKeyHeldForASecondAndAHalfIsOnePressAndOneRelease) {
  KeyReports reports(kRightAlt);
  auto hook = shell::detail::start_portal_key_hook(reports.callbacks());
  ASSERT_TRUE(hook) << hook.error();
  ASSERT_TRUE(eventually([&] { return !reports.bound_now().empty(); })) << reports.problems_now();
  EXPECT_NE(reports.problems_now().find("Right Alt alone cannot be a desktop shortcut"), std::string::npos)
      << reports.problems_now();
  EXPECT_NE(reports.bound_now().back(), "F9");

  // A new choice in the window binds at once.
  reports.vk = kF9;
  (*hook)->choice_changed();
  ASSERT_TRUE(eventually([&] { return reports.bound_now().back() == "F9"; }))
      << reports.problems_now() << testing::PrintToString(reports.bound_now());
  // KWin repeats Activated about every 40 ms while the key is held.
  ASSERT_EQ(fake_keys("hold " + std::to_string(KEY_F9) + " 1500"), 0);
  ASSERT_TRUE(eventually([&] { return reports.edges_now().size() >= 2; })) << reports.problems_now();
  EXPECT_TRUE((*hook)->wait_until_up(std::chrono::seconds(0)));
  // Another key is not the dictation key; the next tap of it is one more hold.
  ASSERT_EQ(fake_keys("tap " + std::to_string(KEY_F10) + " " + std::to_string(KEY_F9)), 0);
  ASSERT_TRUE(eventually([&] { return reports.edges_now().size() >= 4; }));
  EXPECT_EQ(reports.edges_now(),
            (std::vector<KeyEdge>{KeyEdge::Down, KeyEdge::Up, KeyEdge::Down, KeyEdge::Up}));
}

// KDE's shortcut store, as System Settings changes it.
void set_key_in_desktop_settings(int qt_key) {
  const std::string command =
      "gdbus call --session -d org.kde.kglobalaccel -o /kglobalaccel -m "
      "org.kde.KGlobalAccel.setForeignShortcut "
      "\"['Kalvora', 'dictation', 'Kalvora', 'Dictation (hold to talk)']\" \"[" +
      std::to_string(qt_key) + "]\" >/dev/null";
  ASSERT_EQ(std::system(command.c_str()), 0);
}

// One hold of the kernel key `code`: whether the hook saw it go down and up.
bool one_more_hold(KeyReports& reports, int code) {
  const auto before = reports.edges_now().size();
  if (fake_keys("hold " + std::to_string(code) + " 300") != 0) return false;
  return eventually([&] { return reports.edges_now().size() >= before + 2; });
}

// Each start of the program is a new hook on a new connection. KDE keeps
// what a session was given under its name for good: the key must keep
// working however often the program starts, and what the hook reports must
// be the key the desktop really holds for it, also after the user gave it
// another one in the desktop's settings.
TEST(KWinGlobalShortcuts, TheKeyWorksAfterEveryStartAndFollowsTheDesktopsSettings) {
  for (int start = 0; start < 3; ++start) {
    SCOPED_TRACE("start " + std::to_string(start));
    KeyReports reports(kF9);
    auto hook = shell::detail::start_portal_key_hook(reports.callbacks());
    ASSERT_TRUE(hook) << hook.error();
    ASSERT_TRUE(eventually([&] { return !reports.bound_now().empty(); })) << reports.problems_now();
    EXPECT_EQ(reports.bound_now().back(), "F9") << reports.problems_now();
    EXPECT_TRUE(one_more_hold(reports, KEY_F9)) << reports.problems_now();
  }
  // The user gives the shortcut F11 in the desktop's settings: the next start
  // reports F11 and sees it, though F9 is still the choice in the window.
  set_key_in_desktop_settings(0x0100003a);  // Qt::Key_F11
  {
    KeyReports reports(kF9);
    auto hook = shell::detail::start_portal_key_hook(reports.callbacks());
    ASSERT_TRUE(hook) << hook.error();
    ASSERT_TRUE(eventually([&] { return !reports.bound_now().empty(); })) << reports.problems_now();
    EXPECT_EQ(reports.bound_now().back(), "F11");
    EXPECT_TRUE(one_more_hold(reports, KEY_F11)) << reports.problems_now();
    // A key chosen in the window is the user's word over the stored one.
    reports.vk = kF10;
    (*hook)->choice_changed();
    ASSERT_TRUE(eventually([&] { return reports.bound_now().back() == "F10"; }))
        << testing::PrintToString(reports.bound_now());
    EXPECT_TRUE(one_more_hold(reports, KEY_F10)) << reports.problems_now();
    reports.vk = kF9;
    (*hook)->choice_changed();
    ASSERT_TRUE(eventually([&] { return reports.bound_now().back() == "F9"; }))
        << testing::PrintToString(reports.bound_now());
  }
}

// Earlier versions named the session anew at each start, and KDE still keeps
// an entry under each such name, holding its key for no one: a start lets
// go of their keys, and leaves KDE's own entries alone.
TEST(KWinGlobalShortcuts, AStartLetsGoOfTheKeysOfEntriesLeftUnderPerStartNames) {
  constexpr int kQtF12 = 0x0100003b;
  const char* kOld = "kalvora4242_1";
  shell::detail::LoopThread loop;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  ASSERT_NE(bus, nullptr);
  // A session of an earlier start, with F12, and gone since.
  loop.run([&] {
    auto portal = shell::detail::Portal::connect(loop.context(), [] {});
    ASSERT_TRUE(portal) << portal.error();
    ASSERT_TRUE((*portal)->version("org.freedesktop.portal.GlobalShortcuts"));
    GVariantBuilder properties;
    g_variant_builder_init(&properties, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&properties, "{sv}", "description",
                          g_variant_new_string("Dictation (hold to talk)"));
    g_variant_builder_add(&properties, "{sv}", "preferred_trigger", g_variant_new_string("F12"));
    GVariantBuilder list;
    g_variant_builder_init(&list, G_VARIANT_TYPE("a(sa{sv})"));
    g_variant_builder_add(&list, "(s@a{sv})", "dictation", g_variant_builder_end(&properties));
    GVariantBuilder options;
    g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&options, "{sv}", "shortcuts", g_variant_builder_end(&list));
    auto session = (*portal)->create_session("org.freedesktop.portal.GlobalShortcuts", &options, {}, kOld);
    ASSERT_TRUE(session) << session.error();
  });
  const auto old_keys = [&] {
    return shell::detail::kglobalaccel::keys_of(bus, kOld, "dictation", "Dictation (hold to talk)");
  };
  ASSERT_EQ(old_keys(), std::optional<std::vector<int>>(std::vector<int>{kQtF12}));
  const auto kwin_keys = shell::detail::kglobalaccel::keys_of(bus, "kwin", "Show Desktop", "Peek at Desktop");
  ASSERT_TRUE(kwin_keys && !kwin_keys->empty());

  KeyReports reports(kF9);
  auto hook = shell::detail::start_portal_key_hook(reports.callbacks());
  ASSERT_TRUE(hook) << hook.error();
  ASSERT_TRUE(eventually([&] { return !reports.bound_now().empty(); })) << reports.problems_now();
  EXPECT_TRUE(eventually([&] {
    auto keys = old_keys();
    return keys && keys->empty();
  })) << testing::PrintToString(old_keys());
  EXPECT_EQ(shell::detail::kglobalaccel::keys_of(bus, "kwin", "Show Desktop", "Peek at Desktop"), kwin_keys);
  g_object_unref(bus);
}

}  // namespace

namespace {

// The tests' own text window (tests/e2e/lib/textwin.c), native on Wayland,
// with the focus: what reached it.
class TextWindow {
 public:
  TextWindow() {
    auto child = kalvora::testing::spawn_reading({KALVORA_TEXTWIN});
    pid_ = child.pid;
    in_ = child.out;
    // Native on Wayland, and the keyboard's focus there: keys sent before
    // it would be lost.
    bool wayland = false;
    bool focused = false;
    for (std::string line; !(wayland && focused) && !(line = next_line()).empty();) {
      if (line == "ready wayland") wayland = true;
      if (line == "focus") focused = true;
    }
    ready_ = wayland && focused;
    reader_ = std::thread([this] {
      for (std::string line; !(line = next_line()).empty();) {
        // "text BASE64 MS"
        if (line.rfind("text ", 0) != 0) continue;
        const std::string encoded = line.substr(5, line.find(' ', 5) - 5);
        gsize length = 0;
        guchar* text = g_base64_decode(encoded.c_str(), &length);
        std::lock_guard<std::mutex> guard(lock_);
        text_.assign(reinterpret_cast<char*>(text), length);
        g_free(text);
      }
    });
  }
  ~TextWindow() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
    if (reader_.joinable()) reader_.join();
    if (in_) std::fclose(in_);
  }
  bool ready() const { return ready_; }
  std::string text() {
    std::lock_guard<std::mutex> guard(lock_);
    return text_;
  }

 private:
  std::string next_line() {
    char buffer[8192];
    if (!in_ || !std::fgets(buffer, sizeof buffer, in_)) return "";
    std::string line = buffer;
    if (!line.empty() && line.back() == '\n') line.pop_back();
    return line;
  }

  pid_t pid_ = -1;
  FILE* in_ = nullptr;
  bool ready_ = false;
  std::mutex lock_;
  std::string text_;
  std::thread reader_;
};

TEST(KWinRemoteDesktop, AsciiArrivesExactly) {
  TextWindow window;
  ASSERT_TRUE(window.ready());
  auto typer = shell::detail::open_portal_typer();
  ASSERT_TRUE(typer) << typer.error();
  const std::string text = "Hello, World 123! (ok)\nsecond line";
  auto typed = (*typer)->type(text);
  ASSERT_TRUE(typed) << typed.error();
  EXPECT_TRUE(eventually([&] { return window.text() == text; })) << window.text();
}

std::string run_output(const std::string& command) {
  std::string out;
  if (FILE* p = popen(command.c_str(), "r")) {
    char buffer[256];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, p)) > 0;) out.append(buffer, n);
    pclose(p);
  }
  return out;
}

// KWin's layout here is US: the portal would drop ü, ß, 東, 京, — and ✓
// without a word. KWin has wlr data control, so the text goes by the
// clipboard, and what the clipboard held is put back. (wl-clipboard finds no
// primary selection on KWin 5.27, so that half is not read back here.)
TEST(KWinRemoteDesktop, CharactersOutsideTheLayoutGoByTheClipboardWhichIsGivenBack) {
  ASSERT_EQ(std::system("wl-copy 'the user clipboard'"), 0);
  ASSERT_EQ(run_output("wl-paste --no-newline"), "the user clipboard");
  TextWindow window;
  ASSERT_TRUE(window.ready());
  auto typer = shell::detail::open_portal_typer();
  ASSERT_TRUE(typer) << typer.error();
  const std::string text = "Grüße aus 東京 — ok ✓";
  auto typed = (*typer)->type(text);
  ASSERT_TRUE(typed) << typed.error();
  EXPECT_TRUE(eventually([&] { return window.text() == text; })) << window.text();
  // Twice: the second time the clipboard to keep is the one given back.
  auto again = (*typer)->type("\n2 ✓");
  ASSERT_TRUE(again) << again.error();
  EXPECT_TRUE(eventually([&] { return window.text() == text + "\n2 ✓"; })) << window.text();
  EXPECT_EQ(run_output("wl-paste --no-newline"), "the user clipboard");
}

}  // namespace

namespace {

// A clipboard owner of the tests' own (tests/helpers/clipboard_owner.c)
// holding `contents`, each type handed over `delay_ms` after it is asked for.
class ClipboardOwner {
 public:
  ClipboardOwner(const std::map<std::string, std::string>& contents, long delay_ms) {
    std::vector<std::string> argv = {KALVORA_CLIPBOARD_OWNER, std::to_string(delay_ms)};
    int n = 0;
    for (const auto& [type, bytes] : contents) {
      const std::string path = std::string(std::getenv("HOME")) + "/clipboard-" + std::to_string(n++);
      std::ofstream(path, std::ios::binary) << bytes;
      argv.push_back(type);
      argv.push_back(path);
    }
    auto child = kalvora::testing::spawn_reading(argv);
    pid_ = child.pid;
    char line[64] = {};
    ready_ = child.out && std::fgets(line, sizeof line, child.out) && std::string(line) == "ready\n";
    if (child.out) std::fclose(child.out);
  }
  ~ClipboardOwner() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  bool ready() const { return ready_; }

 private:
  pid_t pid_ = -1;
  bool ready_ = false;
};

// Every type the clipboard offers now and its bytes, as an application
// pasting it would get them (wl-clipboard).
std::map<std::string, std::string> clipboard_now() {
  std::map<std::string, std::string> contents;
  std::istringstream types(run_output("wl-paste --list-types"));
  for (std::string type; std::getline(types, type);)
    if (!type.empty()) contents[type] = run_output("wl-paste --no-newline --type '" + type + "'");
  return contents;
}

std::string noise(std::size_t size, unsigned seed) {
  std::mt19937 random(seed);
  std::string bytes(size, '\0');
  for (auto& b : bytes) b = static_cast<char>(random());
  return bytes;
}

// The clipboard is borrowed for what the layout lacks only when what it
// holds can be given back whole; either way it holds afterwards exactly what
// it held before, every type byte for byte.
TEST(KWinRemoteDesktop, TheUsersClipboardIsGivenBackWholeOrNotBorrowed) {
  const std::string text = "Grüße ✓ ok";
  struct Case {
    const char* name;
    std::map<std::string, std::string> contents;
    long delay_ms;
    bool borrowed;
  };
  const std::vector<Case> cases = {
      {"70 MB, handed over at once",
       {{"image/png", noise(70'000'000, 1)}, {"text/plain;charset=utf-8", "the user's own note"}},
       0,
       true},
      {"each type handed over 3 s after it is asked for",
       {{"text/plain;charset=utf-8", "a slow application's text"},
        {"application/x-kalvora-test", noise(4096, 2)}},
       3000,
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ClipboardOwner owner(c.contents, c.delay_ms);
    ASSERT_TRUE(owner.ready());
    TextWindow window;
    ASSERT_TRUE(window.ready());
    auto typer = shell::detail::open_portal_typer();
    ASSERT_TRUE(typer) << typer.error();
    auto typed = (*typer)->type(text);
    if (c.borrowed) {
      ASSERT_TRUE(typed) << typed.error();
      EXPECT_TRUE(eventually([&] { return window.text() == text; })) << window.text();
    } else {
      ASSERT_FALSE(typed);
      EXPECT_EQ(
          typed.error().rfind("the keyboard layout has no key for 3 characters of the text, typed without: "
                              "\"ü\" (U+00FC), \"ß\" (U+00DF), \"✓\" (U+2713); the clipboard was left "
                              "alone, as the application that holds it did not hand over ",
                              0),
          0u)
          << typed.error();
      EXPECT_TRUE(eventually([&] { return window.text() == "Gre  ok"; })) << window.text();
    }
    const auto after = clipboard_now();
    EXPECT_EQ(after.size(), c.contents.size());
    for (const auto& [type, bytes] : c.contents) {
      auto found = after.find(type);
      ASSERT_NE(found, after.end()) << type;
      EXPECT_TRUE(found->second == bytes)
          << type << ": " << found->second.size() << " bytes, not " << bytes.size();
    }
  }
}

}  // namespace
