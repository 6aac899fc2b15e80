#include "recorder.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>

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

std::vector<std::int16_t> convert_block(std::vector<float> floats, std::uint32_t sample_rate,
                                        std::uint16_t channels) {
  auto picked = pick_to_16k(mix_to_mono_f32(floats, channels), sample_rate);
  std::vector<std::int16_t> out;
  out.reserve(picked.size());
  for (float x : picked) out.push_back(to_i16(x));
  return out;
}

void append_converted(const SharedBuffer& buffer, const std::vector<std::int16_t>& converted) {
  std::lock_guard<std::mutex> guard(buffer->lock);
  // No exact reserve() here: it would defeat the vector's geometric growth
  // and copy the whole recording on every block.
  buffer->samples.insert(buffer->samples.end(), converted.begin(), converted.end());
}

void append_mono_f32(const SharedBuffer& buffer, std::vector<float> floats, std::uint32_t sample_rate,
                     std::uint16_t channels) {
  append_converted(buffer, convert_block(std::move(floats), sample_rate, channels));
}

std::vector<float> floats_of(std::span<const std::int16_t> block) {
  std::vector<float> floats;
  floats.reserve(block.size());
  for (std::int16_t s : block) floats.push_back(static_cast<float>(s) * 0x1p-15f);
  return floats;
}

std::vector<float> floats_of(std::span<const std::uint16_t> block) {
  std::vector<float> floats;
  floats.reserve(block.size());
  for (std::uint16_t s : block) floats.push_back(static_cast<float>(static_cast<int>(s) - 32768) * 0x1p-15f);
  return floats;
}

std::vector<float> floats_of(std::span<const float> block) { return {block.begin(), block.end()}; }

// What one recording's data callback keeps between blocks: the samples still
// to be kept silent and those not yet measured for the meter. Touched on the
// capture thread only.
struct CaptureTap {
  std::size_t quiet_left = 0;
  std::function<void(float)> on_level;
  std::vector<std::int16_t> unmeasured;

  void take(std::vector<std::int16_t>& block) {
    const std::size_t quiet = std::min(quiet_left, block.size());
    std::fill(block.begin(), block.begin() + static_cast<std::ptrdiff_t>(quiet), std::int16_t{0});
    quiet_left -= quiet;
    if (!on_level) return;
    unmeasured.insert(unmeasured.end(), block.begin(), block.end());
    std::size_t at = 0;
    for (; at + level_interval_samples <= unmeasured.size(); at += level_interval_samples) {
      on_level(level_of(std::span(unmeasured).subspan(at, level_interval_samples)));
    }
    unmeasured.erase(unmeasured.begin(), unmeasured.begin() + static_cast<std::ptrdiff_t>(at));
  }
};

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

Result<void> Recorder::start(const std::string& source) {
  auto device = host_ ? host_->input_device(source) : nullptr;
  if (!device) return err(source.empty() ? "no default input device" : "no input device \"" + source + "\"");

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
  auto tap = std::make_shared<CaptureTap>();
  tap->quiet_left = quiet_samples;
  tap->on_level = on_level;
  auto deliver = [shared, rate, count, tap](std::vector<float> floats) {
    auto converted = convert_block(std::move(floats), rate, count);
    tap->take(converted);
    append_converted(shared, converted);
  };
  switch (config->sample_format) {
    case audio::SampleFormat::I16:
      on_data = [deliver](const audio::Block& b) { deliver(floats_of(b.as<std::int16_t>())); };
      break;
    case audio::SampleFormat::U16:
      on_data = [deliver](const audio::Block& b) { deliver(floats_of(b.as<std::uint16_t>())); };
      break;
    case audio::SampleFormat::F32:
      on_data = [deliver](const audio::Block& b) { deliver(floats_of(b.as<float>())); };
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
  append_mono_f32(buffer, floats_of(block), sample_rate, channels);
}

void append_u16(const SharedBuffer& buffer, std::span<const std::uint16_t> block, std::uint32_t sample_rate,
                std::uint16_t channels) {
  append_mono_f32(buffer, floats_of(block), sample_rate, channels);
}

void append_f32(const SharedBuffer& buffer, std::span<const float> block, std::uint32_t sample_rate,
                std::uint16_t channels) {
  append_mono_f32(buffer, floats_of(block), sample_rate, channels);
}

namespace {
// -60 dBFS of the 16-bit scale the recording is kept in.
constexpr double silence_floor = 32767.0 / 1000.0;
}  // namespace

float level_of(std::span<const std::int16_t> samples) {
  if (samples.empty()) return 0.0f;
  double sum = 0.0;
  for (std::int16_t s : samples) sum += static_cast<double>(s) * s;
  const double rms = std::sqrt(sum / static_cast<double>(samples.size()));
  if (rms <= silence_floor) return 0.0f;
  const double db = 20.0 * std::log10(rms / 32767.0);
  return static_cast<float>(std::clamp((db + 60.0) / 60.0, 0.0, 1.0));
}

bool is_silent(std::span<const std::int16_t> samples) {
  for (std::int16_t s : samples) {
    if (std::abs(static_cast<int>(s)) > silence_floor) return false;
  }
  return true;
}

}  // namespace kalvora
