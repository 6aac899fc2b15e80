// Records ALSA's default device for a given number of seconds through the
// recorder and checks what it hands over: exactly the samples its blocks
// yield (the duration at 16 kHz less each block's dropped remainder), and
// memory that grows by the buffer alone. Run by bench/soak_capture against a
// paced sound server.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "audio_alsa.h"
#include "recorder.h"

namespace {

using namespace kalvora;

struct BlockTally {
  std::atomic<std::uint64_t> blocks{0};
  std::atomic<std::uint64_t> frames{0};
  std::atomic<std::uint64_t> expected_samples{0};
};

// Passes ALSA's device through, counting the frames of every block so the
// hand-over can be checked against what the device really delivered.
class TallyingDevice final : public audio::Device {
 public:
  TallyingDevice(std::unique_ptr<audio::Device> inner, std::shared_ptr<BlockTally> tally)
      : inner_(std::move(inner)), tally_(std::move(tally)) {}
  std::string name() const override { return inner_->name(); }
  Result<audio::StreamConfig> default_input_config() override { return inner_->default_input_config(); }
  Result<std::unique_ptr<audio::Stream>> build_input_stream(const audio::StreamConfig& config,
                                                            audio::DataCallback on_data,
                                                            audio::ErrorCallback on_error) override {
    const std::uint64_t channels = config.channels;
    const std::uint64_t rate = config.sample_rate;
    return inner_->build_input_stream(
        config,
        [tally = tally_, channels, rate, on_data = std::move(on_data)](const audio::Block& block) {
          const std::uint64_t frames = block.samples / channels;
          tally->blocks += 1;
          tally->frames += frames;
          // Exact for rates that are a whole multiple of 16000, as 48000 is.
          tally->expected_samples += frames * 16000 / rate;
          on_data(block);
        },
        std::move(on_error));
  }

 private:
  std::unique_ptr<audio::Device> inner_;
  std::shared_ptr<BlockTally> tally_;
};

class TallyingHost final : public audio::Host {
 public:
  explicit TallyingHost(std::shared_ptr<BlockTally> tally) : tally_(std::move(tally)) {}
  std::unique_ptr<audio::Device> default_input_device() override {
    auto device = audio::default_host()->default_input_device();
    if (!device) return nullptr;
    return std::make_unique<TallyingDevice>(std::move(device), tally_);
  }

 private:
  std::shared_ptr<BlockTally> tally_;
};

long rss_kib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return -1;
}

std::size_t buffered(const SharedBuffer& b) {
  std::lock_guard<std::mutex> g(b->lock);
  return b->samples.size();
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 120.0;
  auto tally = std::make_shared<BlockTally>();
  Recorder recorder(std::make_shared<TallyingHost>(tally));

  const long rss_before = rss_kib();
  auto started = recorder.start();
  if (!started) {
    std::fprintf(stderr, "soak: start failed: %s\n", started.error().c_str());
    return 1;
  }
  std::printf("soak: recording %.0f s at %u Hz, %u channels\n", seconds, recorder.sample_rate,
              recorder.channels);
  if (recorder.sample_rate % 16000 != 0) {
    std::fprintf(stderr, "soak: the device runs at %u Hz, not a multiple of 16000\n", recorder.sample_rate);
    return 1;
  }

  const auto t0 = std::chrono::steady_clock::now();
  const auto end = t0 + std::chrono::duration<double>(seconds);
  // Opening the device loads the sound server's client library, its threads
  // and shared memory pool; growth is measured from the end of the first
  // second on.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const long rss_base = rss_kib();
  const long buffer_base_kib = static_cast<long>(2 * buffered(recorder.buffer) / 1024);
  long worst_excess_kib = 0;  // resident growth beyond the buffer's own growth
  while (std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const long buffer_kib = static_cast<long>(2 * buffered(recorder.buffer) / 1024);
    const long excess = (rss_kib() - rss_base) - (buffer_kib - buffer_base_kib);
    if (excess > worst_excess_kib) worst_excess_kib = excess;
  }
  std::size_t capacity;
  {
    std::lock_guard<std::mutex> g(recorder.buffer->lock);
    capacity = recorder.buffer->samples.capacity();
  }
  const long rss_at_end = rss_kib();
  auto samples = recorder.stop();
  const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();

  const double captured_seconds = double(tally->frames) / recorder.sample_rate;
  const std::uint64_t ideal = static_cast<std::uint64_t>(captured_seconds * 16000);
  std::printf("soak: %.2f s elapsed, %.2f s captured in %llu blocks (%.1f frames each)\n", elapsed,
              captured_seconds, static_cast<unsigned long long>(tally->blocks.load()),
              double(tally->frames) / double(tally->blocks ? tally->blocks.load() : 1));
  std::printf("soak: handed over %zu samples; blocks yield %llu; %.2f s x 16000 = %llu (remainders %lld)\n",
              samples ? samples->size() : 0, static_cast<unsigned long long>(tally->expected_samples.load()),
              captured_seconds, static_cast<unsigned long long>(ideal),
              static_cast<long long>(ideal) - static_cast<long long>(tally->expected_samples.load()));
  std::printf(
      "soak: resident memory %ld KiB before start, %ld KiB after 1 s, %ld KiB at the end; buffer %zu KiB "
      "(capacity %zu KiB); worst growth beyond the buffer's own %ld KiB\n",
      rss_before, rss_base, rss_at_end, samples ? samples->size() * 2 / 1024 : 0, capacity * 2 / 1024,
      worst_excess_kib);

  int failures = 0;
  auto check = [&](bool ok, const char* what) {
    if (!ok) {
      std::fprintf(stderr, "soak: FAILED: %s\n", what);
      ++failures;
    }
  };
  check(samples.has_value(), "stop handed over nothing");
  check(samples && samples->size() == tally->expected_samples,
        "hand-over differs from what the blocks yield");
  // Paced capture: the device delivered about as much audio as time passed.
  check(captured_seconds > elapsed - 0.5 && captured_seconds < elapsed + 0.5,
        "captured duration differs from the time recorded by more than 0.5 s");
  // Growing a vector may leave its previous generations with the allocator,
  // at most as much again as the buffer; anything beyond that and 2 MiB of
  // slack would be a leak.
  check(worst_excess_kib <= static_cast<long>(capacity * 2 / 1024) + 2048, "memory grows beyond the buffer");
  std::printf(failures ? "soak: FAILED\n" : "soak: OK\n");
  return failures ? 1 : 0;
}
