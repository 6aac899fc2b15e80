/*
 * Checks ALSA capture against throwaway definitions of the default PCM, so no sound hardware is
 * needed. A capturing test installs a configuration with AlsaTestConfig, asks alsa_host() for the
 * default device, builds a stream from it, plays it and releases it. That order matters, because
 * the lookup has to meet the configuration just installed. Callbacks fill a Sink while the test
 * thread polls it through eventually(). After the release the tests read the Sink's vectors
 * directly, without its lock.
 */
#include "audio_alsa.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "alsa_test_config.h"
#include "test_support.h"

namespace kalvora::audio {
namespace {

using kalvora::testing::AlsaTestConfig;
using kalvora::testing::bytes_of;

using kalvora::testing::eventually;

// Collects what a stream delivers.
struct Sink {
  // Guards blocks and errors. The call counter is atomic instead, so it can be polled without
  // taking this lock.
  std::mutex lock;
  std::vector<std::vector<std::int16_t>> blocks;
  std::vector<std::string> errors;
  std::atomic<int> calls{0};

  // The lambda keeps a bare pointer to this Sink, so the Sink must outlive the stream. Tests
  // declare it before the stream for that reason. It reads blocks as 16-bit samples and therefore
  // suits I16 streams only.
  DataCallback data() {
    return [this](const Block& b) {
      ++calls;
      std::lock_guard<std::mutex> g(lock);
      // Only the first eight blocks are copied, so a long capture does not pile up memory. Later
      // calls still count in calls.
      if (blocks.size() < 8) {
        auto s = b.as<std::int16_t>();
        blocks.emplace_back(s.begin(), s.end());
      }
    };
  }
  ErrorCallback error() {
    return [this](const std::string& e) {
      std::lock_guard<std::mutex> g(lock);
      errors.push_back(e);
    };
  }
  std::size_t block_count() {
    std::lock_guard<std::mutex> g(lock);
    return blocks.size();
  }
};

// Makes samples whose order can be checked: -30000, -29993, -29986 and so on. The unsigned sum
// wraps and the cast keeps its low 16 bits. As 7 is odd, no value repeats within 65536 samples, so
// a lost or swapped block shows.
std::vector<std::int16_t> distinct_samples(std::size_t n) {
  std::vector<std::int16_t> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::int16_t>(i * 7 - 30000);
  return v;
}

TEST(AudioAlsa, SampleFormatNamesAndSizes) {
  struct Case {
    SampleFormat format;
    const char* name;
    std::size_t size;
  };
  for (Case c :
       {Case{SampleFormat::I8, "I8", 1}, Case{SampleFormat::I16, "I16", 2}, Case{SampleFormat::I32, "I32", 4},
        Case{SampleFormat::I64, "I64", 8}, Case{SampleFormat::U8, "U8", 1}, Case{SampleFormat::U16, "U16", 2},
        Case{SampleFormat::U32, "U32", 4}, Case{SampleFormat::U64, "U64", 8},
        Case{SampleFormat::F32, "F32", 4}, Case{SampleFormat::F64, "F64", 8}}) {
    EXPECT_STREQ(sample_format_name(c.format), c.name);
    EXPECT_EQ(sample_format_size(c.format), c.size) << c.name;
  }
}

TEST(AudioAlsa, DefaultInputConfigFollowsTheDocumentedRule) {
  struct Case {
    const char* name;
    std::string config;
    StreamConfig expected;
  };
  const std::vector<Case> cases = {
      {"a device offering everything", "pcm.!default { type null }\n", {2, 48000, SampleFormat::I16}},
      // Behind plug every rate is reachable through alsa-lib's resampler;
      // the device's own rate is what counts.
      {"the hardware's rate, not the resampler's",
       "pcm.!default { type plug; slave { pcm \"null\"; rate 44100 } }\n",
       {2, 44100, SampleFormat::I16}},
      {"a rate below 48000",
       "pcm.!default { type plug; slave { pcm \"null\"; rate 16000 } }\n",
       {2, 16000, SampleFormat::I16}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Installed before the lookup in each round, so every case gets a device of its own
    // configuration. With a slave rate of 16000 the expected answer is 16000, although plug could
    // resample to 48000.
    AlsaTestConfig::use(c.config);
    auto device = alsa_host()->default_input_device();
    ASSERT_TRUE(device);
    auto config = device->default_input_config();
    ASSERT_TRUE(config.has_value()) << config.error();
    EXPECT_EQ(config->sample_format, c.expected.sample_format);
    EXPECT_EQ(config->channels, c.expected.channels);
    EXPECT_EQ(config->sample_rate, c.expected.sample_rate);
  }
}

TEST(AudioAlsa, NoDeviceWhenDefaultCannotBeOpenedForCapture) {
  AlsaTestConfig::use_empty();
  EXPECT_EQ(alsa_host()->default_input_device(), nullptr);
  // An asym PCM with only a playback side exists as a default but cannot be opened for capture,
  // which must also give a null device.
  AlsaTestConfig::use("pcm.!default { type asym; playback.pcm \"null\" }\n");
  EXPECT_EQ(alsa_host()->default_input_device(), nullptr);
}

TEST(AudioAlsa, StreamDeliversTheDeviceBytesInBlocksOfTheDefaultSize) {
  // Three blocks of stereo: the file holds 2 * frames samples, and each delivered block should
  // hold 2 * default_block_frames of them.
  const std::size_t frames = 3 * default_block_frames;
  auto raw = distinct_samples(2 * frames);
  AlsaTestConfig::use_file_device(bytes_of(raw));
  auto device = alsa_host()->default_input_device();
  ASSERT_TRUE(device);
  auto config = device->default_input_config();
  ASSERT_TRUE(config.has_value());

  Sink sink;
  auto stream = device->build_input_stream(*config, sink.data(), sink.error());
  ASSERT_TRUE(stream.has_value()) << stream.error();
  EXPECT_EQ(sink.calls.load(), 0);  // nothing before play
  ASSERT_TRUE((*stream)->play().has_value());
  EXPECT_TRUE((*stream)->play().has_value());  // a second play changes nothing
  ASSERT_TRUE(eventually([&] { return sink.block_count() >= 3; }));
  // Released before the blocks are read, so no callback can be appending to them. More than three
  // may have arrived by now; only the first three are compared.
  stream->reset();

  std::vector<std::int16_t> got;
  for (std::size_t b = 0; b < 3; ++b) {
    EXPECT_EQ(sink.blocks[b].size(), 2 * default_block_frames) << "block " << b;
    got.insert(got.end(), sink.blocks[b].begin(), sink.blocks[b].end());
  }
  EXPECT_EQ(got, raw);
  EXPECT_TRUE(sink.errors.empty());
}

TEST(AudioAlsa, NoCallbackRunsAfterTheStreamIsReleased) {
  AlsaTestConfig::use_file_device(bytes_of(distinct_samples(2 * default_block_frames)));
  auto device = alsa_host()->default_input_device();
  ASSERT_TRUE(device);
  Sink sink;
  auto stream = device->build_input_stream({2, 48000, SampleFormat::I16}, sink.data(), sink.error());
  ASSERT_TRUE(stream.has_value()) << stream.error();
  ASSERT_TRUE((*stream)->play().has_value());
  // The file holds a single stereo block, so passing 100 calls relies on the device delivering
  // beyond its end. The test polls calls because block_count() stops at eight.
  ASSERT_TRUE(eventually([&] { return sink.calls.load() > 100; }));
  stream->reset();
  const int after_release = sink.calls.load();
  // Gives a late callback time to show itself as a changed count.
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_EQ(sink.calls.load(), after_release);
}

TEST(AudioAlsa, AStreamThatNeverPlayedIsReleasedCleanly) {
  AlsaTestConfig::use_file_device(bytes_of(distinct_samples(16)));
  auto device = alsa_host()->default_input_device();
  ASSERT_TRUE(device);
  Sink sink;
  auto stream = device->build_input_stream({1, 16000, SampleFormat::F32}, sink.data(), sink.error());
  ASSERT_TRUE(stream.has_value()) << stream.error();
  stream->reset();
  EXPECT_EQ(sink.calls.load(), 0);
}

TEST(AudioAlsa, AThrowingDataCallbackIsReportedAndCaptureGoesOn) {
  AlsaTestConfig::use_file_device(bytes_of(distinct_samples(2 * default_block_frames)));
  auto device = alsa_host()->default_input_device();
  ASSERT_TRUE(device);
  Sink sink;
  // Declared before the stream, since the callback holds a reference to it. Only the first call
  // throws; waiting for more than three shows that capture went on after it.
  std::atomic<int> calls{0};
  auto stream = device->build_input_stream(
      {2, 48000, SampleFormat::I16},
      [&](const Block&) {
        if (++calls == 1) throw std::runtime_error("boom");
      },
      sink.error());
  ASSERT_TRUE(stream.has_value()) << stream.error();
  ASSERT_TRUE((*stream)->play().has_value());
  ASSERT_TRUE(eventually([&] { return calls.load() > 3; }));
  stream->reset();
  ASSERT_EQ(sink.errors.size(), 1u);
  EXPECT_EQ(sink.errors[0], "data callback failed: boom");
}

TEST(AudioAlsa, BuildRefusesWhatItCannotOpen) {
  AlsaTestConfig::use_file_device(bytes_of(distinct_samples(16)));
  struct Case {
    StreamConfig config;
    bool with_callback;
    std::string error;
  };
  const std::vector<Case> cases = {
      {{1, 16000, SampleFormat::I64}, true, "sample format I64 cannot be read from ALSA"},
      {{1, 16000, SampleFormat::U64}, true, "sample format U64 cannot be read from ALSA"},
      {{0, 16000, SampleFormat::I16}, true, "channel count and sample rate must not be 0"},
      {{1, 0, SampleFormat::I16}, true, "channel count and sample rate must not be 0"},
      {{1, 16000, SampleFormat::I16}, false, "no data callback"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    auto device = alsa_host()->default_input_device();
    ASSERT_TRUE(device);
    DataCallback data;
    // Left unset in the last case, to reach the refusal for a missing callback. The error callback
    // is null in every case, so the refusal has to come back in the result.
    if (c.with_callback) data = [](const Block&) {};
    auto stream = device->build_input_stream(c.config, data, nullptr);
    ASSERT_FALSE(stream.has_value());
    EXPECT_EQ(stream.error(), c.error);
  }
}

TEST(AudioAlsa, BuildFailsForARateTheDeviceLacks) {
  AlsaTestConfig::use("pcm.!default { type plug; slave { pcm \"null\"; rate 44100 } }\n");
  auto device = alsa_host()->default_input_device();
  ASSERT_TRUE(device);
  // plug could convert 48000 to the slave's 44100, but the build is expected to fail instead of
  // capturing resampled sound.
  auto stream = device->build_input_stream(
      {2, 48000, SampleFormat::I16}, [](const Block&) {}, nullptr);
  ASSERT_FALSE(stream.has_value());
  EXPECT_EQ(stream.error(), "48000 Hz not available: Invalid argument");
}

}  // namespace
}  // namespace kalvora::audio
