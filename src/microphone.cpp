#include "microphone.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <utility>

#include "config.h"
#include "log.h"
#include "state.h"

namespace kalvora {

namespace {

// The sound server connection lives as long as the process (and its thread
// with it): nothing outlives it that could still call into it.
std::atomic<SoundServer*> SOUND_SERVER{nullptr};

// How far past the start sound's end capture stays silent: the output's
// latency is an estimate, and a room adds its echo.
constexpr std::chrono::milliseconds kQuietMargin{60};
// A start sound heard later than this is no longer the user's cue; more
// silence would cut their first word. A server reports the latency its
// output could buffer (two seconds for a null sink), but it rewinds that
// buffer to play a new sound at once.
constexpr std::chrono::milliseconds kQuietLimit{350};
// The pause between the end sound and a failure sound that waited for it.
constexpr std::chrono::milliseconds kBetweenSounds{80};

void emit_quietly(const shell::AppHandle& app, const std::string& event, const shell::Json& payload) {
  try {
    app.emit(event, payload);
  } catch (...) {
  }
}

const Microphone* find(const std::optional<std::vector<Microphone>>& known, const std::string& id) {
  if (!known) return nullptr;
  auto it = std::find_if(known->begin(), known->end(), [&](const Microphone& m) { return m.id == id; });
  return it == known->end() ? nullptr : &*it;
}

std::string default_name(const std::optional<std::vector<Microphone>>& known) {
  if (!known) return "";
  auto it = std::find_if(known->begin(), known->end(), [](const Microphone& m) { return m.is_default; });
  return it == known->end() ? "" : it->name;
}

bool sounds_on(const shell::AppHandle& app) { return app.state<AppState>().sounds.load(); }

// Whether a recording runs, and a failure sound waits for its end: played
// during a recording, it would be in that dictation.
std::atomic<bool> RECORDING{false};
std::atomic<bool> FAIL_PENDING{false};

// The last list seen, also of sources gone since: a missing microphone is
// named as the user knew it.
class KnownNames {
 public:
  void remember(const std::optional<std::vector<Microphone>>& list) {
    if (!list) return;
    std::lock_guard<std::mutex> guard(lock_);
    for (const auto& m : *list) {
      auto it = std::find_if(names_.begin(), names_.end(), [&](const auto& p) { return p.first == m.id; });
      if (it == names_.end())
        names_.emplace_back(m.id, m.name);
      else
        it->second = m.name;
    }
  }
  std::string name_of(const std::string& id) {
    std::lock_guard<std::mutex> guard(lock_);
    auto it = std::find_if(names_.begin(), names_.end(), [&](const auto& p) { return p.first == id; });
    return it == names_.end() ? id : it->second;
  }

 private:
  std::mutex lock_;
  std::vector<std::pair<std::string, std::string>> names_;
};
KnownNames& KNOWN_NAMES = *new KnownNames();  // the server's thread may outlive exit

}  // namespace

RecordingStart start_recording(Recorder& recorder, const std::string& chosen,
                               const std::optional<std::vector<Microphone>>& known) {
  RecordingStart start;
  if (!chosen.empty()) {
    // Without a list (no sound server) the chosen source is tried all the
    // same: the ALSA pulse plugin may still reach a server libpulse cannot.
    const Microphone* listed = find(known, chosen);
    if (listed || !known) {
      start.started = recorder.start(chosen);
      if (start.started) {
        start.microphone = listed ? listed->name : "";
        return start;
      }
    }
    start.missing = chosen;
  }
  start.started = recorder.start("");
  start.microphone = default_name(known);
  return start;
}

shell::Json microphones_json(const std::optional<std::vector<Microphone>>& known) {
  shell::Json list = shell::Json::array();
  if (!known) return list;
  for (const auto& m : *known) list.push_back({{"id", m.id}, {"name", m.name}, {"default", m.is_default}});
  return list;
}

void start_sound_server(const shell::AppHandle& app) {
  if (SOUND_SERVER.load()) return;
  std::weak_ptr<shell::detail::AppCore> weak = app.core();
  auto server = SoundServer::connect(
      [weak](const std::optional<std::vector<Microphone>>& list) {
        KNOWN_NAMES.remember(list);
        auto core = weak.lock();
        if (!core) return;
        emit_quietly(shell::AppHandle(core), "microphones-changed", microphones_json(list));
      },
      [](const std::string& problem) { log_line("[sound] " + problem); });
  if (!server) {
    log_line("[sound] " + server.error() + ": no sounds, and the microphone list holds only the default");
    return;
  }
  SOUND_SERVER.store(server->release());

  // Every failed dictation, whether its recording could not start or its
  // upload failed, ends with the failure sound.
  app.listen("transcription-result", [weak](const shell::Json& result) {
    auto core = weak.lock();
    if (!core || !result.is_object() || result.value("success", false)) return;
    if (!sounds_on(shell::AppHandle(core))) return;
    if (RECORDING.load()) {
      FAIL_PENDING.store(true);
      return;
    }
    if (auto* s = sound_server()) s->play(Sound::Fail);
  });
}

SoundServer* sound_server() { return SOUND_SERVER.load(); }

std::size_t start_sound_quiet_samples(const shell::AppHandle& app) {
  auto* server = sound_server();
  if (!server || !sounds_on(app) || !server->microphones()) return 0;
  auto quiet =
      std::min<std::chrono::microseconds>(server->heard_within(Sound::Start) + kQuietMargin, kQuietLimit);
  return static_cast<std::size_t>(quiet.count() * 16000 / 1000000);
}

void play_start_sound(const shell::AppHandle& app) {
  RECORDING.store(true);
  if (auto* server = sound_server(); server && sounds_on(app)) server->play(Sound::Start);
}

void report_recording_start(const shell::AppHandle& app, const RecordingStart& start) {
  if (!start.missing || !start.started) return;
  const std::string name = KNOWN_NAMES.name_of(*start.missing);
  log_line("[recorder] the chosen microphone \"" + name +
           "\" is not there; this dictation records the default one");
  emit_quietly(app, "microphone-missing", {{"id", *start.missing}, {"name", name}});
}

void end_dictation_sounds(const shell::AppHandle& app, const std::vector<std::int16_t>& samples,
                          const std::string& microphone) {
  RECORDING.store(false);
  const bool failed_meanwhile = FAIL_PENDING.exchange(false);
  if (auto* server = sound_server(); server && sounds_on(app)) {
    server->play(Sound::Stop);
    // After the end sound, not over it: two sounds at once are heard as one.
    if (failed_meanwhile) server->play(Sound::Fail, SoundServer::length(Sound::Stop) + kBetweenSounds);
  }
  // An empty recording has its own error ("no audio captured").
  if (!samples.empty() && is_silent(samples))
    emit_quietly(app, "recording-silent", {{"microphone", microphone}});
}

void emit_input_level(const shell::AppHandle& app, float level) {
  emit_quietly(app, "input-level", {{"level", level}});
}

// ------------------------------------------------------------------ commands

void get_microphones_command(shell::Invoke& call) {
  auto* server = sound_server();
  call.resolve(microphones_json(server ? server->microphones() : std::nullopt));
}

void get_microphone_command(shell::Invoke& call) {
  auto& state = call.app().state<AppState>();
  std::lock_guard<std::mutex> guard(state.microphone.lock);
  call.resolve(state.microphone.value);
}

void set_microphone_command(shell::Invoke& call) {
  auto id = shell::arg_string(call, "id");
  if (!id) return call.reject(id.error());
  auto& state = call.app().state<AppState>();
  {
    std::lock_guard<std::mutex> guard(state.microphone.lock);
    state.microphone.value = *id;
  }
  Config config = load();
  config.microphone = *id;
  auto saved = save(config);
  if (!saved) return call.reject(saved.error());
  call.resolve(nullptr);
}

void get_sounds_command(shell::Invoke& call) { call.resolve(call.app().state<AppState>().sounds.load()); }

void set_sounds_command(shell::Invoke& call) {
  auto on = shell::arg_bool(call, "on");
  if (!on) return call.reject(on.error());
  call.app().state<AppState>().sounds.store(*on);
  Config config = load();
  config.sounds = *on;
  auto saved = save(config);
  if (!saved) return call.reject(saved.error());
  call.resolve(nullptr);
}

}  // namespace kalvora
