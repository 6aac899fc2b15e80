/*
 * Checks the path from captured blocks to 16 kHz mono 16-bit samples, and how a Recorder behaves
 * around it. The conversion tests feed blocks straight to the append functions. The next group
 * runs a Recorder against a fake host whose script supplies a device, blocks and errors, and
 * another runs it on real ALSA with a file as the device. The last group covers the silenced
 * start, the level readings and the silence check. A running stream fills the shared buffer, so
 * tests take its lock or stop first, and on_level and quiet_samples are set before start.
 */
#include "recorder.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <thread>

#include "alsa_test_config.h"
#include "audio_alsa.h"
#include "fake_audio.h"

namespace kalvora {
namespace {

using testing::AlsaTestConfig;
using testing::bytes_of;
using testing::FakeDeviceScript;
using testing::FakeHost;

// Sends one block through the append function for its sample type, chosen at compile time, into a
// fresh buffer, so no earlier samples can mix in. A type other than these three would still
// compile and give back an empty list.
template <class T>
std::vector<std::int16_t> convert(const std::vector<T>& block, std::uint32_t rate, std::uint16_t channels) {
  auto buffer = std::make_shared<SampleBuffer>();
  if constexpr (std::is_same_v<T, std::int16_t>) append_i16(buffer, block, rate, channels);
  if constexpr (std::is_same_v<T, std::uint16_t>) append_u16(buffer, block, rate, channels);
  if constexpr (std::is_same_v<T, float>) append_f32(buffer, block, rate, channels);
  return buffer->samples;
}

// Mono I16 samples 0, 1, 2, ...: after conversion, sample value k comes out
// as k - 1 (k >= 1), so the output names the input position it was picked from.
std::vector<std::int16_t> ramp(std::size_t n) {
  // The cast limits n to 32768, beyond which values would wrap and no longer name their position.
  // Inputs 0 and 1 both come out as 0, so an output identifies one position only from 1 upward.
  std::vector<std::int16_t> v(n);
  for (std::size_t k = 0; k < n; ++k) v[k] = static_cast<std::int16_t>(k);
  return v;
}
std::int16_t picked_from(std::size_t k) { return k == 0 ? 0 : static_cast<std::int16_t>(k - 1); }

// Polls for up to five seconds and returns false on timeout, so a stream that delivers nothing
// fails the test instead of hanging it. The buffer may already hold more than n samples when this
// returns true.
bool wait_for_samples(const SharedBuffer& buffer, std::size_t n) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (std::chrono::steady_clock::now() < deadline) {
    {
      // The lock lives in its own scope so that it is released before the sleep; holding it while
      // asleep would keep the capture side from appending the samples being waited for.
      std::lock_guard<std::mutex> g(buffer->lock);
      if (buffer->samples.size() >= n) return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

// ---------------------------------------------------------------------------
// Block conversion

TEST(BlockConversion, SixteenBitSamplesAtSixteenKilohertzMoveOneStepTowardZero) {
  struct Case {
    std::int16_t in, out;
  };
  // The expected values fit dividing by 32768, multiplying by 32767 and dropping the fraction:
  // 16384 gives 0.5, then 16383.5, stored as 16383. The lowest input, -32768, gives exactly
  // -32767, so -32768 does not come out.
  for (Case c : std::vector<Case>{{0, 0},
                                  {1, 0},
                                  {-1, 0},
                                  {2, 1},
                                  {-2, -1},
                                  {16384, 16383},
                                  {-16384, -16383},
                                  {32767, 32766},
                                  {-32768, -32767}}) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(convert<std::int16_t>({c.in}, 16000, 1), std::vector<std::int16_t>{c.out});
  }
}

TEST(BlockConversion, UnsignedSixteenBitSamplesAreCentredOn32768) {
  struct Case {
    std::uint16_t in;
    std::int16_t out;
  };
  // Subtracting 32768 first gives the signed case: 49152 becomes 16384 and then 16383, while 0
  // becomes -32768 and then -32767. The neighbours of the midpoint, 32767 and 32769, both truncate
  // to 0.
  for (Case c : std::vector<Case>{{32768, 0},
                                  {32769, 0},
                                  {32767, 0},
                                  {0, -32767},
                                  {65535, 32766},
                                  {49152, 16383},
                                  {16384, -16383}}) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(convert<std::uint16_t>({c.in}, 16000, 1), std::vector<std::int16_t>{c.out});
  }
}

TEST(BlockConversion, FloatsAreClampedScaledAndTruncatedTowardZero) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  struct Case {
    float in;
    std::int16_t out;
  };
  // Values beyond full scale and the infinities stop at plus or minus 32767, and NaN has to become
  // 0, because casting a NaN to an integer is undefined. Truncation shows at 0.99999, where the
  // product is about 32766.67 and 32766 is stored; rounding would give 32767.
  for (Case c : std::vector<Case>{{1.0f, 32767},
                                  {-1.0f, -32767},
                                  {1.5f, 32767},
                                  {-7.0f, -32767},
                                  {inf, 32767},
                                  {-inf, -32767},
                                  {nan, 0},
                                  {-nan, 0},
                                  {0.5f, 16383},
                                  {-0.5f, -16383},
                                  {0.99999f, 32766},
                                  {-0.99999f, -32766},
                                  {1e-5f, 0},
                                  {-0.0f, 0}}) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(convert<float>({c.in}, 16000, 1), std::vector<std::int16_t>{c.out});
  }
}

TEST(BlockConversion, DownMixAveragesWholeFramesSummedInChannelOrder) {
  struct Case {
    const char* name;
    std::vector<float> in;
    std::uint16_t channels;
    std::vector<float> out;
  };
  // Mixing alone does not clamp: the 3.0 in the one-channel case comes through unchanged, as
  // limiting to full scale belongs to the later step. A frame counts only when all its channels
  // are there, so three floats in two channels make one frame.
  const std::vector<Case> cases = {
      {"one channel is copied", {0.25f, -0.5f, 3.0f}, 1, {0.25f, -0.5f, 3.0f}},
      {"two channels", {0.5f, 0.25f, -1.0f, 1.0f}, 2, {0.375f, 0.0f}},
      {"a trailing partial frame is dropped", {0.5f, 0.25f, 0.9f}, 2, {0.375f}},
      {"less than one frame gives nothing", {0.7f}, 2, {}},
      {"four channels", {1, 1, 1, 1, 0.5f, 0.5f, 0, 0}, 4, {1.0f, 0.25f}},
      // In channel order 1 + 1e8 rounds back to 1e8, so the frame sums to 0;
      // any other order keeps the 1.
      {"sum in channel order", {1.0f, 1e8f, -1e8f}, 3, {0.0f}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(mix_to_mono_f32(c.in, c.channels), c.out);
  }
}

TEST(BlockConversion, DownMixOfNegativeZerosStaysNegative) {
  for (std::uint16_t channels : {1, 2, 3}) {
    SCOPED_TRACE(channels);
    std::vector<float> frame(channels, -0.0f);
    auto mono = mix_to_mono_f32(frame, channels);
    ASSERT_EQ(mono.size(), 1u);
    // The sign bit is tested directly because -0.0 and 0.0 compare equal. A sum that starts from
    // 0.0 would lose the sign, since 0.0 + -0.0 is +0.0; it survives only if the sum starts from
    // the first sample or from -0.0.
    EXPECT_TRUE(std::signbit(mono[0]));
  }
}

TEST(BlockConversion, RateChangePicksSampleIAtTruncatedIxRInSinglePrecision) {
  struct Pick {
    std::size_t out_index, in_index;
  };
  struct Case {
    const char* name;
    std::uint32_t rate;
    std::size_t frames;
    std::size_t length;
    std::vector<Pick> picks;
  };
  // The step r is rate / 16000, and the output length is the frame count divided by r, rounded
  // down: 1024 / 3 gives 341 and 1024 / 2.75625 gives 371. Output i takes input trunc(i x r), so
  // at 44.1 kHz output 4 takes 11.025, that is frame 11. For 1 Hz the expected length is 31999,
  // one less than the 32000 of exact arithmetic.
  const std::vector<Case> cases = {
      {"16 kHz passes through", 16000, 5, 5, {{0, 0}, {4, 4}}},
      {"48 kHz, 1024 frames: 341", 48000, 1024, 341, {{0, 0}, {1, 3}, {340, 1020}}},
      {"44.1 kHz, 1024 frames: 371", 44100, 1024, 371, {{1, 2}, {4, 11}, {370, 1019}}},
      // 1440 x 2.75625 is 3969 exactly, but in single precision r is just
      // below 2.75625 and the product truncates to 3968.
      {"44.1 kHz truncates the single-precision product", 44100, 4096, 1486, {{1440, 3968}}},
      // 400 x 2.3625 is 945; double precision would give 944.
      {"37.8 kHz rounds the single-precision product up", 37800, 1024, 433, {{400, 945}}},
      {"8 kHz uses every sample twice", 8000, 3, 6, {{0, 0}, {1, 0}, {2, 1}, {3, 1}, {4, 2}, {5, 2}}},
      {"1 Hz repeats without reading past the block", 1, 2, 31999, {{0, 0}, {15999, 0}, {31998, 1}}},
      {"0 Hz gives nothing", 0, 1024, 0, {}},
      {"an empty block gives nothing", 48000, 0, 0, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = convert<std::int16_t>(ramp(c.frames), c.rate, 1);
    // The length is asserted, not just expected, because the picks below index into the output and
    // would read past its end if it were too short.
    ASSERT_EQ(out.size(), c.length);
    for (auto p : c.picks) EXPECT_EQ(out[p.out_index], picked_from(p.in_index)) << "output " << p.out_index;
  }
}

TEST(BlockConversion, FortyEightKilohertzStereoFloatAveragesFrameThreeK) {
  // Frames 0, 3, 6, ... hold (1.0, 0.5), every other frame (-1, -1): only
  // the picked frames may show, each as trunc(0.75 x 32767).
  std::vector<float> block;
  for (std::size_t f = 0; f < 1024; ++f) {
    block.push_back(f % 3 == 0 ? 1.0f : -1.0f);
    block.push_back(f % 3 == 0 ? 0.5f : -1.0f);
  }
  // 0.75 x 32767 is 24575.25, stored as 24575. A single wrongly picked frame would show up as
  // -32767, so the whole list is compared.
  EXPECT_EQ(convert<float>(block, 48000, 2), std::vector<std::int16_t>(341, 24575));

  // Averaging comes before clamping: (3 + -1) / 2 is 1, stored as 32767.
  EXPECT_EQ(convert<float>({3.0f, -1.0f, 3.0f, -1.0f, 3.0f, -1.0f}, 48000, 2),
            std::vector<std::int16_t>{32767});
}

TEST(BlockConversion, EveryBlockRestartsAtPositionZeroAndDropsItsRemainder) {
  auto buffer = std::make_shared<SampleBuffer>();
  auto first = ramp(1024);
  auto second = ramp(1024);
  // The offset keeps the two blocks apart: the first holds 0 to 1023 and the second 2000 to 3023,
  // so each output value tells which block it came from.
  for (auto& s : second) s = static_cast<std::int16_t>(s + 2000);
  append_i16(buffer, first, 48000, 1);
  append_i16(buffer, second, 48000, 1);
  // One joined block of 2048 frames would also give 682 samples, since 2048 / 3 is 682.67, so the
  // length cannot show that each block restarts. The values on both sides of index 341 do. Frame
  // 1023 of the first block is its unused remainder.
  ASSERT_EQ(buffer->samples.size(), 682u);
  EXPECT_EQ(buffer->samples[340], picked_from(1020));
  // A continuous picker would go on at frame 1023 of the stream (3 of the
  // second block); a per-block one starts the second block at its frame 0.
  EXPECT_EQ(buffer->samples[341], picked_from(2000));
  EXPECT_EQ(buffer->samples[342], picked_from(2003));
}

TEST(BlockConversion, ALongRecordingGrowsTheBufferGeometrically) {
  // Reallocating on every block would copy the whole recording each time:
  // minutes of audio would cost seconds of copying on the capture thread.
  auto buffer = std::make_shared<SampleBuffer>();
  const std::vector<float> block(2 * 1024, 0.25f);
  int reallocations = 0;
  for (int b = 0; b < 6000; ++b) {  // about two minutes at 48 kHz
    const auto capacity = buffer->samples.capacity();
    append_f32(buffer, block, 48000, 2);
    if (buffer->samples.capacity() != capacity) ++reallocations;
  }
  EXPECT_EQ(buffer->samples.size(), 6000u * 341);
  // The final size is 6000 times the first block's 341 samples. Doubling gets there in 13 steps
  // after the first allocation, and growth by half in about 22, so 40 leaves room for either,
  // while growing to fit each block would need thousands.
  EXPECT_LE(reallocations, 40);
}

// ---------------------------------------------------------------------------
// Recorder with devices that fail or behave in ways ALSA cannot be made to

struct StartFailure {
  std::string name;
  FakeDeviceScript script;
  std::string message;
  bool reached_the_stream;  // failed at opening or starting the stream
};

std::vector<StartFailure> start_failures() {
  auto device = [] {
    FakeDeviceScript s;
    // The rate and channel count differ from the 16000 and 1 that an unstarted recorder reports,
    // so the test can tell whether a failed start had already stored the device's configuration.
    s.config = {2, 44100, audio::SampleFormat::F32};
    return s;
  };
  std::vector<StartFailure> cases;
  {
    auto s = device();
    s.present = false;
    cases.push_back({"no device", s, "no default input device", false});
  }
  {
    auto s = device();
    s.config_error = "no capabilities";
    cases.push_back({"no configuration", s, "default_input_config: no capabilities", false});
  }
  // Every format outside I16, U16 and F32 must be turned down before a stream is opened, hence
  // false for reaching the stream. The device and its configuration are still found, so the rate
  // and channels are already stored by then.
  for (auto f :
       {audio::SampleFormat::I8, audio::SampleFormat::I32, audio::SampleFormat::I64, audio::SampleFormat::U8,
        audio::SampleFormat::U32, audio::SampleFormat::U64, audio::SampleFormat::F64}) {
    auto s = device();
    s.config.sample_format = f;
    cases.push_back({std::string("format ") + audio::sample_format_name(f), s,
                     std::string("unsupported sample format: ") + audio::sample_format_name(f), false});
  }
  {
    auto s = device();
    s.build_error = "device busy";
    cases.push_back({"stream cannot be opened", s, "build_input_stream: device busy", true});
  }
  {
    auto s = device();
    s.play_error = "cannot start capture";
    cases.push_back({"stream cannot be started", s, "stream.play: cannot start capture", true});
  }
  return cases;
}

TEST(RecorderStart, FailuresLeaveTheRecorderIdleWithNoStreamOpen) {
  for (const auto& c : start_failures()) {
    SCOPED_TRACE(c.name);
    auto host = std::make_shared<FakeHost>(c.script);
    Recorder recorder(host);
    // Leftover samples make it visible whether start got as far as emptying the buffer before it
    // failed.
    recorder.buffer->samples = {7, 7};

    auto started = recorder.start();
    ASSERT_FALSE(started.has_value());
    EXPECT_EQ(started.error(), c.message);
    EXPECT_FALSE(recorder.recording);
    EXPECT_FALSE(recorder.stream.has_value());
    EXPECT_EQ(host->counters->streams_alive.load(), 0);
    // A refused open still counts as one build, so this separates failures at the stream from
    // those before it. When only starting the stream fails, the stream was already open, and the
    // zero count of live streams shows that start closed it again.
    EXPECT_EQ(host->counters->builds.load(), c.reached_the_stream ? 1 : 0);
    // Getting a device and its configuration is the dividing line. Past it the rate, channels and
    // emptied buffer are in place even if the format or the stream then fails; before it all three
    // keep their old state.
    const bool reached_step3 = c.script.present && !c.script.config_error;
    EXPECT_EQ(recorder.sample_rate, reached_step3 ? 44100u : 16000u);
    EXPECT_EQ(recorder.channels, reached_step3 ? 2 : 1);
    EXPECT_EQ(recorder.buffer->samples.empty(), reached_step3);
    EXPECT_FALSE(recorder.stop().has_value());
  }
}

TEST(RecorderStart, TriesTheWholeSequenceAgainAfterAFailure) {
  FakeDeviceScript script;
  script.present = false;
  auto host = std::make_shared<FakeHost>(script);
  Recorder recorder(host);
  EXPECT_EQ(recorder.start().error(), "no default input device");
  // The script is changed on the same host between attempts, so each start has to ask the host
  // again and not reuse an earlier answer. The first failure comes before a stream exists, the
  // second after one was opened, and neither may block the third attempt.
  host->script.present = true;
  host->script.play_error = "not yet";
  EXPECT_EQ(recorder.start().error(), "stream.play: not yet");
  host->script.play_error.reset();
  EXPECT_TRUE(recorder.start().has_value());
  EXPECT_TRUE(recorder.recording);
  EXPECT_TRUE(recorder.stop().has_value());
}

TEST(RecorderCapture, EachAcceptedFormatReachesItsConversion) {
  struct Case {
    audio::SampleFormat format;
    std::vector<std::uint8_t> block;
  };
  const std::vector<Case> cases = {
      {audio::SampleFormat::I16, bytes_of(std::vector<std::int16_t>{16384, -32768, 16384, -32768})},
      {audio::SampleFormat::U16, bytes_of(std::vector<std::uint16_t>{49152, 0, 49152, 0})},
      {audio::SampleFormat::F32, bytes_of(std::vector<float>{0.5f, -1.0f, 0.5f, -1.0f})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(audio::sample_format_name(c.format));
    FakeDeviceScript script;
    script.config = {2, 8000, c.format};
    script.blocks = {c.block};
    Recorder recorder(std::make_shared<FakeHost>(script));
    ASSERT_TRUE(recorder.start().has_value());
    // No wait is needed between start and stop: the test relies on the fake having handed over its
    // scripted blocks by the time stop returns.
    auto samples = recorder.stop();
    ASSERT_TRUE(samples.has_value());
    // Two frames of (0.5, -1) average to -0.25, each used twice at 8 kHz.
    EXPECT_EQ(*samples, std::vector<std::int16_t>(4, -8191));
  }
}

TEST(RecorderCapture, AStreamErrorIsLoggedAndTheRecordingKept) {
  FakeDeviceScript script;
  script.blocks = {bytes_of(std::vector<std::int16_t>{100, 200, 300})};
  script.error_after = "device unplugged";
  auto host = std::make_shared<FakeHost>(script);
  Recorder recorder(host);

  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(recorder.start().has_value());
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  // The error is reported while the recording runs, so the test polls for it before checking that
  // the recorder still counts as recording.
  while (host->counters->errors_reported.load() == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_EQ(host->counters->errors_reported.load(), 1);
  EXPECT_TRUE(recorder.recording);
  EXPECT_TRUE(recorder.stream.has_value());
  auto samples = recorder.stop();
  // The log is collected only after stop, when the stream is gone, so a second message written
  // during shutdown would also break the exact comparison.
  std::string log = ::testing::internal::GetCapturedStderr();

  EXPECT_EQ(log, "[recorder] capture stream error: device unplugged\n");
  ASSERT_TRUE(samples.has_value());
  EXPECT_EQ(*samples, (std::vector<std::int16_t>{99, 199, 299}));
  EXPECT_FALSE(recorder.recording);
}

TEST(RecorderCapture, StopBeforeAnyBlockHandsOverAnEmptyList) {
  auto host = std::make_shared<FakeHost>(FakeDeviceScript{});
  Recorder recorder(host);
  ASSERT_TRUE(recorder.start().has_value());
  EXPECT_EQ(host->counters->streams_alive.load(), 1);
  auto samples = recorder.stop();
  ASSERT_TRUE(samples.has_value());
  EXPECT_TRUE(samples->empty());
  EXPECT_FALSE(recorder.recording);
  EXPECT_FALSE(recorder.stream.has_value());
  EXPECT_EQ(host->counters->streams_alive.load(), 0);
  EXPECT_FALSE(recorder.stop().has_value());
}

TEST(RecorderCapture, StartEmptiesWhateverTheBufferHeld) {
  FakeDeviceScript script;
  script.blocks = {bytes_of(std::vector<std::int16_t>{1000})};
  Recorder recorder(std::make_shared<FakeHost>(script));
  ASSERT_TRUE(recorder.start().has_value());
  // An empty optional never equals a vector, so this also fails if stop hands over nothing.
  ASSERT_EQ(recorder.stop(), (std::vector<std::int16_t>{999}));
  recorder.buffer->samples = {-5, -5, -5};  // as a failed start would leave behind
  ASSERT_TRUE(recorder.start().has_value());
  EXPECT_EQ(recorder.stop(), (std::vector<std::int16_t>{999}));
}

// ---------------------------------------------------------------------------
// Recorder on real ALSA

// Stereo S16 frames whose left channel is 2v and right 0, v = 1, 2, 3, ...:
// each frame averages to v, which comes out as v - 1.
std::vector<std::int16_t> stereo_ramp(std::size_t frames) {
  std::vector<std::int16_t> raw;
  for (std::size_t k = 0; k < frames; ++k) {
    // Frame k holds v = k + 1 and comes out as k, so an output value is the index of its source
    // frame. The cast limits the ramp to 16383 frames; the longest used here has 3072.
    raw.push_back(static_cast<std::int16_t>(2 * (k + 1)));
    raw.push_back(0);
  }
  return raw;
}

// What the recorder must hold after `blocks` blocks of the stereo ramp at
// 48 kHz: block b, sample j comes from frame 1024 b + 3 j.
std::vector<std::int16_t> expected_from_stereo_ramp(std::size_t blocks) {
  std::vector<std::int16_t> out;
  for (std::size_t b = 0; b < blocks; ++b) {
    for (std::size_t j = 0; j < 341; ++j) out.push_back(static_cast<std::int16_t>(1024 * b + 3 * j));
  }
  return out;
}

TEST(RecorderAlsa, CapturesTheDefaultDeviceInItsDefaultConfiguration) {
  AlsaTestConfig::use_file_device(bytes_of(stereo_ramp(3 * 1024)));
  Recorder recorder;
  ASSERT_TRUE(recorder.start().has_value());
  EXPECT_TRUE(recorder.recording);
  EXPECT_TRUE(recorder.stream.has_value());
  EXPECT_EQ(recorder.sample_rate, 48000u);
  EXPECT_EQ(recorder.channels, 2);
  ASSERT_TRUE(wait_for_samples(recorder.buffer, 3 * 341));
  auto samples = recorder.stop();
  ASSERT_TRUE(samples.has_value());
  ASSERT_GE(samples->size(), 3 * 341u);
  // The device may have delivered further blocks between the wait and the stop, so only the first
  // three are compared. The assertion above keeps resize from padding a short recording with
  // zeros.
  samples->resize(3 * 341);
  EXPECT_EQ(*samples, expected_from_stereo_ramp(3));
  EXPECT_FALSE(recorder.recording);
  EXPECT_FALSE(recorder.stream.has_value());
}

TEST(RecorderAlsa, NoBlockArrivesAfterStopReturns) {
  // The file holds one block, yet the test waits for ten, so the device has to go on delivering
  // past the file's length. That keeps blocks coming right up to the stop.
  AlsaTestConfig::use_file_device(bytes_of(stereo_ramp(1024)));
  Recorder recorder;
  ASSERT_TRUE(recorder.start().has_value());
  // The file device is not paced: it delivers blocks as fast as they are read.
  ASSERT_TRUE(wait_for_samples(recorder.buffer, 10 * 341));
  // Keeps hold of the very buffer the stream was filling, whatever the recorder does with its own
  // pointer. Stop takes the samples out, so anything found in it after the pause must come from a
  // block that arrived too late.
  auto buffer = recorder.buffer;
  ASSERT_TRUE(recorder.stop().has_value());
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  std::lock_guard<std::mutex> g(buffer->lock);
  EXPECT_TRUE(buffer->samples.empty());
}

TEST(RecorderAlsa, ASecondRecordingStartsFromAnEmptyBuffer) {
  AlsaTestConfig::use_file_device(bytes_of(stereo_ramp(2 * 1024)));
  Recorder recorder;
  ASSERT_TRUE(recorder.start().has_value());
  ASSERT_TRUE(wait_for_samples(recorder.buffer, 682));
  ASSERT_TRUE(recorder.stop().has_value());

  // The 2000 leftovers exceed the 682 awaited, so if start did not empty the buffer, the wait
  // would succeed at once and the comparison would find -5 at the front.
  recorder.buffer->samples.assign(2000, -5);
  ASSERT_TRUE(recorder.start().has_value());
  ASSERT_TRUE(wait_for_samples(recorder.buffer, 682));
  auto samples = recorder.stop();
  ASSERT_TRUE(samples.has_value());
  samples->resize(682);
  EXPECT_EQ(*samples, expected_from_stereo_ramp(2));
}

TEST(RecorderAlsa, NoDeviceThatCanCaptureMeansNoDefaultInputDevice) {
  struct Case {
    const char* name;
    const char* config;  // nullptr: no configuration at all
  };
  const std::vector<Case> cases = {
      {"empty configuration", nullptr},
      {"playback-only default", "pcm.!default { type asym; playback.pcm \"null\" }\n"},
      {"missing card", "pcm.!default { type hw; card \"NoSuchCard\" }\n"},
      {"sound server not running", "pcm.!default { type pulse }\n"},
  };
  // Points PulseAudio clients at a socket that does not exist, replacing any earlier value, so the
  // pulse case fails even on a machine where a sound server is running.
  setenv("PULSE_SERVER", "unix:/nonexistent/kalvora-test-pulse", 1);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.config) {
      AlsaTestConfig::use(c.config);
    } else {
      AlsaTestConfig::use_empty();
    }
    Recorder recorder;
    auto started = recorder.start();
    ASSERT_FALSE(started.has_value());
    EXPECT_EQ(started.error(), "no default input device");
    EXPECT_FALSE(recorder.recording);
  }
  unsetenv("PULSE_SERVER");
}

}  // namespace
}  // namespace kalvora

// ---------------------------------------------------------------------------
// What a recording adds for the window and the sounds: the level readings,
// the silence at its start, and whether it held only silence.

namespace kalvora {
namespace {

std::vector<std::uint8_t> constant_block(std::size_t n, std::int16_t value) {
  return testing::bytes_of(std::vector<std::int16_t>(n, value));
}

// A recording at 16 kHz mono, so samples pass unchanged but one step toward
// zero, from the given blocks; with the readings it produced.
struct Recorded {
  std::vector<std::int16_t> samples;
  std::vector<float> levels;
};
Recorded record(std::vector<std::vector<std::uint8_t>> blocks, std::size_t quiet = 0) {
  FakeDeviceScript script;
  script.blocks = std::move(blocks);
  Recorder recorder(std::make_shared<FakeHost>(script));
  auto levels = std::make_shared<std::vector<float>>();
  // The callback shares ownership of the list, so the list lives as long as the recorder may call
  // it. It is set before start, so that no reading is missed, and the list is read only after
  // stop.
  recorder.on_level = [levels](float l) { levels->push_back(l); };
  recorder.quiet_samples = quiet;
  EXPECT_TRUE(recorder.start().has_value());
  auto samples = recorder.stop();
  EXPECT_TRUE(samples.has_value());
  return {samples.value_or(std::vector<std::int16_t>{}), *levels};
}

TEST(RecorderQuietStart, TheFirstSamplesAreSilentAcrossBlocksAndTheRestKept) {
  struct Case {
    std::size_t quiet;
    std::size_t zeros;
  };
  // Three blocks of 100 samples of 1001, stored as 1000.
  for (const Case& c : std::vector<Case>{{0, 0}, {1, 1}, {100, 100}, {150, 150}, {300, 300}, {5000, 300}}) {
    SCOPED_TRACE(c.quiet);
    auto got =
        record({constant_block(100, 1001), constant_block(100, 1001), constant_block(100, 1001)}, c.quiet);
    ASSERT_EQ(got.samples.size(), 300u);
    for (std::size_t i = 0; i < got.samples.size(); ++i)
      ASSERT_EQ(got.samples[i], i < c.zeros ? 0 : 1000) << "sample " << i;
  }
  // The next recording starts quiet again only when asked to.
  FakeDeviceScript script;
  script.blocks = {constant_block(10, 1001)};
  Recorder recorder(std::make_shared<FakeHost>(script));
  recorder.quiet_samples = 4;
  ASSERT_TRUE(recorder.start().has_value());
  // With four quiet samples, index 4 is the first one kept.
  EXPECT_EQ(recorder.stop()->at(4), 1000);
  recorder.quiet_samples = 0;
  ASSERT_TRUE(recorder.start().has_value());
  EXPECT_EQ(recorder.stop()->at(0), 1000);
}

TEST(RecorderLevel, OneReadingPerIntervalOfSamplesWhateverTheBlocks) {
  // 2500 samples in blocks of 700, 700, 1100: three whole intervals of 800.
  auto got = record({constant_block(700, 3277), constant_block(700, 3277), constant_block(1100, 3277)});
  // With an interval of 800, 2500 samples give three readings and the last 100 give none. The
  // first interval ends 100 samples into the second block, so the count has to run on across
  // blocks.
  ASSERT_EQ(got.levels.size(), 2500u / level_interval_samples);
  // 3276 is -20 dBFS: two thirds of the way from -60 dBFS to full scale.
  for (float l : got.levels) EXPECT_NEAR(l, 2.0f / 3.0f, 0.001f);
}

TEST(RecorderLevel, LevelsFollowTheSignalAndSilenceReadsZero) {
  struct Case {
    std::string name;
    std::int16_t value;
    float level;
  };
  // The level runs linearly in decibels from 0 at -60 dBFS to 1 at full scale. The value 328 is
  // about 0.01 of full scale, or -40 dBFS, giving 20 / 60 = 1/3; 30 is about -60.8 dBFS and is
  // held at 0. The magnitude of -32768 does not fit in 16 bits, so negative full scale gets its
  // own case.
  const std::vector<Case> cases = {
      {"silence", 0, 0.0f},           {"below -60 dBFS", 30, 0.0f},
      {"-40 dBFS", 328, 1.0f / 3.0f}, {"-20 dBFS", 3277, 2.0f / 3.0f},
      {"full scale", 32767, 1.0f},    {"full scale negative", -32768, 1.0f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::int16_t> samples(level_interval_samples, c.value);
    EXPECT_NEAR(level_of(samples), c.level, 0.002f);
  }
  EXPECT_EQ(level_of({}), 0.0f);
  // The readings of a recording are its own blocks': silence, then a tone.
  auto got = record({constant_block(800, 0), constant_block(800, 3277), constant_block(800, 0)});
  ASSERT_EQ(got.levels.size(), 3u);
  EXPECT_EQ(got.levels[0], 0.0f);
  EXPECT_NEAR(got.levels[1], 2.0f / 3.0f, 0.001f);
  EXPECT_EQ(got.levels[2], 0.0f);
}

TEST(RecorderSilence, ARecordingIsSilentOnlyWhenNoSampleReachesMinusSixtyDecibels) {
  struct Case {
    std::string name;
    std::vector<std::int16_t> samples;
    bool silent;
  };
  // One loud sample in a second of faint noise has to be enough. The root mean square of this list
  // is only about 17, below the limit, so judging by an average over the whole recording would
  // call it silent.
  std::vector<std::int16_t> quiet_then_word(16000, 5);
  quiet_then_word[12000] = -2000;
  // The limit of -60 dBFS is a thousandth of 32768, about 32.8, so 32 still counts as silence and
  // 33 does not, whichever the sign. An empty recording is silent as well.
  const std::vector<Case> cases = {
      {"nothing", {}, true},
      {"digital silence", std::vector<std::int16_t>(16000, 0), true},
      {"faint hiss below -60 dBFS", std::vector<std::int16_t>(16000, -32), true},
      {"one sample above", {0, 0, 33, 0}, false},
      {"one negative sample above", {0, -33, 0}, false},
      {"a word late in quiet", quiet_then_word, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(is_silent(c.samples), c.silent);
  }
}

}  // namespace
}  // namespace kalvora
