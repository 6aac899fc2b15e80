// Capture costs: the recorder's block conversion as a real-time factor (CPU
// seconds spent per second of audio; the counter "rtf" is printed as a time,
// so "150us" means 0.00015 of real time), and how long Recorder::start takes
// on the ALSA file device until the stream runs and until its first block is
// in the buffer.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "audio_alsa.h"
#include "recorder.h"

namespace {

using kalvora::append_f32;
using kalvora::append_i16;
using kalvora::Recorder;
using kalvora::SampleBuffer;

constexpr std::size_t block_frames = kalvora::audio::default_block_frames;

// Speech-like level: two tones and a little noise, interleaved stereo.
template <class T>
std::vector<T> one_second(std::uint32_t rate) {
  std::vector<T> out;
  out.reserve(2 * rate);
  std::uint32_t noise = 12345;
  for (std::uint32_t i = 0; i < rate; ++i) {
    for (int c = 0; c < 2; ++c) {
      noise = noise * 1664525u + 1013904223u;
      double x = 0.3 * std::sin(2 * M_PI * 220.0 * i / rate + c) +
                 0.2 * std::sin(2 * M_PI * 1330.0 * i / rate) + 0.05 * ((noise >> 8) / double(1 << 24) - 0.5);
      if constexpr (std::is_same_v<T, float>) {
        out.push_back(static_cast<float>(x));
      } else {
        out.push_back(static_cast<std::int16_t>(x * 32767));
      }
    }
  }
  return out;
}

// One iteration converts one second of audio in device-sized blocks; the
// buffer is emptied (keeping its memory) between seconds.
template <class T, class Append>
void convert_one_second(benchmark::State& state, std::uint32_t rate, Append append) {
  const auto audio = one_second<T>(rate);
  auto buffer = std::make_shared<SampleBuffer>();
  for (auto _ : state) {
    buffer->samples.clear();
    for (std::size_t at = 0; at < audio.size(); at += 2 * block_frames) {
      std::size_t n = std::min(2 * block_frames, audio.size() - at);
      append(buffer, std::span<const T>(audio.data() + at, n), rate, 2);
    }
    benchmark::DoNotOptimize(buffer->samples.data());
  }
  state.counters["rtf"] =
      benchmark::Counter(1.0, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void BM_Convert48kStereoF32(benchmark::State& state) { convert_one_second<float>(state, 48000, append_f32); }
BENCHMARK(BM_Convert48kStereoF32);

void BM_Convert44k1StereoI16(benchmark::State& state) {
  convert_one_second<std::int16_t>(state, 44100, append_i16);
}
BENCHMARK(BM_Convert44k1StereoI16);

// A two-minute recording into a fresh buffer, so the buffer's growth counts
// too; rtf is again per second of audio.
void BM_Record2min48kStereoF32(benchmark::State& state) {
  const auto audio = one_second<float>(48000);
  for (auto _ : state) {
    auto buffer = std::make_shared<SampleBuffer>();
    for (int second = 0; second < 120; ++second) {
      for (std::size_t at = 0; at < audio.size(); at += 2 * block_frames) {
        std::size_t n = std::min(2 * block_frames, audio.size() - at);
        append_f32(buffer, std::span<const float>(audio.data() + at, n), 48000, 2);
      }
    }
    benchmark::DoNotOptimize(buffer->samples.data());
  }
  state.counters["rtf"] =
      benchmark::Counter(120.0, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_Record2min48kStereoF32)->Unit(benchmark::kMillisecond);

bool buffer_empty(const kalvora::SharedBuffer& b) {
  std::lock_guard<std::mutex> g(b->lock);
  return b->samples.empty();
}

// Recorder::start until it returns with the stream running.
void BM_RecorderStart(benchmark::State& state) {
  Recorder recorder;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    auto started = recorder.start();
    auto t1 = std::chrono::steady_clock::now();
    if (!started) {
      state.SkipWithError(started.error().c_str());
      break;
    }
    state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
    benchmark::DoNotOptimize(recorder.stop());
  }
}
BENCHMARK(BM_RecorderStart)->UseManualTime()->Unit(benchmark::kMicrosecond);

// Recorder::start until the first converted block is in the buffer.
void BM_RecorderStartToFirstBlock(benchmark::State& state) {
  Recorder recorder;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    auto started = recorder.start();
    if (!started) {
      state.SkipWithError(started.error().c_str());
      break;
    }
    while (buffer_empty(recorder.buffer)) {
    }
    auto t1 = std::chrono::steady_clock::now();
    state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
    benchmark::DoNotOptimize(recorder.stop());
  }
}
BENCHMARK(BM_RecorderStartToFirstBlock)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace

// The start benchmarks capture from the ALSA file plugin: one second of
// 48 kHz stereo S16, the format the layer picks for a device offering all.
int main(int argc, char** argv) {
  char tmpl[] = "/tmp/kalvora-capture-bench-XXXXXX";
  const char* dir = mkdtemp(tmpl);
  if (!dir) return 1;
  const std::string in = std::string(dir) + "/in.raw";
  const std::string conf = std::string(dir) + "/asound.conf";
  {
    auto audio = one_second<std::int16_t>(48000);
    std::ofstream(in, std::ios::binary)
        .write(reinterpret_cast<const char*>(audio.data()), static_cast<std::streamsize>(audio.size() * 2));
    std::ofstream(conf) << "pcm.!default { type file; slave.pcm \"null\"; file \"/dev/null\"; infile \"" << in
                        << "\" }\n";
  }
  setenv("ALSA_CONFIG_PATH", ("/usr/share/alsa/alsa.conf:" + conf).c_str(), 1);

  benchmark::Initialize(&argc, argv);
  int status = 0;
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
    status = 1;
  } else {
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
  }
  std::filesystem::remove_all(dir);
  return status;
}
