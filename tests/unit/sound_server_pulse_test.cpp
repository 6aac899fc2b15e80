// The sound server for real: run under tests/unit/with_private_pulse, whose
// private PulseAudio server has the null source "mic" as its default. The
// tests add sine sources of known tones and a null sink as the speakers,
// then read what the program lists, records and plays.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "microphone.h"
#include "recorder.h"
#include "sound_server.h"
#include "sounds.h"

namespace kalvora {
namespace {

using namespace std::chrono_literals;

std::string run(const std::string& command) {
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return out;
  char buf[256];
  while (std::fgets(buf, sizeof buf, pipe)) out += buf;
  ::pclose(pipe);
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

// Loads a module; returns its index for unloading.
std::string load_module(const std::string& args) { return run("pactl load-module " + args); }
void unload_module(const std::string& index) { run("pactl unload-module " + index); }

// Described by the server as "Sine source at <hz> Hz".
std::string sine_source(const std::string& name, int hz) {
  return load_module("module-sine-source source_name=" + name + " frequency=" + std::to_string(hz));
}

// Collects the lists the server reports, so a test can wait for one.
class Lists {
 public:
  void take(const std::optional<std::vector<Microphone>>& list) {
    {
      std::lock_guard<std::mutex> guard(lock_);
      last_ = list;
      ++changes_;
    }
    changed_.notify_all();
  }
  template <class Pred>
  std::optional<std::vector<Microphone>> wait_for(Pred pred) {
    std::unique_lock<std::mutex> guard(lock_);
    changed_.wait_for(guard, 10s, [&] { return last_ && pred(*last_); });
    return last_;
  }

 private:
  std::mutex lock_;
  std::condition_variable changed_;
  std::optional<std::vector<Microphone>> last_;
  int changes_ = 0;
};

}  // namespace

void PrintTo(const Microphone& m, std::ostream* os) {
  *os << "{" << m.id << ", " << m.name << (m.is_default ? ", default}" : "}");
}

namespace {

bool has(const std::vector<Microphone>& list, const std::string& id) {
  for (const auto& m : list)
    if (m.id == id) return true;
  return false;
}

std::size_t size_of(const SharedBuffer& buffer) {
  std::lock_guard<std::mutex> g(buffer->lock);
  return buffer->samples.size();
}

bool wait_for_samples(const SharedBuffer& buffer, std::size_t n) {
  auto deadline = std::chrono::steady_clock::now() + 20s;
  while (std::chrono::steady_clock::now() < deadline) {
    if (size_of(buffer) >= n) return true;
    std::this_thread::sleep_for(5ms);
  }
  return false;
}

// The share of a stretch's energy at one frequency (Goertzel), 0 to 1.
double tone_share(const std::vector<std::int16_t>& s, std::size_t from, std::size_t n, double hz) {
  if (from + n > s.size()) return 0.0;
  const double w = 2.0 * M_PI * hz / 16000.0;
  const double coeff = 2.0 * std::cos(w);
  double q1 = 0, q2 = 0, energy = 0;
  for (std::size_t i = from; i < from + n; ++i) {
    const double x = s[i];
    const double q0 = coeff * q1 - q2 + x;
    q2 = q1;
    q1 = q0;
    energy += x * x;
  }
  const double power = q1 * q1 + q2 * q2 - coeff * q1 * q2;
  return energy > 0 ? 2.0 * power / (static_cast<double>(n) * energy) : 0.0;
}

// The strongest share of a tone in any 20 ms stretch from `from` on.
double strongest(const std::vector<std::int16_t>& s, std::size_t from, double hz) {
  double best = 0;
  for (std::size_t at = from; at + 320 <= s.size(); at += 160)
    best = std::max(best, tone_share(s, at, 320, hz));
  return best;
}

class SoundServerPulse : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(std::getenv("PULSE_SERVER"), nullptr) << "run under tests/unit/with_private_pulse";
    auto server =
        SoundServer::connect([this](const std::optional<std::vector<Microphone>>& l) { lists_.take(l); },
                             [](const std::string& problem) { ADD_FAILURE() << problem; });
    ASSERT_TRUE(server.has_value()) << server.error();
    server_ = std::move(*server);
  }
  void TearDown() override {
    for (auto it = modules_.rbegin(); it != modules_.rend(); ++it) unload_module(*it);
  }

  std::string keep(std::string index) {
    modules_.push_back(index);
    return index;
  }

  Lists lists_;
  std::unique_ptr<SoundServer> server_;
  std::vector<std::string> modules_;
};

TEST_F(SoundServerPulse, ListsTheSourcesByTheirNamesWithoutMonitorsAndFollowsThem) {
  auto first = lists_.wait_for([](const auto& l) { return has(l, "mic"); });
  ASSERT_TRUE(first.has_value());
  keep(load_module("module-null-sink sink_name=speakers"));
  const std::string tone = sine_source("tone_b", 1000);
  auto list = lists_.wait_for([](const auto& l) { return has(l, "tone_b"); });
  ASSERT_TRUE(list.has_value());
  EXPECT_EQ(*list, (std::vector<Microphone>{{"mic", "Null Input", true},
                                            {"tone_b", "Sine source at 1000 Hz", false}}))
      << "the sink's monitor is no microphone";
  EXPECT_EQ(server_->microphones(), list);

  run("pactl set-default-source tone_b");
  list = lists_.wait_for([](const auto& l) { return !l.empty() && l.back().is_default; });
  EXPECT_EQ(*list, (std::vector<Microphone>{{"mic", "Null Input", false},
                                            {"tone_b", "Sine source at 1000 Hz", true}}));

  unload_module(tone);
  list = lists_.wait_for([](const auto& l) { return !has(l, "tone_b"); });
  ASSERT_TRUE(list.has_value());
  EXPECT_FALSE(has(*list, "tone_b"));
  run("pactl set-default-source mic");
}

// The dominant tone of a recording, from its zero crossings.
double frequency_of(const std::vector<std::int16_t>& s) {
  std::size_t crossings = 0;
  for (std::size_t i = 1; i < s.size(); ++i) crossings += (s[i - 1] < 0) != (s[i] < 0);
  return static_cast<double>(crossings) / 2.0 / (static_cast<double>(s.size()) / 16000.0);
}

TEST_F(SoundServerPulse, RecordsTheChosenSourceAndTheDefaultWhereItIsMissing) {
  keep(sine_source("tone_a", 440));
  keep(sine_source("tone_b", 1000));
  run("pactl set-default-source tone_a");
  auto known = lists_.wait_for(
      [](const auto& l) { return has(l, "tone_a") && has(l, "tone_b") && l.size() == 3 && l[1].is_default; });
  ASSERT_TRUE(known.has_value());

  struct Case {
    std::string chosen;
    double hz;
    std::string name;
    bool missing;
  };
  for (const Case& c : std::vector<Case>{{"", 440, "Sine source at 440 Hz", false},
                                         {"tone_b", 1000, "Sine source at 1000 Hz", false},
                                         {"tone_a", 440, "Sine source at 440 Hz", false},
                                         {"unplugged", 440, "Sine source at 440 Hz", true}}) {
    SCOPED_TRACE(c.chosen);
    Recorder recorder;
    auto start = start_recording(recorder, c.chosen, known);
    ASSERT_TRUE(start.started.has_value()) << start.started.error();
    EXPECT_EQ(start.microphone, c.name);
    EXPECT_EQ(start.missing.has_value(), c.missing);
    ASSERT_TRUE(wait_for_samples(recorder.buffer, 8000));
    auto samples = recorder.stop();
    ASSERT_TRUE(samples.has_value());
    EXPECT_NEAR(frequency_of(*samples), c.hz, c.hz * 0.05);
  }

  // Listed but gone by the time the key goes down (the list lags behind an
  // unplug): the default is recorded all the same.
  auto stale = *known;
  stale.push_back({"gone_just_now", "Gone", false});
  Recorder recorder;
  auto start = start_recording(recorder, "gone_just_now", stale);
  ASSERT_TRUE(start.started.has_value()) << start.started.error();
  EXPECT_EQ(start.missing, "gone_just_now");
  ASSERT_TRUE(wait_for_samples(recorder.buffer, 8000));
  EXPECT_NEAR(frequency_of(*recorder.stop()), 440, 22);
  run("pactl set-default-source mic");
}

// The three sounds reach the default output, each with its own notes: the
// speakers' monitor is recorded while they play.
TEST_F(SoundServerPulse, TheSoundsArePlayedOnTheDefaultOutput) {
  keep(load_module("module-null-sink sink_name=speakers"));
  run("pactl set-default-sink speakers");
  lists_.wait_for([](const auto& l) { return has(l, "mic"); });
  // The upload to the server's sample cache follows the connection; a sound
  // played before it is done is not heard, so each is played until it is.
  Recorder monitor;
  ASSERT_TRUE(monitor.start("speakers.monitor").has_value());
  ASSERT_TRUE(wait_for_samples(monitor.buffer, 1600)) << "the monitor delivers";

  struct Case {
    Sound sound;
    double hz;     // a note the sound has
    double other;  // a note it has not
  };
  for (const Case& c : std::vector<Case>{
           {Sound::Start, 1318.5, 311.1}, {Sound::Stop, 880.0, 233.1}, {Sound::Fail, 311.1, 880.0}}) {
    SCOPED_TRACE(static_cast<int>(c.sound));
    const std::size_t from = size_of(monitor.buffer);
    bool heard = false;
    for (int attempt = 0; attempt < 20 && !heard; ++attempt) {
      server_->play(c.sound);
      const std::size_t until = size_of(monitor.buffer) + 16000;
      ASSERT_TRUE(wait_for_samples(monitor.buffer, until));
      std::lock_guard<std::mutex> g(monitor.buffer->lock);
      heard = strongest(monitor.buffer->samples, from, c.hz) > 0.5;
    }
    ASSERT_TRUE(heard) << "the sound reached the speakers";
    std::lock_guard<std::mutex> g(monitor.buffer->lock);
    EXPECT_LT(strongest(monitor.buffer->samples, from, c.other), 0.2) << "and it is not another sound";
  }
  monitor.stop();
  EXPECT_GT(server_->heard_within(Sound::Start), std::chrono::microseconds(100000))
      << "at least the sound's own length";
}

TEST(SoundServerAbsent, AMissingServerIsReportedOnceAndPlayingDoesNothing) {
  const std::string real = std::getenv("PULSE_SERVER") ? std::getenv("PULSE_SERVER") : "";
  ::setenv("PULSE_SERVER", "unix:/nonexistent/kalvora-no-server", 1);
  struct Restore {
    std::string value;
    ~Restore() { ::setenv("PULSE_SERVER", value.c_str(), 1); }
  } restore{real};
  std::mutex lock;
  std::condition_variable told;
  std::vector<std::string> problems;
  auto server = SoundServer::connect({}, [&](const std::string& p) {
    std::lock_guard<std::mutex> g(lock);
    problems.push_back(p);
    told.notify_all();
  });
  ASSERT_TRUE(server.has_value());
  {
    std::unique_lock<std::mutex> g(lock);
    told.wait_for(g, 10s, [&] { return !problems.empty(); });
  }
  (*server)->play(Sound::Start);
  EXPECT_EQ((*server)->microphones(), std::nullopt);
  std::lock_guard<std::mutex> g(lock);
  ASSERT_EQ(problems.size(), 1u);
  EXPECT_EQ(problems[0].rfind("cannot reach the sound server (", 0), 0u) << problems[0];
}

}  // namespace
}  // namespace kalvora
