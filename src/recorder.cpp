#include "recorder.h"

#include <cmath>
#include <cstdio>

#include "audio_alsa.h"

namespace kalvora {

namespace {

constexpr std::uint32_t target_rate = 16000;

// Plain sample picking, per block: the position restarts at 0 and the
// remainder is dropped, all in single precision.
std::vector<float> pick_to_16k(std::vector<float> mono, std::uint32_t sample_rate) {
  if (sample_rate == target_rate) return mono;
  const float ratio = static_cast<float>(sample_rate) / 16000.0f;
  const float quotient = static_cast<float>(mono.size()) / ratio;
  // Not-a-number and negative quotients give nothing; so does an infinite one
  // (a rate of 0), which would otherwise ask for an endless block.
  if (!(quotient >= 0.0f) || !std::isfinite(quotient) || mono.empty()) return {};
  const auto length = static_cast<std::size_t>(quotient);
  std::vector<float> out;
  out.reserve(length);
  const std::size_t last = mono.size() - 1;
  for (std::size_t i = 0; i < length; ++i) {
    auto index = static_cast<std::size_t>(static_cast<float>(i) * ratio);
    // At rates far below 16000 the rounded product can land on n itself.
    if (index > last) index = last;
    out.push_back(mono[index]);
  }
  return out;
}

std::int16_t to_i16(float x) {
  if (std::isnan(x)) return 0;
  if (x > 1.0f) x = 1.0f;
  if (x < -1.0f) x = -1.0f;
  return static_cast<std::int16_t>(x * 32767.0f);
}

void append_mono_f32(const SharedBuffer& buffer, std::vector<float> floats, std::uint32_t sample_rate,
                     std::uint16_t channels) {
  auto picked = pick_to_16k(mix_to_mono_f32(floats, channels), sample_rate);
  std::lock_guard<std::mutex> guard(buffer->lock);
  // No reserve() here: an exact reserve per block would defeat the vector's
  // geometric growth and copy the whole recording on every block.
  auto& samples = buffer->samples;
  for (float x : picked) samples.push_back(to_i16(x));
}

void log_stream_error(const std::string& text) {
  // One write per line so lines from threads never interleave.
  std::string line = "[recorder] capture stream error: " + text + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
}

}  // namespace

SendStream::SendStream(std::unique_ptr<audio::Stream> stream) : stream_(std::move(stream)) {}
SendStream::SendStream(SendStream&&) noexcept = default;
SendStream& SendStream::operator=(SendStream&&) noexcept = default;
SendStream::~SendStream() = default;

Recorder::Recorder() : host_(audio::default_host()) {}
Recorder::Recorder(std::shared_ptr<audio::Host> host) : host_(std::move(host)) {}
Recorder::~Recorder() = default;

void Recorder::set_host(std::shared_ptr<audio::Host> host) { host_ = std::move(host); }

Result<void> Recorder::start() {
  auto device = host_ ? host_->default_input_device() : nullptr;
  if (!device) return err("no default input device");

  auto config = device->default_input_config();
  if (!config) return err("default_input_config: " + config.error());
  sample_rate = config->sample_rate;
  channels = config->channels;

  {
    std::lock_guard<std::mutex> guard(buffer->lock);
    buffer->samples.clear();
  }

  // The callback keeps its own share of the buffer and the stream's rate and
  // channel count as they are now.
  audio::DataCallback on_data;
  const SharedBuffer shared = buffer;
  const std::uint32_t rate = sample_rate;
  const std::uint16_t count = channels;
  switch (config->sample_format) {
    case audio::SampleFormat::I16:
      on_data = [shared, rate, count](const audio::Block& b) {
        append_i16(shared, b.as<std::int16_t>(), rate, count);
      };
      break;
    case audio::SampleFormat::U16:
      on_data = [shared, rate, count](const audio::Block& b) {
        append_u16(shared, b.as<std::uint16_t>(), rate, count);
      };
      break;
    case audio::SampleFormat::F32:
      on_data = [shared, rate, count](const audio::Block& b) {
        append_f32(shared, b.as<float>(), rate, count);
      };
      break;
    default:
      return err(std::string("unsupported sample format: ") +
                 audio::sample_format_name(config->sample_format));
  }

  auto built = device->build_input_stream(*config, std::move(on_data), log_stream_error);
  if (!built) return err("build_input_stream: " + built.error());
  std::unique_ptr<audio::Stream> new_stream = std::move(*built);

  auto played = new_stream->play();
  if (!played) return err("stream.play: " + played.error());

  stream.reset();
  stream.emplace(std::move(new_stream));
  recording = true;
  return ok();
}

std::optional<std::vector<std::int16_t>> Recorder::stop() {
  if (!recording) return std::nullopt;
  recording = false;
  // Releasing the stream joins the capture thread: no block lands after this.
  stream.reset();
  std::vector<std::int16_t> samples;
  {
    std::lock_guard<std::mutex> guard(buffer->lock);
    samples.swap(buffer->samples);
  }
  return samples;
}

std::vector<float> mix_to_mono_f32(std::span<const float> interleaved, std::uint16_t channels) {
  if (channels == 0) return {};
  if (channels == 1) return {interleaved.begin(), interleaved.end()};
  const std::size_t frames = interleaved.size() / channels;
  const float divisor = static_cast<float>(channels);
  std::vector<float> mono;
  mono.reserve(frames);
  for (std::size_t f = 0; f < frames; ++f) {
    // Starting from -0.0 keeps a frame of negative zeros negative.
    float sum = -0.0f;
    for (std::size_t c = 0; c < channels; ++c) sum += interleaved[f * channels + c];
    mono.push_back(sum / divisor);
  }
  return mono;
}

void append_i16(const SharedBuffer& buffer, std::span<const std::int16_t> block, std::uint32_t sample_rate,
                std::uint16_t channels) {
  std::vector<float> floats;
  floats.reserve(block.size());
  for (std::int16_t s : block) floats.push_back(static_cast<float>(s) * 0x1p-15f);
  append_mono_f32(buffer, std::move(floats), sample_rate, channels);
}

void append_u16(const SharedBuffer& buffer, std::span<const std::uint16_t> block, std::uint32_t sample_rate,
                std::uint16_t channels) {
  std::vector<float> floats;
  floats.reserve(block.size());
  for (std::uint16_t s : block) floats.push_back(static_cast<float>(static_cast<int>(s) - 32768) * 0x1p-15f);
  append_mono_f32(buffer, std::move(floats), sample_rate, channels);
}

void append_f32(const SharedBuffer& buffer, std::span<const float> block, std::uint32_t sample_rate,
                std::uint16_t channels) {
  append_mono_f32(buffer, std::vector<float>(block.begin(), block.end()), sample_rate, channels);
}

}  // namespace kalvora
