// Capture through a real, paced sound server: run under
// tests/unit/with_private_pulse, which puts a private PulseAudio server
// behind ALSA's default PCM. The tests run in file order: the last one takes
// the server away.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "recorder.h"

namespace kalvora {
namespace {

std::size_t size_of(const SharedBuffer& buffer) {
  std::lock_guard<std::mutex> g(buffer->lock);
  return buffer->samples.size();
}

bool wait_for_samples(const SharedBuffer& buffer, std::size_t n) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    if (size_of(buffer) >= n) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

pid_t server_pid() {
  const char* pid = getenv("KALVORA_TEST_PULSE_PID");
  return pid ? static_cast<pid_t>(std::atoi(pid)) : 0;
}

TEST(RecorderPulse, RecordsTheServersDefaultSourceAtFortyEightKilohertzStereo) {
  ASSERT_GT(server_pid(), 0) << "run under tests/unit/with_private_pulse";
  Recorder recorder;
  ASSERT_TRUE(recorder.start().has_value());
  EXPECT_EQ(recorder.sample_rate, 48000u);
  EXPECT_EQ(recorder.channels, 2);
  ASSERT_TRUE(wait_for_samples(recorder.buffer, 1600));
  auto samples = recorder.stop();
  ASSERT_TRUE(samples.has_value());
  // The feeder plays silence, so every sample is 0.
  EXPECT_EQ(std::count(samples->begin(), samples->end(), 0), static_cast<long>(samples->size()));
}

TEST(RecorderPulse, ServerGoingAwayIsLoggedOnceAndTheRecordingKept) {
  ASSERT_GT(server_pid(), 0) << "run under tests/unit/with_private_pulse";
  Recorder recorder;
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(recorder.start().has_value());
  ASSERT_TRUE(wait_for_samples(recorder.buffer, 1600));

  ASSERT_EQ(kill(server_pid(), SIGKILL), 0);
  // Capture has ended once the buffer stops growing.
  std::size_t last = size_of(recorder.buffer);
  for (int still = 0; still < 20;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
    std::size_t now = size_of(recorder.buffer);
    still = now == last ? still + 1 : 0;
    last = now;
  }
  EXPECT_TRUE(recorder.recording);
  EXPECT_TRUE(recorder.stream.has_value());
  auto samples = recorder.stop();
  std::string log = ::testing::internal::GetCapturedStderr();

  ASSERT_TRUE(samples.has_value());
  EXPECT_GE(samples->size(), 1600u);
  // A loaded machine may also make the reader fall behind before the server
  // goes (an overrun, reported and recovered from); the loss of the server
  // itself is reported exactly once.
  const std::string prefix = "[recorder] capture stream error: ";
  std::vector<std::string> failures;
  std::istringstream lines(log);
  for (std::string line; std::getline(lines, line);) {
    EXPECT_EQ(line.rfind(prefix, 0), 0u) << log;
    if (line != prefix + "capture overrun: samples were lost") failures.push_back(line);
  }
  EXPECT_EQ(failures.size(), 1u) << log;
}

}  // namespace
}  // namespace kalvora
