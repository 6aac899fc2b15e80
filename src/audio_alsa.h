#pragma once
// Our audio layer over libasound: the default capture device, its default
// input configuration, and input streams that deliver blocks of interleaved
// samples on a capture thread of their own.
//
// The layer is reached through the small Host / Device / Stream interface so
// the recorder can be given another device source (tests use it for devices
// that ALSA cannot be made to imitate).
//
// Default input configuration, as this layer defines it for an ALSA PCM. The
// choices are made one after the other, each narrowing what the next may pick:
//   1. access: interleaved read/write (required; a device without it has no
//      usable configuration);
//   2. sample format: the first of I16, F32, U16, I32, U32, I8, U8, F64 that
//      the device offers (native-endian). 16-bit is what the recorder keeps,
//      so taking it avoids a conversion; float comes next because it loses
//      nothing of any integer source. Formats outside this list (24-bit,
//      companded, big-endian on little-endian hosts) are never chosen;
//   3. channels: 2 when the device offers it, otherwise the count nearest to
//      2 (a mono-only device gives 1, a 4-channel-only device gives 4);
//   4. sample rate: 48000 Hz when the device offers it, otherwise the rate
//      nearest to it. Rates reached only by alsa-lib's resampler are not
//      considered, so a "plug" device reports its hardware's rates.
// Every input stream reads blocks of default_block_frames frames and uses a
// buffer of default_buffer_periods blocks.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include "result.h"

namespace kalvora::audio {

enum class SampleFormat { I8, I16, I32, I64, U8, U16, U32, U64, F32, F64 };

// "I16", "F32", ...
const char* sample_format_name(SampleFormat format);
std::size_t sample_format_size(SampleFormat format);

struct StreamConfig {
  std::uint16_t channels = 0;
  std::uint32_t sample_rate = 0;
  SampleFormat sample_format = SampleFormat::I16;
};

inline constexpr std::size_t default_block_frames = 1024;
inline constexpr std::size_t default_buffer_periods = 4;

// One block of interleaved samples in the stream's format. The memory belongs
// to the stream and is valid only during the data callback.
struct Block {
  SampleFormat format = SampleFormat::I16;
  const void* data = nullptr;
  std::size_t samples = 0;  // all channels together

  template <class T>
  std::span<const T> as() const {
    return {static_cast<const T*>(data), samples};
  }
};

// Both callbacks run on the stream's capture thread, never after the stream
// has been destroyed.
using DataCallback = std::function<void(const Block&)>;
using ErrorCallback = std::function<void(const std::string&)>;

class Stream {
 public:
  virtual ~Stream() = default;  // stops capture and joins the capture thread
  // Starts capture and the capture thread.
  virtual Result<void> play() = 0;
};

class Device {
 public:
  virtual ~Device() = default;
  virtual std::string name() const = 0;
  virtual Result<StreamConfig> default_input_config() = 0;
  virtual Result<std::unique_ptr<Stream>> build_input_stream(const StreamConfig& config, DataCallback on_data,
                                                             ErrorCallback on_error) = 0;
};

class Host {
 public:
  virtual ~Host() = default;
  // nullptr when there is no device that can be opened for capture.
  virtual std::unique_ptr<Device> default_input_device() = 0;
  // The sound server's source of that name; an empty name is the default
  // input device. nullptr when it cannot be opened for capture. A host with
  // no sound server behind it knows no named source.
  virtual std::unique_ptr<Device> input_device(const std::string& source) {
    return source.empty() ? default_input_device() : nullptr;
  }
};

// The ALSA host; its default input device is the PCM `pcm_name`, and a named
// source is opened through alsa-plugins' pulse PCM with that device, which
// PulseAudio and PipeWire's PulseAudio server both serve.
std::shared_ptr<Host> alsa_host(std::string pcm_name = "default");
// The host the recorder uses unless given another: ALSA's "default" PCM.
std::shared_ptr<Host> default_host();

}  // namespace kalvora::audio
