#include "hotkey.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "alsa_test_config.h"
#include "fake_audio.h"
#include "state.h"
#include "test_support.h"

namespace kalvora {
namespace {

using testing::AlsaTestConfig;
using testing::bytes_of;
using testing::FakeDeviceScript;
using testing::FakeHost;

using kalvora::testing::eventually;

// Everything the handlers emit, in order, as "name payload".
class EventLog {
 public:
  explicit EventLog(const shell::AppHandle& app) {
    for (const char* name : {"hotkey-press", "hotkey-release", "transcription-result"}) {
      app.listen(name, [this, name](const shell::Json& payload) {
        // Listeners may run on the test's thread or the runtime's, so the mutex guards the vector,
        // and its order is the order of arrival.
        std::lock_guard<std::mutex> g(lock_);
        events_.push_back(std::string(name) + " " + payload.dump());
      });
    }
  }
  std::vector<std::string> events() {
    std::lock_guard<std::mutex> g(lock_);
    return events_;
  }
  // The events once `count` have arrived and no more came for a moment
  // (the pipeline task emits from the runtime's thread).
  std::vector<std::string> settled(std::size_t count) {
    // The outcome of the wait is not checked here: after a timeout the caller gets too few events
    // and its own comparison fails. With a count of 0 the condition holds at once, and only the
    // pause below gives unwanted events time to show up.
    eventually([&] { return events().size() >= count; });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    return events();
  }

 private:
  std::mutex lock_;
  std::vector<std::string> events_;
};

struct App {
  // Must stay above log, whose initializer uses the handle; members are initialized in the order
  // they are declared.
  shell::AppHandle handle = shell::AppHandle::headless(shell::Settings{});
  std::shared_ptr<AppState> state = std::make_shared<AppState>(165, "en");
  EventLog log{handle};
  // The handle and this struct share one AppState, so a test can inspect in state what the
  // handlers did through the handle.
  App() { handle.manage(state); }
  Recorder& recorder() { return state->recorder.value; }
};

// A capture device whose blocks arrive at once (the ALSA file plugin).
void use_file_device() {
  std::vector<std::int16_t> raw(2 * 4096, 1000);
  AlsaTestConfig::use_file_device(bytes_of(raw));
}

constexpr const char* no_audio =
    R"(transcription-result {"success":false,"text":"","error":"no audio captured"})";

bool is_failed_result(const std::string& event) {
  // Searching backwards from position 0 can match only at the start, so this is a prefix test. It
  // accepts any error text, no_audio included, which is why a caller that needs another error also
  // compares with no_audio.
  return event.rfind(R"(transcription-result {"success":false,"text":"","error":")", 0) == 0;
}

class Hotkey : public ::testing::Test {
 protected:
  // The pipeline reads the token from the session bus: with none there it
  // fails at once, before any upload, and no bus is started behind our back.
  static void SetUpTestSuite() {
    setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/kalvora-bus", 1);
  }
};

TEST_F(Hotkey, PressPressReleaseGivesOnePressOneReleaseAndOneDictation) {
  use_file_device();
  App app;
  on_pressed(app.handle);
  ASSERT_TRUE(app.recorder().recording);
  // Releasing before the first samples arrive would give the "no audio captured" result instead.
  // The buffer is filled from another thread, hence the lock for each look.
  ASSERT_TRUE(eventually([&] {
    std::lock_guard<std::mutex> g(app.recorder().buffer->lock);
    return !app.recorder().buffer->samples.empty();
  }));
  on_pressed(app.handle);  // key repeat
  on_released(app.handle);

  // Three events are due: one press, one release and one result. A repeat that was treated as a
  // new press would add a fourth within the settling time.
  auto events = app.log.settled(3);
  ASSERT_EQ(events.size(), 3u) << ::testing::PrintToString(events);
  EXPECT_EQ(events[0], "hotkey-press null");
  EXPECT_EQ(events[1], "hotkey-release null");
  // One pipeline task, given samples: it got past "no audio captured" and
  // failed on the missing token store.
  EXPECT_TRUE(is_failed_result(events[2])) << events[2];
  EXPECT_NE(events[2], no_audio);
  EXPECT_FALSE(app.recorder().recording);
  EXPECT_FALSE(app.recorder().stream.has_value());
}

TEST_F(Hotkey, ReleaseWithoutARecordingDoesNothing) {
  use_file_device();
  App app;
  on_released(app.handle);
  EXPECT_TRUE(app.log.settled(0).empty());
}

TEST_F(Hotkey, PressWithoutAnInputDeviceIsLoggedAndReportedAsAFailedResult) {
  AlsaTestConfig::use_empty();
  App app;
  ::testing::internal::CaptureStderr();
  // Standard error is captured around this one call, so the exact comparison sees just what the
  // press logs.
  on_pressed(app.handle);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "[hotkey] recorder.start failed: no default input device\n");
  // Read without waiting: the failure is emitted before on_pressed returns. No hotkey-press comes
  // first, since recording never started.
  EXPECT_EQ(app.log.events(),
            (std::vector<std::string>{
                R"(transcription-result {"success":false,"text":"","error":"no default input device"})"}));
  EXPECT_FALSE(app.recorder().recording);

  // The failed press left nothing to stop, so the release must add neither a release event nor a
  // second result to the one already logged.
  on_released(app.handle);
  EXPECT_EQ(app.log.settled(1).size(), 1u);
}

TEST_F(Hotkey, ReleaseBeforeAnyBlockStillHandsOverTheEmptyRecording) {
  App app;
  // The default script has a device but no blocks, so the stream starts and the sample buffer
  // stays empty.
  app.recorder().set_host(std::make_shared<FakeHost>(FakeDeviceScript{}));
  on_pressed(app.handle);
  on_released(app.handle);
  EXPECT_EQ(app.log.settled(3),
            (std::vector<std::string>{"hotkey-press null", "hotkey-release null", no_audio}));
}

TEST_F(Hotkey, WorkerHandlesSignalsInOrderAndEndsWhenEverySenderIsGone) {
  App app;
  app.recorder().set_host(std::make_shared<FakeHost>(FakeDeviceScript{}));
  auto [sender, receiver] = make_channel<HotkeySignal>();
  auto worker = std::async(std::launch::async, run_hotkey_worker, std::move(receiver), app.handle);
  {
    Sender<HotkeySignal> second = sender;
    // The full sequence is Released, Pressed, Pressed, Released, Released. The first release finds
    // no recording, the second press is a repeat and the last release comes too late, so a single
    // dictation remains.
    for (auto s : {HotkeySignal::Released, HotkeySignal::Pressed, HotkeySignal::Pressed})
      ASSERT_TRUE(sender.send(s));
    // The second sender feeds the same queue. Both are used from this thread, one after the other,
    // so the order of the signals is fixed.
    ASSERT_TRUE(second.send(HotkeySignal::Released));
    ASSERT_TRUE(second.send(HotkeySignal::Released));
  }
  { auto gone = std::move(sender); }
  // By now both senders are destroyed, one at the end of the block and one by the move. The worker
  // handles what is still queued and then returns.
  ASSERT_EQ(worker.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_EQ(app.log.settled(3),
            (std::vector<std::string>{"hotkey-press null", "hotkey-release null", no_audio}));
}

// No X display, even on a developer's desktop: the key hook cannot come up,
// which register reports.
const bool no_display = [] { return unsetenv("DISPLAY") == 0 && unsetenv("WAYLAND_DISPLAY") == 0; }();

// The only test that touches HOTKEY_SENDER, which a process fills once.
TEST_F(Hotkey, RegisterStartsOneWorkerAndRefusesASecondSender) {
  // Before registration there is no sender to carry the signal, so sending reports false.
  EXPECT_FALSE(send_hotkey_signal(HotkeySignal::Pressed));

  App first;
  first.recorder().set_host(std::make_shared<FakeHost>(FakeDeviceScript{}));
  auto registered = register_hotkey(first.handle);
  // The missing display fails the key hook but not the whole registration: the sender is stored
  // and the worker runs, as the signals sent further down show.
  ASSERT_FALSE(registered.has_value());
  // A Linux user reads the real reason and what to do instead.
  EXPECT_THAT(registered.error(), ::testing::HasSubstr("the X server's XInput 2 raw key events: no X display "
                                                       "(DISPLAY is not set)"));
  EXPECT_THAT(registered.error(),
              ::testing::HasSubstr("bind \"kalvora --dictate start\" to the key's press"));
  EXPECT_THAT(registered.error(), ::testing::Not(::testing::HasSubstr("Windows")));

  App second;
  second.recorder().set_host(std::make_shared<FakeHost>(FakeDeviceScript{}));
  auto again = register_hotkey(second.handle);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error(), "hotkey sender already initialized");

  // The signals reach the worker of the first registration. The second app was refused, so its log
  // must still be empty once the first has settled.
  EXPECT_TRUE(send_hotkey_signal(HotkeySignal::Pressed));
  EXPECT_TRUE(send_hotkey_signal(HotkeySignal::Released));
  EXPECT_EQ(first.log.settled(3),
            (std::vector<std::string>{"hotkey-press null", "hotkey-release null", no_audio}));
  EXPECT_TRUE(second.log.events().empty());
}

TEST(Dictate, TheVerbIsReadFromTheLaunchsArgumentsAndAMistypedOneIsRefused) {
  using V = std::optional<DictateVerb>;
  const std::string refused = "--dictate takes start, stop or toggle";
  struct Case {
    std::vector<std::string> argv;
    // Empty with no error means that the launch asked for no dictation, which is a success and
    // differs from a refused verb.
    V verb;
    // Only null or not null matters: "refused" marks a row that must fail, and the message itself
    // is compared with the text above.
    const char* error;
  };
  const Case cases[] = {
      {{"kalvora"}, V(), nullptr},
      {{"kalvora", "kalvora://auth/callback?token=x"}, V(), nullptr},
      {{"kalvora", "--dictate", "start"}, V(DictateVerb::Start), nullptr},
      {{"kalvora", "--dictate", "stop"}, V(DictateVerb::Stop), nullptr},
      {{"kalvora", "--dictate=toggle"}, V(DictateVerb::Toggle), nullptr},
      {{"kalvora", "--dictate"}, V(), "refused"},
      {{"kalvora", "--dictate", "Start"}, V(), "refused"},
      {{"kalvora", "--dictate="}, V(), "refused"},
  };
  for (const auto& c : cases) {
    auto verb = dictate_verb(c.argv);
    const std::string line = ::testing::PrintToString(c.argv);
    if (c.error) {
      ASSERT_FALSE(verb.has_value()) << line;
      EXPECT_EQ(verb.error(), refused);
    } else {
      ASSERT_TRUE(verb.has_value()) << line << ": " << verb.error();
      EXPECT_EQ(*verb, c.verb) << line;
    }
  }
}

// Each command is its own process; the order they arrive in is not the
// order the desktop ran them. Numbers are the commands' session ids.
TEST(Dictate, CommandsOfAHoldAlreadyOverAreLeftOut) {
  using V = DictateVerb;
  struct Step {
    V verb;
    std::optional<std::uint64_t> session;
    // Whether the order filter should let the command through; a refused one is a leftover from an
    // earlier hold.
    bool accepted;
    int after_ms = 100;  // since the step before
  };
  struct Case {
    const char* name;
    std::vector<Step> arrivals;
  };
  const Case cases[] = {
      {"a hold in order: press, repeats, release",
       {{V::Start, 100, true}, {V::Start, 160, true}, {V::Stop, 200, true}}},
      {"a repeat run before the release arrives after it",
       {{V::Start, 100, true}, {V::Stop, 200, true}, {V::Start, 198, false}}},
      {"a quick tap whose release arrives first", {{V::Stop, 101, true}, {V::Start, 100, false}}},
      {"the last hold's release arrives during the next hold",
       {{V::Start, 100, true}, {V::Start, 300, true}, {V::Stop, 200, false}, {V::Stop, 400, true}}},
      {"the next hold after a release", {{V::Start, 100, true}, {V::Stop, 200, true}, {V::Start, 201, true}}},
      {"commands of one session come as they arrive",
       {{V::Start, 50, true}, {V::Stop, 50, true}, {V::Start, 50, true}, {V::Stop, 50, true}}},
      {"process ids that wrapped around between a hold's commands",
       {{V::Start, 32760, true}, {V::Stop, 5, true}, {V::Start, 32765, false}, {V::Start, 9, true}}},
      {"a session of long ago says nothing about a new one",
       {{V::Start, 30000, true}, {V::Stop, 30000, true}, {V::Start, 200, true, 6000}, {V::Stop, 201, true}}},
      {"commands without a session come as they arrive",
       {{V::Start, 100, true},
        {V::Stop, 200, true},
        {V::Start, std::nullopt, true},
        {V::Stop, std::nullopt, true}}},
  };
  for (const auto& c : cases) {
    // The ids wrap at this value. In the wrapped case 5 comes 13 after 32760 and is accepted,
    // while 32765 lies 8 before 5 and is refused after that stop. A new filter per case keeps
    // earlier ids out.
    DictateOrder order(32768);
    std::vector<bool> seen;
    std::vector<bool> want;
    // Starting an hour in keeps the arrivals well away from the clock's zero point. Times are made
    // up, so the 6000 ms step costs no waiting.
    auto at = std::chrono::steady_clock::time_point() + std::chrono::hours(1);
    for (const auto& step : c.arrivals) {
      at += std::chrono::milliseconds(step.after_ms);
      // Each call may change what later ones get, so the steps must run in the listed order,
      // refused ones included.
      seen.push_back(order.accept(step.verb, step.session, at));
      want.push_back(step.accepted);
    }
    EXPECT_EQ(seen, want) << c.name;
  }
}

TEST(Dictate, TheSessionIsReadFromTheLaunchsArguments) {
  // The session travels as one argument, the prefix directly followed by its number.
  EXPECT_EQ(dictate_session({"kalvora", "--dictate", "stop", std::string(kDictateSession) + "4242"}),
            std::optional<std::uint64_t>(4242));
  // No such argument, a prefix without digits, and digits followed by a letter all give no
  // session; "12x" is not read as 12.
  for (const std::vector<std::string>& none :
       {std::vector<std::string>{"kalvora", "--dictate", "stop"},
        std::vector<std::string>{"kalvora", std::string(kDictateSession)},
        std::vector<std::string>{"kalvora", std::string(kDictateSession) + "12x"}})
    EXPECT_EQ(dictate_session(none), std::nullopt) << ::testing::PrintToString(none);
}

// A command whose sender gave up waiting (the program did not answer in
// time) is left out when it arrives after all; one that says nothing of
// when it was sent is taken.
TEST(Dictate, ACommandSentLongerAgoThanTheAnswerLimitIsGivenUp) {
  const std::uint64_t now = 1000000;
  const auto sent = [](std::uint64_t ms) { return std::string(kDictateSent) + std::to_string(ms); };
  struct Case {
    std::vector<std::string> argv;
    bool given_up;
  };
  const Case cases[] = {
      {{"kalvora", "--dictate", "start", sent(now)}, false},
      {{"kalvora", "--dictate", "start", sent(now - kDictateAnswerLimitMs)}, false},
      {{"kalvora", "--dictate", "stop", sent(now - kDictateAnswerLimitMs - 1)}, true},
      {{"kalvora", "--dictate", "stop", sent(now - 120000)}, true},
      {{"kalvora", "--dictate", "stop", sent(now + 5)}, false},  // another clock's reading: taken
      {{"kalvora", "--dictate", "stop"}, false},
      {{"kalvora", "--dictate", "stop", std::string(kDictateSent)}, false},
      {{"kalvora", "--dictate", "stop", std::string(kDictateSent) + "12x"}, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(dictate_given_up(c.argv, now), c.given_up) << ::testing::PrintToString(c.argv);
  // What a launch adds is read back as sent now.
  std::vector<std::string> argv = {"kalvora", "--dictate", "start"};
  ASSERT_EQ(check_launch(argv, false), std::nullopt);
  EXPECT_FALSE(dictate_given_up(argv, monotonic_ms()));
  EXPECT_TRUE(dictate_given_up(argv, monotonic_ms() + kDictateAnswerLimitMs + 1000));
}

// A toggle bound to a key that the desktop repeats while held: only the
// first of a burst counts, however long the burst; a new press after a pause
// counts again.
TEST(Dictate, TogglesCloserThanTheRepeatGapAreOneHold) {
  using std::chrono::milliseconds;
  const auto t0 = std::chrono::steady_clock::time_point() + std::chrono::hours(1);
  struct Case {
    const char* name;
    std::vector<int> at_ms;
    std::vector<bool> repeat;
  };
  Case held{"a held key: press, repeat after 600 ms, then every 40 ms for 2 s", {0}, {false}};
  // Adds 51 repeats, from 600 to 2600 ms. The last comes long after the first press but 40 ms
  // after its predecessor, so the gap has to be measured from the latest toggle.
  for (int at = 600; at <= 2600; at += 40) {
    held.at_ms.push_back(at);
    held.repeat.push_back(true);
  }
  // The rows place the gap between 600 ms, still a repeat, and 860 ms, the pause from 640 to 1500
  // that starts a new press.
  const Case cases[] = {
      {"one press", {0}, {false}},
      held,
      {"press, let go, press again after the gap", {0, 900}, {false, false}},
      {"a burst, then a new press", {0, 600, 640, 1500}, {false, true, true, false}},
  };
  for (const auto& c : cases) {
    ToggleRepeats toggles;
    std::vector<bool> seen;
    for (int at : c.at_ms) seen.push_back(toggles.is_repeat(t0 + milliseconds(at)));
    EXPECT_EQ(seen, c.repeat) << c.name;
  }
}

TEST(Channel, DeliversInSendingOrderAndDrainsBeforeReportingTheEnd) {
  auto [sender, receiver] = make_channel<int>();
  auto copy = sender;
  // Odd numbers go through the copy and even ones through the original, so the receiver sees 0, 1,
  // 2 and so on only if both share one queue. Nothing is received yet, so a bounded queue would
  // stall here.
  for (int i = 0; i < 1000; ++i) ASSERT_TRUE((i % 2 ? copy : sender).send(i));  // never blocks
  { auto gone = std::move(sender); }
  { auto gone = std::move(copy); }
  for (int i = 0; i < 1000; ++i) ASSERT_EQ(receiver.recv(), i);
  // The end shows up only after the 1000 queued values, although both senders were gone before the
  // first recv().
  EXPECT_EQ(receiver.recv(), std::nullopt);
}

TEST(Channel, ManyProducersEachKeepTheirOwnOrder) {
  auto [sender, receiver] = make_channel<std::pair<int, int>>();
  std::vector<std::thread> producers;
  for (int p = 0; p < 4; ++p) {
    // Each thread owns a copy of the sender, which dies with the thread's function. The test's own
    // sender must go too, or the receiving loop would wait forever.
    producers.emplace_back([s = sender, p] {
      for (int i = 0; i < 500; ++i) s.send({p, i});
    });
  }
  { auto gone = std::move(sender); }
  std::vector<int> next(4, 0);
  int received = 0;
  while (auto v = receiver.recv()) {
    // Producers may interleave freely; only the numbers of one producer must rise by one. The
    // increment moves that producer's expected number on, so 4 producers with 500 values each end
    // at 2000.
    EXPECT_EQ(v->second, next[v->first]++) << "producer " << v->first;
    ++received;
  }
  for (auto& t : producers) t.join();
  EXPECT_EQ(received, 2000);
}

TEST(Channel, SendingFailsOnceTheReceiverIsGone) {
  // Kept as a pair so that the receiver can be moved out and destroyed while the copied sender
  // lives on.
  auto channel = make_channel<int>();
  Sender<int> sender = channel.first;
  { auto gone = std::move(channel.second); }
  EXPECT_FALSE(sender.send(1));
}

}  // namespace
}  // namespace kalvora
