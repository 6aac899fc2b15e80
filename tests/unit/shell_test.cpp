// The shell's display-free parts: state store, event bus, runtime, call
// answers, permissions and deep-link picking.
#include <glib.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

#include "app/core.h"
#include "shell/app.h"

using shell::AppHandle;
using shell::Invoke;
using shell::Json;

namespace {

// Exercises the application object through handles made without a display: shared state, events,
// background tasks, call answers, command permissions and deep links. Most tests start from
// AppHandle::headless and observe results through callbacks that write to local variables, so
// those that cross threads use a mutex, a join or a condition variable before reading them. The
// last test needs a running main thread, so it builds an AppCore around a GLib loop and sends
// calls to it from a separate thread.
TEST(StateStore, OneValuePerTypeAndTheFirstStays) {
  auto app = AppHandle::headless({});
  EXPECT_EQ(app.try_state<int>(), nullptr);
  EXPECT_TRUE(app.manage(std::make_shared<int>(1)));
  EXPECT_FALSE(app.manage(std::make_shared<int>(2)));
  EXPECT_EQ(app.state<int>(), 1);
  AppHandle copy = app;
  // Comparing addresses rather than values shows that both handles reach the same stored object,
  // not equal copies.
  EXPECT_EQ(&copy.state<int>(), &app.state<int>());
}

// The events are emitted from a worker thread, so the recorded thread ids can tell a direct call
// from one handed to another thread. The join makes it safe to read the results without the lock.
TEST(EventBus, ListenersRunOnTheEmittingThreadWithTheirOwnEventOnly) {
  auto app = AppHandle::headless({});
  std::vector<std::pair<std::string, std::thread::id>> seen;
  std::mutex m;
  auto a = app.listen("hotkey-press", [&](const Json& p) {
    std::lock_guard<std::mutex> g(m);
    seen.emplace_back("press:" + p.dump(), std::this_thread::get_id());
  });
  app.listen("transcription-result", [&](const Json& p) {
    std::lock_guard<std::mutex> g(m);
    seen.emplace_back("result:" + p["text"].get<std::string>(), std::this_thread::get_id());
  });
  std::thread::id worker;
  std::thread t([&] {
    worker = std::this_thread::get_id();
    app.emit("hotkey-press", nullptr);
    app.emit("transcription-result", Json{{"success", true}, {"text", "hi"}, {"error", nullptr}});
    // Nothing listens for this name; the expected count of two shows that it reached neither
    // listener.
    app.emit("auth-changed", nullptr);
  });
  t.join();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].first, "press:null");
  EXPECT_EQ(seen[1].first, "result:hi");
  EXPECT_EQ(seen[0].second, worker);
  app.unlisten(a);
  app.emit("hotkey-press", nullptr);
  EXPECT_EQ(seen.size(), 2u);
}

TEST(EventBus, AThrowingListenerDoesNotStopTheOthers) {
  auto app = AppHandle::headless({});
  int reached = 0;
  // Registered ahead of the counting listener, so an exception that escaped a loop running in
  // registration order would leave the count at zero.
  app.listen("e", [](const Json&) { throw std::runtime_error("boom"); });
  app.listen("e", [&](const Json&) { ++reached; });
  app.emit("e", nullptr);
  EXPECT_EQ(reached, 1);
}

TEST(Runtime, TasksOverlapRatherThanQueueBehindABlockedOne) {
  auto app = AppHandle::headless({});
  std::mutex m;
  std::condition_variable cv;
  bool second_ran = false;
  bool first_saw_second = false;
  bool first_done = false;
  // Waiting on the condition variable releases the mutex, which lets the second task take it and
  // set its flag while this one is still blocked.
  app.runtime().spawn([&] {
    std::unique_lock<std::mutex> g(m);
    // Blocks until the second task has run: only possible if they overlap.
    first_saw_second = cv.wait_for(g, std::chrono::seconds(10), [&] { return second_ran; });
    first_done = true;
    cv.notify_all();
  });
  app.runtime().spawn([&] {
    std::lock_guard<std::mutex> g(m);
    second_ran = true;
    cv.notify_all();
  });
  // Both tasks use this frame's variables: wait until the first has let go
  // of them, not only until the second has run.
  std::unique_lock<std::mutex> g(m);
  // Twenty seconds outlasts the first task's own ten-second wait. If the tasks do not overlap, the
  // first still times out and finishes, and the failure shows in the next check.
  ASSERT_TRUE(cv.wait_for(g, std::chrono::seconds(20), [&] { return first_done; }));
  EXPECT_TRUE(first_saw_second);
}

TEST(Invoke, OnlyTheFirstAnswerCountsAndCopiesShareIt) {
  auto app = AppHandle::headless({});
  std::vector<Invoke::Reply> replies;
  Invoke call(app, "x", Json::object(), [&](Invoke::Reply r) { replies.push_back(std::move(r)); });
  Invoke copy = call;
  // The copy answers first, so the later resolve and answer on the original test that the answered
  // mark is shared between copies.
  copy.reject("first");
  call.resolve(1);
  call.answer(shell::err("third"));
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_FALSE(replies[0].ok);
  EXPECT_EQ(replies[0].error, "first");
}

TEST(Permissions, FacilityCommandsAdmittedOnlyByTheGrantedList) {
  shell::Settings s;
  s.permissions = {"core:default", "opener:allow-open-url", "deep-link:allow-get-current",
                   "updater:allow-check", "process:allow-restart"};
  struct Case {
    const char* command;
    bool allowed;
  };
  // The event, window and path commands have no entry of their own in the list and rest on
  // core:default. Names such as pathological and listen2 check that a command is matched whole,
  // not by a prefix.
  const Case cases[] = {
      {"plugin:event|listen", true},        {"plugin:event|unlisten", true},
      {"plugin:event|emit", true},          {"plugin:window|title", true},
      {"plugin:window|is_visible", true},   {"plugin:path|resolve_directory", true},
      {"plugin:opener|open_url", true},     {"plugin:deep-link|get_current", true},
      {"plugin:updater|check", true},       {"plugin:process|restart", true},
      {"plugin:window|close", false},       {"plugin:window|hide", false},
      {"plugin:window|set_title", false},   {"plugin:process|exit", false},
      {"plugin:updater|install", false},    {"plugin:opener|open_path", false},
      {"plugin:deep-link|register", false}, {"plugin:pathological|x", false},
      {"plugin:event|listen2", false},      {"plugin:shell|execute", false},
  };
  for (const auto& c : cases) EXPECT_EQ(shell::detail::permitted(s, c.command), c.allowed) << c.command;
  EXPECT_EQ(shell::command_not_allowed("plugin:window|close"),
            "Command plugin:window|close not allowed by ACL");
}

TEST(DeepLinks, OnlyArgumentsOfARegisteredSchemeCount) {
  shell::Settings s;
  s.deep_link_schemes = {"kalvora"};
  std::vector<std::string> argv = {"/usr/bin/kalvora", "kalvora://cb?token=a", "--flag",
                                   "https://x/",       "KALVORA:cb?token=b",   "kalvoraX://no",
                                   "kalvora",          "/tmp/kalvora:file"};
  EXPECT_EQ(shell::detail::deep_links_in(s, argv),
            (std::vector<std::string>{"kalvora://cb?token=a", "KALVORA:cb?token=b"}));
  // The program's own path is never taken for a link, whatever it is named.
  EXPECT_TRUE(shell::detail::deep_links_in(s, {"kalvora://self"}).empty());
}

TEST(DeepLinks, ASecondLaunchRecordsAndAnnouncesItsLinks) {
  shell::Settings s;
  s.deep_link_schemes = {"kalvora"};
  auto app = AppHandle::headless(s);
  std::vector<Json> events;
  app.listen("deep-link://new-url", [&](const Json& p) { events.push_back(p); });
  // Arguments without a link must neither emit an event nor record an empty list, so the current
  // links stay unset.
  app.handle_deep_link_arguments({"kalvora", "--x"});
  EXPECT_TRUE(events.empty());
  EXPECT_FALSE(app.current_deep_links().has_value());
  app.handle_deep_link_arguments({"kalvora", "kalvora://cb?token=z"});
  ASSERT_EQ(events.size(), 1u);
  // The payload is an array even for a single link.
  EXPECT_EQ(events[0].dump(), R"(["kalvora://cb?token=z"])");
  EXPECT_EQ(app.current_deep_links(), std::vector<std::string>{"kalvora://cb?token=z"});
}

}  // namespace

namespace {
TEST(Runtime, ATaskMayDropTheLastHandleOfTheApplication) {
  std::mutex m;
  std::condition_variable cv;
  bool done = false;
  {
    auto app = AppHandle::headless({});
    // The lambda is mutable so that it can reassign its captured handle. Whichever of the block
    // and the task lets go last, the task must still run on to its end.
    app.runtime().spawn([app, &m, &cv, &done]() mutable {
      app = AppHandle::headless({});  // lets go of the first application from inside its own pool
      // The flag is set after the handle has been replaced, so seeing it proves that the release
      // returned instead of deadlocking.
      std::lock_guard<std::mutex> g(m);
      done = true;
      cv.notify_all();
    });
  }
  std::unique_lock<std::mutex> g(m);
  EXPECT_TRUE(cv.wait_for(g, std::chrono::seconds(10), [&] { return done; }));
}
}  // namespace

namespace {

// An application whose main thread is a GLib loop of the test's own.
class MainLoopThread {
 public:
  MainLoopThread() : core_(std::make_shared<shell::detail::AppCore>()) {
    // A null context means GLib's global default one, so sources attached there are dispatched on
    // thread_.
    loop_ = g_main_loop_new(nullptr, FALSE);
    std::promise<std::thread::id> id;
    auto started = id.get_future();
    thread_ = std::thread([this, &id] {
      id.set_value(std::this_thread::get_id());
      g_main_loop_run(loop_);
    });
    // Waiting here keeps the local promise alive while the thread uses it, and sets main_thread
    // before app() can hand out a handle.
    core_->main_thread = started.get();
  }
  ~MainLoopThread() {
    g_main_loop_quit(loop_);
    // The thread uses loop_ until g_main_loop_run returns, so the loop is released only after the
    // join.
    thread_.join();
    g_main_loop_unref(loop_);
  }
  AppHandle app() const { return AppHandle(core_); }
  std::thread::id id() const { return core_->main_thread; }

 private:
  std::shared_ptr<shell::detail::AppCore> core_;
  GMainLoop* loop_ = nullptr;
  std::thread thread_;
};

// The call from a worker, on a thread of its own so that a caller that is
// never woken fails the test instead of hanging it.
std::string outcome_of(const AppHandle& app, std::function<void()> fn) {
  // Shared ownership keeps the promise alive for the detached thread when this function gives up
  // after ten seconds and returns first.
  auto result = std::make_shared<std::promise<std::string>>();
  auto answered = result->get_future();
  std::thread([app, fn, result] {
    try {
      app.run_on_main_thread_sync(fn);
      result->set_value("returned");
    } catch (const std::exception& e) {
      result->set_value(std::string("threw: ") + e.what());
    }
  }).detach();
  if (answered.wait_for(std::chrono::seconds(10)) != std::future_status::ready) return "never woken";
  return answered.get();
}

TEST(MainThreadSync, TheCallerLearnsHowTheCallEnded) {
  MainLoopThread main;
  // Atomic because the loop's thread writes it while the test thread reads it.
  std::atomic<bool> ran_on_main{false};
  struct Case {
    const char* name;
    std::function<void()> fn;
    std::string expected;
  };
  const Case cases[] = {
      {"returns", [&] { ran_on_main = std::this_thread::get_id() == main.id(); }, "returned"},
      {"throws", [] { throw std::runtime_error("boom"); }, "threw: boom"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The thrown case expects the original message, so the exception has to travel from the main
    // thread back to the waiting caller.
    EXPECT_EQ(outcome_of(main.app(), c.fn), c.expected);
  }
  EXPECT_TRUE(ran_on_main);
}

}  // namespace
