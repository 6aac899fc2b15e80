#include "hotkey.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "log.h"
#include "microphone.h"
#include "pipeline.h"
#include "shell/keyhook.h"
#include "state.h"

namespace kalvora {

namespace {

constexpr std::uint32_t dictation_rate = 16000;

constexpr const char* kBindTheKey =
    "bind \"kalvora --dictate start\" to the key's press and \"kalvora --dictate stop\" to its release in "
    "the "
    "desktop's keyboard shortcuts, or \"kalvora --dictate toggle\" where only a press can be bound (see the "
    "README)";

// A cell that can be filled once and is never emptied.
template <class T>
class OnceCell {
 public:
  bool set(T value) {
    std::lock_guard<std::mutex> guard(lock_);
    if (value_) return false;
    value_.emplace(std::move(value));
    return true;
  }
  template <class F>
  auto with(F&& f) {
    std::lock_guard<std::mutex> guard(lock_);
    return f(value_);
  }

 private:
  std::mutex lock_;
  std::optional<T> value_;
};

// Never destroyed, so the channel stays open until the process ends and the
// detached worker never sees it close during exit.
OnceCell<Sender<HotkeySignal>>& HOTKEY_SENDER = *new OnceCell<Sender<HotkeySignal>>();

// The key as the desktop bound it, where the desktop decides (its global
// shortcuts): the page shows it instead of the choice.
class BoundTrigger {
 public:
  void set_to(std::string trigger) {
    std::lock_guard<std::mutex> guard(lock_);
    value_ = std::move(trigger);
  }
  std::optional<std::string> get() {
    std::lock_guard<std::mutex> guard(lock_);
    return value_;
  }

 private:
  std::mutex lock_;
  std::optional<std::string> value_;
};
BoundTrigger& BOUND_TRIGGER = *new BoundTrigger();

// The key hook that feeds HOTKEY_SENDER, kept (and never destroyed) for the
// same reason.
OnceCell<std::unique_ptr<shell::KeyHook>>& KEY_HOOK = *new OnceCell<std::unique_ptr<shell::KeyHook>>();

// The dictation whose key is held, prepared at the press for its release.
// Hotkey worker thread only: the handlers run there one at a time.
std::shared_ptr<PreparedDictation>& held_dictation() {
  static auto* held = new std::shared_ptr<PreparedDictation>();  // the detached worker may outlive exit
  return *held;
}

// The microphone the held key records, named in the note after a silent
// recording. Hotkey worker thread only.
std::string& held_microphone() {
  static auto* name = new std::string();
  return *name;
}

// A failure to emit is not the dictation's concern.
void emit_quietly(const shell::AppHandle& app, const std::string& event, const shell::Json& payload) {
  try {
    app.emit(event, payload);
  } catch (...) {
  }
}

}  // namespace

bool send_hotkey_signal(HotkeySignal signal) {
  return HOTKEY_SENDER.with([signal](const std::optional<Sender<HotkeySignal>>& sender) {
    return sender.has_value() && sender->send(signal);
  });
}

Result<void> register_hotkey(const shell::AppHandle& app) {
  // The hook reads the key at every key event, so set_hotkey needs no
  // restart. It holds a share of the state it reads.
  const auto state = app.try_state<AppState>();
  if (!state) app.state<AppState>();  // a missing state is a bug, reported there
  auto [sender, receiver] = make_channel<HotkeySignal>();
  if (!HOTKEY_SENDER.set(std::move(sender))) return err("hotkey sender already initialized");
  set_key_up_wait(app, wait_for_hotkey_up);
  try {
    std::thread(run_hotkey_worker, std::move(receiver), app).detach();
  } catch (const std::system_error& e) {
    log_line(std::string("[hotkey] cannot start the hotkey worker: ") + e.what());
    std::exit(101);
  }
  auto choice = shell::start_key_hook({
      [state] { return state->hotkey_vk.load(); },
      [](shell::KeyEdge edge) {
        send_hotkey_signal(edge == shell::KeyEdge::Down ? HotkeySignal::Pressed : HotkeySignal::Released);
      },
      [](const std::string& problem) { log_line("[hotkey] " + problem); },
      [app](const std::string& trigger) {
        log_line(trigger.empty() ? "[hotkey] the desktop bound no key to dictation yet"
                                 : "[hotkey] the desktop bound dictation to " + trigger);
        BOUND_TRIGGER.set_to(trigger);
        emit_quietly(app, "hotkey-bound", shell::Json{{"bound", trigger}});
      },
  });
  // Without a hook the key can still reach the program through the
  // desktop's own key bindings; the user reads why and how.
  if (!choice.hook) return err(choice.report + "; " + kBindTheKey);
  log_line("[hotkey] " + choice.report);
  KEY_HOOK.set(std::move(choice.hook));
  return ok();
}

// The hook is never destroyed, so it can be used outside the cell's lock.
shell::KeyHook* key_hook() {
  return KEY_HOOK.with([](const std::optional<std::unique_ptr<shell::KeyHook>>& cell) {
    return cell ? cell->get() : nullptr;
  });
}

std::optional<std::string> hotkey_bound_trigger() { return BOUND_TRIGGER.get(); }

void hotkey_changed() {
  if (auto* hook = key_hook()) hook->choice_changed();
}

bool wait_for_hotkey_up(std::chrono::milliseconds limit) {
  shell::KeyHook* hook = key_hook();
  return !hook || hook->wait_until_up(limit);
}

bool ToggleRepeats::is_repeat(std::chrono::steady_clock::time_point now) {
  const bool repeat = last_ && now - *last_ < kToggleRepeatGap;
  last_ = now;
  return repeat;
}

DictateOrder::DictateOrder(std::uint64_t pid_max) : pid_max_(pid_max ? pid_max : 4194304) {}

bool DictateOrder::earlier(std::uint64_t a, std::uint64_t b) const {
  return a != b && (b + pid_max_ - a) % pid_max_ < pid_max_ / 2;
}

bool DictateOrder::accept(DictateVerb verb, std::optional<std::uint64_t> session,
                          std::chrono::steady_clock::time_point now) {
  if (last_arrival_ && now - *last_arrival_ > kDictateOrderSpan) {
    last_start_.reset();
    last_stop_.reset();
  }
  last_arrival_ = now;
  if (!session) return true;
  auto& mine = verb == DictateVerb::Start ? last_start_ : last_stop_;
  const auto& other = verb == DictateVerb::Start ? last_stop_ : last_start_;
  if (other && earlier(*session, *other)) return false;
  if (!mine || earlier(*mine, *session)) mine = *session;
  return true;
}

void dictate(DictateVerb verb, std::optional<std::uint64_t> session) {
  static ToggleRepeats toggles;   // main thread only
  static DictateOrder order([] {  // main thread only
    std::ifstream in("/proc/sys/kernel/pid_max");
    std::uint64_t max = 0;
    in >> max;
    return max;
  }());
  switch (verb) {
    case DictateVerb::Start:
      if (order.accept(verb, session, std::chrono::steady_clock::now()))
        send_hotkey_signal(HotkeySignal::Pressed);
      return;
    case DictateVerb::Stop:
      if (order.accept(verb, session, std::chrono::steady_clock::now()))
        send_hotkey_signal(HotkeySignal::Released);
      return;
    case DictateVerb::Toggle:
      // Whether this toggle starts or stops is read by the worker when it
      // gets there: read here, a start still waiting in the channel (the
      // worker busy with the dictation before) would look like no recording.
      if (!toggles.is_repeat(std::chrono::steady_clock::now())) send_hotkey_signal(HotkeySignal::Toggled);
      return;
  }
}

void run_hotkey_worker(Receiver<HotkeySignal> signals, shell::AppHandle app) {
  while (auto signal = signals.recv()) {
    try {
      switch (*signal) {
        case HotkeySignal::Pressed:
          on_pressed(app);
          break;
        case HotkeySignal::Released:
          on_released(app);
          break;
        case HotkeySignal::Toggled:
          on_toggled(app);
          break;
      }
    } catch (const std::exception& e) {
      log_line(std::string("[hotkey] handler failed: ") + e.what());
    } catch (...) {
      log_line("[hotkey] handler failed");
    }
  }
}

void on_pressed(const shell::AppHandle& app) {
  auto& state = app.state<AppState>();
  std::string chosen;
  {
    std::lock_guard<std::mutex> guard(state.microphone.lock);
    chosen = state.microphone.value;
  }
  RecordingStart start;
  {
    std::lock_guard<std::mutex> guard(state.recorder.lock);
    Recorder& recorder = state.recorder.value;
    if (recorder.recording) return;  // key repeat
    recorder.quiet_samples = start_sound_quiet_samples(app);
    // The recorder lives in the application's state: a strong handle here
    // would keep the application alive through its own state.
    recorder.on_level = [core = std::weak_ptr<shell::detail::AppCore>(app.core())](float level) {
      if (auto alive = core.lock()) emit_input_level(shell::AppHandle(alive), level);
    };
    auto* server = sound_server();
    start = start_recording(recorder, chosen, server ? server->microphones() : std::nullopt);
  }
  const Result<void>& started = start.started;
  held_microphone() = start.microphone;
  if (started) play_start_sound(app);
  if (!started) {
    log_line("[hotkey] recorder.start failed: " + started.error());
    emit_quietly(app, "transcription-result", to_json(TranscriptionResult{false, "", started.error()}));
    return;
  }
  emit_quietly(app, "hotkey-press", nullptr);
  // After the press, which clears the page's notes of the dictation before.
  report_recording_start(app, start);
  // While the user speaks, the upload gets ready: token and connection.
  held_dictation() = PreparedDictation::start(app);
}

void on_released(const shell::AppHandle& app) {
  auto& state = app.state<AppState>();
  std::optional<std::vector<std::int16_t>> samples;
  {
    std::lock_guard<std::mutex> guard(state.recorder.lock);
    samples = state.recorder.value.stop();
  }
  auto prepared = std::move(held_dictation());
  if (!samples) {
    if (prepared) prepared->cancel();
    return;
  }
  std::string locale;
  {
    std::lock_guard<std::mutex> guard(state.locale.lock);
    locale = state.locale.value;
  }
  end_dictation_sounds(app, *samples, held_microphone());
  emit_quietly(app, "hotkey-release", nullptr);
  spawn_dictation(app, std::move(*samples), dictation_rate, std::move(locale), std::move(prepared));
}

void on_toggled(const shell::AppHandle& app) {
  auto& state = app.state<AppState>();
  bool recording;
  {
    std::lock_guard<std::mutex> guard(state.recorder.lock);
    recording = state.recorder.value.recording;
  }
  // Only this thread starts and stops the recorder, so what was read holds.
  recording ? on_released(app) : on_pressed(app);
}

}  // namespace kalvora
