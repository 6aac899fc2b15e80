// The kernel-input key hook. This machine can create no input device (no
// uinput), so the key state is driven by recorded event streams, and the
// device discovery runs on a folder laid out like /dev/input whose event*
// nodes are FIFOs that the test writes those streams into.
#include "input/evdev/key_hook.h"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <mutex>

#include "key_reports.h"
#include "test_support.h"

namespace {

using shell::KeyEdge;
using shell::detail::EvdevKeyState;
namespace fs = std::filesystem;

constexpr std::uint32_t kRightAlt = 0xA5;
constexpr std::uint32_t kF9 = 0x78;

struct Ev {
  int device;
  unsigned short type;
  unsigned short code;
  int value;
};

// What a USB keyboard sends: the scan code, the key, the report.
std::vector<Ev> key(int device, unsigned short code, int value, unsigned scan = 0x700e6) {
  return {{device, EV_MSC, MSC_SCAN, static_cast<int>(scan)},
          {device, EV_KEY, code, value},
          {device, EV_SYN, SYN_REPORT, 0}};
}

std::vector<Ev> join(std::initializer_list<std::vector<Ev>> parts) {
  std::vector<Ev> all;
  for (const auto& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

constexpr int kGone = -1;  // a pseudo event: the device was unplugged

TEST(EvdevKeyState, RecordedStreams) {
  const auto right_alt = shell::detail::evdev_codes_of(kRightAlt);
  ASSERT_EQ(right_alt, std::vector<unsigned>{KEY_RIGHTALT});
  struct Case {
    const char* name;
    std::vector<Ev> stream;
    std::vector<KeyEdge> edges;
  };
  const std::vector<Case> cases = {
      {"press, repeat, release",
       join({key(0, KEY_RIGHTALT, 1), key(0, KEY_RIGHTALT, 2), key(0, KEY_RIGHTALT, 2),
             key(0, KEY_RIGHTALT, 0)}),
       {KeyEdge::Down, KeyEdge::Up}},
      {"other keys around and during the hold",
       join({key(0, KEY_A, 1, 0x70004), key(0, KEY_A, 0, 0x70004), key(0, KEY_RIGHTALT, 1), key(0, KEY_E, 1),
             key(0, KEY_E, 0), key(0, KEY_RIGHTALT, 0), key(0, KEY_LEFTALT, 1)}),
       {KeyEdge::Down, KeyEdge::Up}},
      {"release without press", key(0, KEY_RIGHTALT, 0), {}},
      {"unplugged mid-hold",
       join({key(0, KEY_RIGHTALT, 1), key(0, KEY_RIGHTALT, 2), {{0, 0, 0, kGone}}}),
       {KeyEdge::Down, KeyEdge::Up}},
      {"another keyboard unplugged mid-hold",
       join({key(0, KEY_RIGHTALT, 1), {{1, 0, 0, kGone}}}),
       {KeyEdge::Down}},
      {"the same key on two keyboards",
       join({key(0, KEY_RIGHTALT, 1), key(1, KEY_RIGHTALT, 1), key(1, KEY_RIGHTALT, 0),
             key(0, KEY_RIGHTALT, 0)}),
       {KeyEdge::Down, KeyEdge::Up}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EvdevKeyState state;
    std::vector<KeyEdge> edges;
    for (const auto& e : c.stream) {
      std::optional<KeyEdge> edge;
      if (e.value == kGone && e.type == 0) {
        edge = state.on_device_gone(e.device);
      } else {
        input_event event{};
        event.type = e.type;
        event.code = e.code;
        event.value = e.value;
        edge = state.on_event(e.device, event, right_alt);
      }
      if (edge) edges.push_back(*edge);
    }
    EXPECT_EQ(edges, c.edges);
  }
}

TEST(EvdevKeyState, TheKeyHeldComesUpAfterTheChoiceChanged) {
  EvdevKeyState state;
  input_event down{};
  down.type = EV_KEY;
  down.code = KEY_RIGHTALT;
  down.value = 1;
  ASSERT_EQ(state.on_event(0, down, {KEY_RIGHTALT}), KeyEdge::Down);
  input_event up = down;
  up.value = 0;
  EXPECT_EQ(state.on_event(0, up, {KEY_F9}), KeyEdge::Up);
}

// Reports of the hook, and a folder laid out like /dev/input.
struct Watch : kalvora::testing::KeyReports {
  fs::path folder;

  Watch() : KeyReports(kRightAlt) {
    char tmpl[] = "/tmp/kalvora-devinput.XXXXXX";
    folder = mkdtemp(tmpl);
    fs::permissions(folder, fs::perms(0755));
    fs::create_directories(folder / "by-id");
    fs::create_directories(folder / "by-path");
    std::FILE* mice = std::fopen((folder / "mice").c_str(), "w");  // not an event node
    if (mice) std::fclose(mice);
  }
  ~Watch() { fs::remove_all(folder); }

  void node(const char* name) { ASSERT_EQ(mkfifo((folder / name).c_str(), 0600), 0); }
};

// The FIFOs stand in for keyboards: every event* node counts as one (the
// real check asks the device through libevdev, which a FIFO cannot answer).
bool fake_every_node_is_a_keyboard(int, const std::vector<unsigned>&) { return true; }

// A writer that gets in only once the hook has the node open.
int plug(const fs::path& node) {
  int fd = -1;
  kalvora::testing::eventually([&] {
    fd = open(node.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    return fd >= 0;
  });
  return fd;
}

void send(int fd, const std::vector<Ev>& stream) {
  for (const auto& e : stream) {
    input_event event{};
    event.type = e.type;
    event.code = e.code;
    event.value = e.value;
    ASSERT_EQ(write(fd, &event, sizeof event), static_cast<ssize_t>(sizeof event));
  }
}

TEST(EvdevFolderLikeDevInputSinceNoInputDeviceCanBeMadeHere, FindsKeyboardsNowAndPluggedInLater) {
  Watch watch;
  watch.node("event0");
  auto hook =
      shell::detail::start_evdev_key_hook_in(watch.folder, watch.callbacks(), fake_every_node_is_a_keyboard);
  ASSERT_TRUE(hook) << hook.error();

  int first = plug(watch.folder / "event0");
  ASSERT_GE(first, 0);
  send(first, join({key(0, KEY_RIGHTALT, 1), key(0, KEY_RIGHTALT, 2), key(0, KEY_RIGHTALT, 0)}));
  ASSERT_TRUE(kalvora::testing::eventually([&] { return watch.edges_now().size() == 2; }));

  // A keyboard plugged in later, with the key held when it is unplugged.
  watch.node("event7");
  int later = plug(watch.folder / "event7");
  ASSERT_GE(later, 0);
  send(later, join({key(0, KEY_RIGHTALT, 1), key(0, KEY_RIGHTALT, 2)}));
  ASSERT_TRUE(kalvora::testing::eventually([&] { return watch.edges_now().size() == 3; }));
  EXPECT_FALSE((*hook)->wait_until_up(std::chrono::milliseconds(0)));
  close(later);
  fs::remove(watch.folder / "event7");
  EXPECT_TRUE((*hook)->wait_until_up(std::chrono::seconds(5)));
  EXPECT_EQ(watch.edges_now(),
            (std::vector<KeyEdge>{KeyEdge::Down, KeyEdge::Up, KeyEdge::Down, KeyEdge::Up}));

  // A new choice counts from the next key on.
  watch.vk = kF9;
  send(first, join({key(0, KEY_RIGHTALT, 1), key(0, KEY_RIGHTALT, 0), key(0, KEY_F9, 1), key(0, KEY_F9, 0)}));
  ASSERT_TRUE(kalvora::testing::eventually([&] { return watch.edges_now().size() == 6; }));
  close(first);
}

// Where the keyboards cannot be read, the log says how to allow it, and the
// next backend is tried. Root reads everything, so the hook is started by a
// child that gave up root; any other user runs it directly.
TEST(EvdevFolderLikeDevInputSinceNoInputDeviceCanBeMadeHere, SaysHowToAllowUnreadableKeyboards) {
  struct Case {
    const char* name;
    bool node;
    const char* error;
  };
  for (const auto& c : std::vector<Case>{
           {"unreadable", true, "join the input group (sudo usermod -aG input $USER) and log in again"},
           {"empty", false, "there are no input devices in"},
       }) {
    SCOPED_TRACE(c.name);
    Watch watch;
    if (c.node) {
      watch.node("event3");
      chmod((watch.folder / "event3").c_str(), 0);
    }
    int out[2];
    ASSERT_EQ(pipe(out), 0);
    pid_t child = fork();
    if (child == 0) {
      close(out[0]);
      if (geteuid() == 0 && (setgroups(0, nullptr) != 0 || setresgid(65534, 65534, 65534) != 0 ||
                             setresuid(65534, 65534, 65534) != 0))
        _exit(3);
      // The folder itself stays readable; only its node is the owner's.
      auto hook = shell::detail::start_evdev_key_hook_in(watch.folder, {}, fake_every_node_is_a_keyboard);
      const std::string text = hook ? "started" : hook.error();
      (void)!write(out[1], text.data(), text.size());
      _exit(0);
    }
    close(out[1]);
    std::string text;
    char buffer[512];
    for (ssize_t n; (n = read(out[0], buffer, sizeof buffer)) > 0;) text.append(buffer, n);
    close(out[0]);
    int status = 0;
    waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_NE(text.find(c.error), std::string::npos) << text;
  }
}

// The global shortcuts hook hands a modifier to this backend where a
// keyboard can be read; an unreadable or missing one does not count.
TEST(EvdevFolderLikeDevInputSinceNoInputDeviceCanBeMadeHere, TellsWhetherAKeyboardCanBeRead) {
  Watch watch;
  const auto codes = shell::detail::evdev_codes_of(kRightAlt);
  EXPECT_FALSE(shell::detail::evdev_keyboards_readable(watch.folder, codes, fake_every_node_is_a_keyboard));
  watch.node("event4");
  EXPECT_TRUE(shell::detail::evdev_keyboards_readable(watch.folder, codes, fake_every_node_is_a_keyboard));
  EXPECT_FALSE(shell::detail::evdev_keyboards_readable(
      watch.folder, codes, [](int, const std::vector<unsigned>&) { return false; }));
  EXPECT_FALSE(shell::detail::evdev_keyboards_readable(watch.folder / "missing", codes,
                                                       fake_every_node_is_a_keyboard));
}

TEST(EvdevKeyCodes, NameKeyPositions) {
  struct Case {
    std::uint32_t vk;
    std::vector<unsigned> codes;
  };
  for (const auto& c : std::vector<Case>{{0x70, {KEY_F1}},
                                         {0x7B, {KEY_F12}},
                                         {0x87, {KEY_F24}},
                                         {0xA5, {KEY_RIGHTALT}},
                                         {0x10, {KEY_LEFTSHIFT, KEY_RIGHTSHIFT}},
                                         {0x14, {KEY_CAPSLOCK}},
                                         {'Q', {KEY_Q}},
                                         {'0', {KEY_0}},
                                         {0x07, {}}}) {
    EXPECT_EQ(shell::detail::evdev_codes_of(c.vk), c.codes) << c.vk;
  }
}

}  // namespace
