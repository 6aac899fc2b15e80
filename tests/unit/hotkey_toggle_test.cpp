// "kalvora --dictate toggle" through the registered worker, as the desktop's
// key binding sends it: a process of its own, so HOTKEY_SENDER is filled
// here and nowhere else.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "fake_audio.h"
#include "hotkey.h"
#include "state.h"
#include "test_support.h"

namespace kalvora {
namespace {

using kalvora::testing::eventually;
using kalvora::testing::FakeDeviceScript;
using kalvora::testing::FakeHost;

// Holds the hotkey worker inside a listener until opened, as a worker still
// busy with the dictation before would be.
class Gate {
 public:
  void pass() {
    std::unique_lock<std::mutex> lock(lock_);
    entered_ = true;
    changed_.notify_all();
    changed_.wait(lock, [this] { return open_; });
  }
  bool wait_entered() {
    std::unique_lock<std::mutex> lock(lock_);
    return changed_.wait_for(lock, std::chrono::seconds(10), [this] { return entered_; });
  }
  void open() {
    std::lock_guard<std::mutex> guard(lock_);
    open_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex lock_;
  std::condition_variable changed_;
  bool entered_ = false;
  bool open_ = false;
};

class Toggles : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // No display and no bus: no key hook comes up, the worker does, and the
    // pipeline fails at once on the missing token store.
    unsetenv("DISPLAY");
    unsetenv("WAYLAND_DISPLAY");
    setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/kalvora-bus", 1);
  }

  void SetUp() override {
    handle.manage(state);
    state->recorder.value.set_host(std::make_shared<FakeHost>(FakeDeviceScript{}));
    for (const char* name : {"hotkey-press", "hotkey-release", "transcription-result"}) {
      handle.listen(name, [this, name](const shell::Json&) {
        {
          std::lock_guard<std::mutex> guard(lock);
          events.emplace_back(name);
        }
        if (std::string(name) == "hotkey-release")
          if (Gate* gate = hold_release.exchange(nullptr)) gate->pass();
      });
    }
    // No key hook comes up here, which register reports; its worker runs.
    auto registered = register_hotkey(handle);
    ASSERT_NE(registered ? "" : registered.error(), "hotkey sender already initialized");
  }

  // Each toggle comes just past the repeat gap after the one before, so
  // none is taken for a held key's repeat.
  void toggle() {
    if (last_toggle)
      std::this_thread::sleep_until(*last_toggle + kToggleRepeatGap + std::chrono::milliseconds(50));
    last_toggle = std::chrono::steady_clock::now();
    dictate(DictateVerb::Toggle, std::nullopt);
  }

  std::size_t seen(const std::string& name) {
    std::lock_guard<std::mutex> guard(lock);
    return static_cast<std::size_t>(std::count(events.begin(), events.end(), name));
  }

  // The press and release events so far (results come from the pipeline's
  // thread, in any order with them).
  std::vector<std::string> edges() {
    std::lock_guard<std::mutex> guard(lock);
    std::vector<std::string> found;
    for (const auto& e : events)
      if (e != "transcription-result") found.push_back(e);
    return found;
  }

  shell::AppHandle handle = shell::AppHandle::headless(shell::Settings{});
  std::shared_ptr<AppState> state = std::make_shared<AppState>(165, "en");
  std::mutex lock;
  std::vector<std::string> events;
  std::atomic<Gate*> hold_release{nullptr};
  std::optional<std::chrono::steady_clock::time_point> last_toggle;
};

// One case per test: a process fills HOTKEY_SENDER once, so the two stories
// run in one test, one after the other.
TEST_F(Toggles, TwoInQuickSuccessionStartAndThenStopWhateverTheWorkerWasDoing) {
  // Nothing before the toggles.
  toggle();
  toggle();
  ASSERT_TRUE(eventually([&] { return seen("transcription-result") == 1; }));
  EXPECT_EQ(edges(), (std::vector<std::string>{"hotkey-press", "hotkey-release"}));

  // The first toggle's start is still waiting in the channel when the
  // second toggle comes: the worker is held in the release of the dictation
  // before.
  Gate gate;
  dictate(DictateVerb::Start, std::nullopt);
  ASSERT_TRUE(eventually([&] { return seen("hotkey-press") == 2; }));
  hold_release = &gate;
  dictate(DictateVerb::Stop, std::nullopt);
  ASSERT_TRUE(gate.wait_entered());
  toggle();
  toggle();
  gate.open();
  EXPECT_TRUE(eventually([&] { return seen("transcription-result") == 3; }));
  EXPECT_EQ(edges(), (std::vector<std::string>{"hotkey-press", "hotkey-release", "hotkey-press",
                                               "hotkey-release", "hotkey-press", "hotkey-release"}));
  // Nothing is left recording.
  std::lock_guard<std::mutex> guard(state->recorder.lock);
  EXPECT_FALSE(state->recorder.value.recording);
}

}  // namespace
}  // namespace kalvora
