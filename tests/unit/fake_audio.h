/*
 * Plays a scripted capture device through the audio interfaces, so that recording code meets
 * chosen formats, blocks and failures without hardware. FakeHost gives a copy of its script to the
 * device, which gives a copy to the stream it builds. After play() the stream delivers the blocks
 * and the late error from its own thread, then idles until it is destroyed. FakeCounters is shared
 * by host, devices and streams, so a test can still read it after a stream is gone.
 */
#pragma once
// Fake audio devices for what ALSA cannot be made to do here: a device that
// fails at a chosen step, reports an odd sample format, delivers exactly the
// blocks a test wants (or none at all), or errors while recording.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "audio_alsa.h"

namespace kalvora::testing {

struct FakeDeviceScript {
  bool present = true;
  std::optional<std::string> config_error;
  audio::StreamConfig config{1, 16000, audio::SampleFormat::I16};
  std::optional<std::string> build_error;
  std::optional<std::string> play_error;
  // Delivered in order once the stream plays, then `error_after` (if any).
  std::vector<std::vector<std::uint8_t>> blocks;
  std::optional<std::string> error_after;
};

struct FakeCounters {
  std::atomic<int> builds{0};
  // Falls only after the stream's thread has been joined, so a stream no longer counted here
  // cannot call back any more.
  std::atomic<int> streams_alive{0};
  std::atomic<int> errors_reported{0};
};

class FakeStream final : public audio::Stream {
 public:
  FakeStream(FakeDeviceScript script, audio::DataCallback on_data, audio::ErrorCallback on_error,
             std::shared_ptr<FakeCounters> counters)
      : script_(std::move(script)),
        on_data_(std::move(on_data)),
        on_error_(std::move(on_error)),
        counters_(std::move(counters)) {
    ++counters_->streams_alive;
  }

  ~FakeStream() override {
    {
      // The flag changes under the mutex that the waiting thread holds while testing it; otherwise
      // the wake-up could fall between its test and its sleep, and join() would hang.
      std::lock_guard<std::mutex> g(m_);
      released_ = true;
    }
    cv_.notify_all();
    // Waits for callbacks in progress, so the caller must not hold a lock that they need. After a
    // failed play(), or none, there is no thread to join.
    if (thread_.joinable()) thread_.join();
    --counters_->streams_alive;
  }

  Result<void> play() override {
    if (script_.play_error) return err(*script_.play_error);
    thread_ = std::thread([this] {
      const std::size_t size = audio::sample_format_size(script_.config.sample_format);
      for (const auto& bytes : script_.blocks) {
        // The last value counts samples, not bytes: 6 bytes of I16 give 3, and the division drops
        // an incomplete sample at the end.
        on_data_(audio::Block{script_.config.sample_format, bytes.data(), bytes.size() / size});
      }
      if (script_.error_after) {
        on_error_(*script_.error_after);
        ++counters_->errors_reported;
      }
      std::unique_lock<std::mutex> lock(m_);
      cv_.wait(lock, [this] { return released_; });
    });
    return ok();
  }

 private:
  FakeDeviceScript script_;
  audio::DataCallback on_data_;
  audio::ErrorCallback on_error_;
  std::shared_ptr<FakeCounters> counters_;
  std::mutex m_;
  std::condition_variable cv_;
  bool released_ = false;
  std::thread thread_;
};

class FakeDevice final : public audio::Device {
 public:
  FakeDevice(FakeDeviceScript script, std::shared_ptr<FakeCounters> counters)
      : script_(std::move(script)), counters_(std::move(counters)) {}
  std::string name() const override { return "fake"; }
  Result<audio::StreamConfig> default_input_config() override {
    if (script_.config_error) return err(*script_.config_error);
    return script_.config;
  }
  Result<std::unique_ptr<audio::Stream>> build_input_stream(const audio::StreamConfig&,
                                                            audio::DataCallback on_data,
                                                            audio::ErrorCallback on_error) override {
    // Counts attempts, including those that end in build_error.
    ++counters_->builds;
    if (script_.build_error) return err(*script_.build_error);
    return std::unique_ptr<audio::Stream>(
        std::make_unique<FakeStream>(script_, std::move(on_data), std::move(on_error), counters_));
  }

 private:
  FakeDeviceScript script_;
  std::shared_ptr<FakeCounters> counters_;
};

class FakeHost final : public audio::Host {
 public:
  explicit FakeHost(FakeDeviceScript s) : script(std::move(s)) {}
  std::unique_ptr<audio::Device> default_input_device() override {
    if (!script.present) return nullptr;
    return std::make_unique<FakeDevice>(script, counters);
  }
  // Copied at each request for a device, so a change made here reaches later devices only.
  FakeDeviceScript script;
  std::shared_ptr<FakeCounters> counters = std::make_shared<FakeCounters>();
};

}  // namespace kalvora::testing
