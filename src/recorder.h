#pragma once
// The microphone recorder: captures the default input device in its own
// format and keeps mono 16-bit samples at 16000 Hz.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "result.h"

namespace kalvora {

namespace audio {
class Host;    // the audio layer's device source (audio_alsa.h)
class Stream;  // the audio layer's capture stream (audio_alsa.h)
}  // namespace audio

// The capture buffer, shared between the recorder and the stream's data
// callback. Its lock is taken after the recorder's own.
struct SampleBuffer {
  std::mutex lock;
  std::vector<std::int16_t> samples;
};
using SharedBuffer = std::shared_ptr<SampleBuffer>;

// Owns the audio layer's stream so it can sit in shared state and be
// released from whichever thread runs stop().
class SendStream {
 public:
  explicit SendStream(std::unique_ptr<audio::Stream> stream);
  SendStream(SendStream&&) noexcept;
  SendStream& operator=(SendStream&&) noexcept;
  ~SendStream();

 private:
  std::unique_ptr<audio::Stream> stream_;
};

class Recorder {
 public:
  // Captures from ALSA's default device.
  Recorder();
  // Captures from another device source (tests).
  explicit Recorder(std::shared_ptr<audio::Host> host);
  ~Recorder();
  Recorder(const Recorder&) = delete;
  Recorder& operator=(const Recorder&) = delete;

  // The caller holds the recorder lock (AppState::recorder) for these.
  // `source`: the sound server's source to capture; empty for the default
  // input device.
  Result<void> start(const std::string& source = "");
  std::optional<std::vector<std::int16_t>> stop();
  // The device source of the next start().
  void set_host(std::shared_ptr<audio::Host> host);

  SharedBuffer buffer = std::make_shared<SampleBuffer>();
  std::optional<SendStream> stream;
  std::uint32_t sample_rate = 16000;
  std::uint16_t channels = 1;
  bool recording = false;

  // Called on the capture thread with the input level (level_of) of every
  // level_interval_samples of the recording; read at start().
  std::function<void(float)> on_level;
  // How many samples at the start of the next recording are kept silent (a
  // sound the program itself plays then must not reach the dictation); read
  // at start().
  std::size_t quiet_samples = 0;

 private:
  std::shared_ptr<audio::Host> host_;
};

// Block conversion: each turns one block of interleaved device samples into
// mono 16-bit samples at 16000 Hz and appends them to the buffer, holding its
// lock only for the append. Any thread.
void append_i16(const SharedBuffer& buffer, std::span<const std::int16_t> block, std::uint32_t sample_rate,
                std::uint16_t channels);
void append_u16(const SharedBuffer& buffer, std::span<const std::uint16_t> block, std::uint32_t sample_rate,
                std::uint16_t channels);
void append_f32(const SharedBuffer& buffer, std::span<const float> block, std::uint32_t sample_rate,
                std::uint16_t channels);
std::vector<float> mix_to_mono_f32(std::span<const float> interleaved, std::uint16_t channels);

// The meter's reading of some samples: their RMS level from -60 dBFS (0) to
// full scale (1), so that silence reads 0 exactly.
float level_of(std::span<const std::int16_t> samples);
// 20 readings a second: enough for a meter to move smoothly.
inline constexpr std::size_t level_interval_samples = 800;
// Whether a recording held nothing but silence: no sample reached -60 dBFS.
// A muted or dead microphone gives that; a room never does.
bool is_silent(std::span<const std::int16_t> samples);

}  // namespace kalvora
