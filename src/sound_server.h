#pragma once
// The desktop's sound server over libpulse (PulseAudio, or PipeWire's
// PulseAudio server): the microphones as the desktop names them, kept
// current as they come and go, and the dictation sounds played there.
// Capture itself stays in the audio layer (audio_alsa.h).
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "result.h"

namespace kalvora {

struct Microphone {
  std::string id;    // the server's source name, what the recorder opens
  std::string name;  // its description, as the desktop shows it
  bool is_default = false;

  bool operator==(const Microphone&) const = default;
};

enum class Sound { Start, Stop, Fail };

class SoundServer {
 public:
  // Called on the server's own thread with the new list whenever it (or
  // which source is the default) changed; with nothing when the server goes.
  using ChangeListener = std::function<void(const std::optional<std::vector<Microphone>>&)>;

  // Starts connecting; the list fills once the server has answered. Fails
  // only when libpulse cannot even start; a missing server is told to
  // `on_problem` (once) from the server's thread.
  static Result<std::unique_ptr<SoundServer>> connect(ChangeListener on_change,
                                                      std::function<void(const std::string&)> on_problem);
  ~SoundServer();
  SoundServer(const SoundServer&) = delete;
  SoundServer& operator=(const SoundServer&) = delete;

  // The capture devices, monitors of outputs left out, in the server's
  // order; nothing while the server has not answered or is gone. Any thread.
  std::optional<std::vector<Microphone>> microphones() const;
  // Plays a sound on the default output without waiting for it, `after` from
  // now; does nothing while the server is not there. Any thread.
  void play(Sound sound, std::chrono::microseconds after = {});
  // How long a sound lasts.
  static std::chrono::microseconds length(Sound sound);
  // How long a sound played now takes until it has been heard in full on the
  // default output: its length and the output's latency. Any thread.
  std::chrono::microseconds heard_within(Sound sound) const;

  struct State;

 private:
  explicit SoundServer(std::shared_ptr<State> state);
  std::shared_ptr<State> state_;
};

}  // namespace kalvora
