/*
 * Connects to the desktop's sound server through libpulse and lets callbacks on the main loop's
 * own thread do the work. Once the connection is ready, it subscribes to changes, asks for the
 * server's defaults and then its sources, and uploads the sounds to the server's sample cache. A
 * change event starts the same questions again, and a finished list is published for readers on
 * other threads. Playing names a cached sample, at once or from a timer on the loop. The callbacks
 * share one State, which has to outlive the loop.
 */
#include "sound_server.h"

#include <pulse/pulseaudio.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <utility>

#include "sounds.h"

namespace kalvora {

namespace {

// The names are keys in the server's sample cache: upload_sounds stores a sample under the name
// that play_now asks for, so both have to take it from here.
const char* sample_name(Sound sound) {
  switch (sound) {
    case Sound::Start:
      return "kalvora-dictation-start";
    case Sound::Stop:
      return "kalvora-dictation-stop";
    case Sound::Fail:
      return "kalvora-dictation-fail";
  }
  return "";
}

constexpr Sound kSounds[] = {Sound::Start, Sound::Stop, Sound::Fail};

std::chrono::microseconds length_of(Sound sound) {
  // Mono, so one sample is one frame: 4800 samples give 4800 * 1000000 / 48000 = 100000
  // microseconds. Multiplying first keeps the fraction that an early division would drop.
  return std::chrono::microseconds(sound_samples(sound).size() * 1000000 / kSoundRate);
}

}  // namespace

// Everything the server's thread touches. The libpulse objects are used only
// with the main loop's lock held (its own thread holds it in callbacks); the
// published list has a lock of its own so that readers never wait for the
// server.
struct SoundServer::State {
  pa_threaded_mainloop* loop = nullptr;
  pa_context* context = nullptr;
  ChangeListener on_change;
  std::function<void(const std::string&)> on_problem;
  bool ready = false;
  // Not reset, so on_problem is called at most once in the life of the server object.
  bool told_problem = false;
  int uploaded = 0;  // sounds in the server's sample cache

  // Being gathered by the current refresh.
  std::string default_source;
  std::string default_sink;
  std::vector<Microphone> gathering;

  mutable std::mutex lock;
  // No list means no answer yet or a lost server; an empty list means a server without
  // microphones.
  std::optional<std::vector<Microphone>> published;
  std::atomic<std::int64_t> output_latency_us{0};

  void publish(std::optional<std::vector<Microphone>> list) {
    {
      std::lock_guard<std::mutex> guard(lock);
      // A refresh that finds the same list ends here, so the listener is not called for events
      // that change nothing in it. The comparison includes is_default, so a new default source
      // alone counts as a change.
      if (published == list) return;
      published = list;
    }
    // Called after the guard is released, so a listener may call microphones() without a deadlock.
    if (on_change) on_change(list);
  }

  void problem(const std::string& text) {
    if (told_problem) return;
    told_problem = true;
    if (on_problem) on_problem(text);
  }
};

namespace {

using State = SoundServer::State;

void on_sink_info(pa_context*, const pa_sink_info* info, int eol, void* data) {
  if (eol != 0 || !info) return;
  auto* s = static_cast<State*>(data);
  // The larger of the two is kept, so that heard_within does not come out too short: 20000
  // reported and 50000 configured give 50000.
  const pa_usec_t latency = std::max(info->latency, info->configured_latency);
  s->output_latency_us.store(static_cast<std::int64_t>(latency));
}

// Called once per source with eol at 0, then a last time with eol above 0, which publishes what
// was gathered. A negative eol is a failure: the partial list is dropped and the published one
// stays.
void on_source_info(pa_context*, const pa_source_info* info, int eol, void* data) {
  auto* s = static_cast<State*>(data);
  if (eol < 0) {
    s->gathering.clear();
    return;
  }
  if (eol > 0) {
    s->publish(std::move(s->gathering));
    s->gathering.clear();
    return;
  }
  // A monitor is what an output plays, not a microphone.
  if (info->monitor_of_sink != PA_INVALID_INDEX) return;
  Microphone mic;
  mic.id = info->name ? info->name : "";
  mic.name = info->description && *info->description ? info->description : mic.id;
  mic.is_default = mic.id == s->default_source;
  s->gathering.push_back(std::move(mic));
}

void on_server_info(pa_context* c, const pa_server_info* info, void* data) {
  auto* s = static_cast<State*>(data);
  s->default_source = info && info->default_source_name ? info->default_source_name : "";
  s->default_sink = info && info->default_sink_name ? info->default_sink_name : "";
  s->gathering.clear();
  if (pa_operation* o = pa_context_get_source_info_list(c, on_source_info, s)) pa_operation_unref(o);
  if (!s->default_sink.empty()) {
    if (pa_operation* o = pa_context_get_sink_info_by_name(c, s->default_sink.c_str(), on_sink_info, s))
      pa_operation_unref(o);
  }
}

// The server info first, so that the list that follows knows the default.
void refresh(pa_context* c, State* s) {
  if (pa_operation* o = pa_context_get_server_info(c, on_server_info, s)) pa_operation_unref(o);
}

void on_event(pa_context* c, pa_subscription_event_type_t, std::uint32_t, void* data) {
  refresh(c, static_cast<State*>(data));
}

// Handed to the stream's callback, which deletes it when the stream ends or fails.
struct Upload {
  State* state;
  Sound sound;
};

void on_upload_state(pa_stream* stream, void* data) {
  auto* upload = static_cast<Upload*>(data);
  switch (pa_stream_get_state(stream)) {
    case PA_STREAM_READY: {
      auto samples = sound_samples(upload->sound);
      pa_stream_write(stream, samples.data(), samples.size_bytes(), nullptr, 0, PA_SEEK_RELATIVE);
      pa_stream_finish_upload(stream);
      return;
    }
    case PA_STREAM_TERMINATED:
      // A finished upload ends its stream this way.
      ++upload->state->uploaded;
      [[fallthrough]];
    case PA_STREAM_FAILED:
      // Cleared before the upload is deleted, so that no later state change can reach freed
      // memory.
      pa_stream_set_state_callback(stream, nullptr, nullptr);
      pa_stream_unref(stream);
      delete upload;
      return;
    default:
      return;
  }
}

void upload_sounds(pa_context* c, State* s) {
  const pa_sample_spec format{PA_SAMPLE_S16LE, kSoundRate, 1};
  for (Sound sound : kSounds) {
    pa_stream* stream = pa_stream_new(c, sample_name(sound), &format, nullptr);
    if (!stream) continue;
    auto* upload = new Upload{s, sound};
    pa_stream_set_state_callback(stream, on_upload_state, upload);
    if (pa_stream_connect_upload(stream, sound_samples(sound).size_bytes()) < 0) {
      pa_stream_set_state_callback(stream, nullptr, nullptr);
      pa_stream_unref(stream);
      delete upload;
    }
  }
}

void play_now(State* s, Sound sound);

struct Delayed {
  State* state;
  Sound sound;
};

// Runs on the loop's thread with its lock held, as play_now needs. A server lost during the delay
// just means silence, since play_now looks at ready again. The timer fires once, so the event and
// its data are released here.
void on_delay_over(pa_mainloop_api* api, pa_time_event* event, const struct timeval*, void* data) {
  auto* delayed = static_cast<Delayed*>(data);
  play_now(delayed->state, delayed->sound);
  api->time_free(event);
  delete delayed;
}

void on_context_state(pa_context* c, void* data) {
  auto* s = static_cast<State*>(data);
  switch (pa_context_get_state(c)) {
    case PA_CONTEXT_READY:
      s->ready = true;
      // Subscribed before the first refresh, so that a change that comes while the list is being
      // gathered still leads to another round.
      pa_context_set_subscribe_callback(c, on_event, s);
      if (pa_operation* o = pa_context_subscribe(
              c,
              static_cast<pa_subscription_mask_t>(PA_SUBSCRIPTION_MASK_SOURCE | PA_SUBSCRIPTION_MASK_SINK |
                                                  PA_SUBSCRIPTION_MASK_SERVER),
              nullptr, nullptr))
        pa_operation_unref(o);
      refresh(c, s);
      upload_sounds(c, s);
      return;
    case PA_CONTEXT_FAILED:
    case PA_CONTEXT_TERMINATED: {
      // Read before it is cleared, because it picks between the texts for a lost connection and
      // for one that never came about.
      const bool was_ready = s->ready;
      s->ready = false;
      s->uploaded = 0;
      const std::string why = pa_strerror(pa_context_errno(c));
      s->problem(was_ready ? "the sound server went away (" + why +
                                 "): no sounds, and the microphone list holds only the default"
                           : "cannot reach the sound server (" + why +
                                 "): no sounds, and the microphone list holds only the default");
      // If no list was ever published, this equals what is there and the listener is not called.
      s->publish(std::nullopt);
      return;
    }
    default:
      return;
  }
}

}  // namespace

Result<std::unique_ptr<SoundServer>> SoundServer::connect(
    ChangeListener on_change, std::function<void(const std::string&)> on_problem) {
  auto state = std::make_shared<State>();
  state->on_change = std::move(on_change);
  state->on_problem = std::move(on_problem);
  state->loop = pa_threaded_mainloop_new();
  if (!state->loop) return err("cannot start the sound server's main loop");
  pa_proplist* props = pa_proplist_new();
  pa_proplist_sets(props, PA_PROP_APPLICATION_NAME, "Kalvora");
  pa_proplist_sets(props, PA_PROP_APPLICATION_ICON_NAME, "kalvora");
  state->context = pa_context_new_with_proplist(pa_threaded_mainloop_get_api(state->loop), "Kalvora", props);
  pa_proplist_free(props);
  if (!state->context) {
    pa_threaded_mainloop_free(state->loop);
    return err("cannot make a sound server context");
  }
  pa_context_set_state_callback(state->context, on_context_state, state.get());
  // From here the destructor releases the loop and the context, so a failed thread start below
  // needs no cleanup of its own, unlike the returns above.
  std::unique_ptr<SoundServer> server(new SoundServer(state));
  pa_threaded_mainloop_lock(state->loop);
  // Never start a server behind the desktop's back: where none runs, there
  // is none to play to.
  if (pa_context_connect(state->context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
    state->problem(std::string("cannot reach the sound server (") +
                   pa_strerror(pa_context_errno(state->context)) +
                   "): no sounds, and the microphone list holds only the default");
  }
  pa_threaded_mainloop_unlock(state->loop);
  if (pa_threaded_mainloop_start(state->loop) < 0) return err("cannot start the sound server's thread");
  return server;
}

SoundServer::SoundServer(std::shared_ptr<State> state) : state_(std::move(state)) {}

SoundServer::~SoundServer() {
  // Stopping joins the loop's thread, so no callback runs during the teardown. It must be called
  // without the loop's lock, or the join could wait forever.
  pa_threaded_mainloop_stop(state_->loop);
  // The callback goes first, or the disconnect would be reported as a server that went away.
  pa_context_set_state_callback(state_->context, nullptr, nullptr);
  pa_context_disconnect(state_->context);
  pa_context_unref(state_->context);
  pa_threaded_mainloop_free(state_->loop);
}

std::optional<std::vector<Microphone>> SoundServer::microphones() const {
  std::lock_guard<std::mutex> guard(state_->lock);
  return state_->published;
}

namespace {

// With the main loop's lock held.
void play_now(State* s, Sound sound) {
  if (!s->ready) return;
  // The default output (nullptr) is where the desktop plays its own event
  // sounds.
  if (pa_operation* o =
          pa_context_play_sample(s->context, sample_name(sound), nullptr, PA_VOLUME_NORM, nullptr, nullptr))
    pa_operation_unref(o);
}

}  // namespace

void SoundServer::play(Sound sound, std::chrono::microseconds after) {
  pa_threaded_mainloop_lock(state_->loop);
  if (after.count() <= 0) {
    play_now(state_.get(), sound);
  } else if (state_->ready) {
    pa_mainloop_api* api = pa_threaded_mainloop_get_api(state_->loop);
    struct timeval when {};
    // The timer takes a point in wall-clock time, so the delay is added to the present.
    pa_gettimeofday(&when);
    pa_timeval_add(&when, static_cast<pa_usec_t>(after.count()));
    // A delay still pending when the server goes is freed with the loop.
    api->time_new(api, &when, on_delay_over, new Delayed{state_.get(), sound});
  }
  pa_threaded_mainloop_unlock(state_->loop);
}

std::chrono::microseconds SoundServer::length(Sound sound) { return length_of(sound); }

std::chrono::microseconds SoundServer::heard_within(Sound sound) const {
  // A sound of 100000 microseconds at a latency of 50000 gives 150000; until an output has
  // answered, the latency counts as zero.
  return length_of(sound) + std::chrono::microseconds(state_->output_latency_us.load());
}

}  // namespace kalvora
