#include "audio_alsa.h"

#include <alsa/asoundlib.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace kalvora::audio {

const char* sample_format_name(SampleFormat format) {
  switch (format) {
    case SampleFormat::I8:
      return "I8";
    case SampleFormat::I16:
      return "I16";
    case SampleFormat::I32:
      return "I32";
    case SampleFormat::I64:
      return "I64";
    case SampleFormat::U8:
      return "U8";
    case SampleFormat::U16:
      return "U16";
    case SampleFormat::U32:
      return "U32";
    case SampleFormat::U64:
      return "U64";
    case SampleFormat::F32:
      return "F32";
    case SampleFormat::F64:
      return "F64";
  }
  // There is no default case, so a compiler that checks enum switches can flag a format added
  // later; only a value outside the enumeration gets here.
  return "unknown";
}

// Bytes of one sample of one channel. The capture loop multiplies it by the channel count to get a
// frame: I16 stereo is 2 * 2 = 4 bytes.
std::size_t sample_format_size(SampleFormat format) {
  switch (format) {
    case SampleFormat::I8:
    case SampleFormat::U8:
      return 1;
    case SampleFormat::I16:
    case SampleFormat::U16:
      return 2;
    case SampleFormat::I32:
    case SampleFormat::U32:
    case SampleFormat::F32:
      return 4;
    case SampleFormat::I64:
    case SampleFormat::U64:
    case SampleFormat::F64:
      return 8;
  }
  return 0;
}

namespace {

// The preference order of the default configuration (see the header). ALSA
// has no 64-bit integer formats, so I64 and U64 never come from a PCM.
struct FormatChoice {
  SampleFormat format;
  snd_pcm_format_t alsa;
};
// Used in two ways: choose_default_config walks it in order, and to_alsa searches it by format.
// Reordering it changes the defaults, and a format without an entry is refused by
// build_input_stream.
constexpr std::array<FormatChoice, 8> format_preference{{
    {SampleFormat::I16, SND_PCM_FORMAT_S16},
    {SampleFormat::F32, SND_PCM_FORMAT_FLOAT},
    {SampleFormat::U16, SND_PCM_FORMAT_U16},
    {SampleFormat::I32, SND_PCM_FORMAT_S32},
    {SampleFormat::U32, SND_PCM_FORMAT_U32},
    {SampleFormat::I8, SND_PCM_FORMAT_S8},
    {SampleFormat::U8, SND_PCM_FORMAT_U8},
    {SampleFormat::F64, SND_PCM_FORMAT_FLOAT64},
}};

constexpr unsigned preferred_channels = 2;
constexpr unsigned preferred_rate = 48000;

// Leaves out untouched when it returns false, as it does for I64 and U64, so callers must check
// the result before reading out.
bool to_alsa(SampleFormat format, snd_pcm_format_t& out) {
  for (const auto& choice : format_preference) {
    if (choice.format == format) {
      out = choice.alsa;
      return true;
    }
  }
  return false;
}

// Takes the negative code just as alsa-lib returned it, unlike strerror, which wants a positive
// errno.
std::string alsa_text(int code) { return snd_strerror(code); }

// alsa-lib prints its own diagnostics to stderr; ours are the only lines the
// program writes, so its messages are dropped and its codes reported instead.
void quiet_alsa_errors(const char*, int, const char*, int, const char*, ...) {}

// The handler is global to alsa-lib, so one installation serves every host, and call_once covers
// hosts created on several threads at once.
void silence_alsa_once() {
  static std::once_flag once;
  std::call_once(once, [] { snd_lib_error_set_handler(quiet_alsa_errors); });
}

// Closes at once on the calling thread. That is the path for error returns and unused probes; only
// a stream's destructor releases its handle to close_later instead.
struct PcmCloser {
  void operator()(snd_pcm_t* pcm) const { snd_pcm_close(pcm); }
};
using PcmPtr = std::unique_ptr<snd_pcm_t, PcmCloser>;

struct HwParamsFree {
  void operator()(snd_pcm_hw_params_t* p) const { snd_pcm_hw_params_free(p); }
};
using HwParamsPtr = std::unique_ptr<snd_pcm_hw_params_t, HwParamsFree>;

struct SwParamsFree {
  void operator()(snd_pcm_sw_params_t* p) const { snd_pcm_sw_params_free(p); }
};
using SwParamsPtr = std::unique_ptr<snd_pcm_sw_params_t, SwParamsFree>;

// Streams whose device is still being closed, off the thread that ended the
// capture (closing takes milliseconds through PulseAudio's plugin, and a
// dictation waits for its recording meanwhile). An open waits for them, so
// that a device that allows one user at a time is free again by then.
struct PendingCloses {
  std::mutex lock;
  std::condition_variable done;
  int count = 0;
};

PendingCloses& pending_closes() {
  static auto* p = new PendingCloses();  // closing threads may outlive exit
  return *p;
}

// Takes over ownership of pcm; the caller must not touch it afterwards.
void close_later(snd_pcm_t* pcm) {
  auto& p = pending_closes();
  {
    std::lock_guard<std::mutex> guard(p.lock);
    // Counted before the thread exists, so an open that follows immediately cannot see 0 while the
    // device is still held.
    ++p.count;
  }
  auto close_now = [pcm, &p] {
    snd_pcm_drop(pcm);
    snd_pcm_close(pcm);
    {
      // Lowered only after the close has returned, and under the lock, so a waiter can neither
      // proceed too early nor miss the notification.
      std::lock_guard<std::mutex> guard(p.lock);
      --p.count;
    }
    p.done.notify_all();
  };
  try {
    std::thread(close_now).detach();
  } catch (const std::system_error&) {
    // Without a thread the close runs here and delays the caller, but the count still comes down;
    // otherwise every later open would wait forever.
    close_now();
  }
}

void wait_for_pending_closes() {
  auto& p = pending_closes();
  std::unique_lock<std::mutex> guard(p.lock);
  p.done.wait(guard, [&p] { return p.count == 0; });
}

// Non-blocking so that a busy hardware device fails at once instead of
// holding the hotkey worker, and so the capture thread can wait in poll()
// together with its wake-up descriptor.
Result<PcmPtr> open_capture(const std::string& name) {
  wait_for_pending_closes();
  snd_pcm_t* raw = nullptr;
  int rc = snd_pcm_open(&raw, name.c_str(), SND_PCM_STREAM_CAPTURE, SND_PCM_NONBLOCK);
  if (rc < 0) return err("cannot open \"" + name + "\" for capture: " + alsa_text(rc));
  return PcmPtr(raw);
}

struct ConfigFree {
  void operator()(snd_config_t* c) const { snd_config_delete(c); }
};
using ConfigPtr = std::unique_ptr<snd_config_t, ConfigFree>;

// ALSA's configuration string syntax: a double-quoted string with the
// quotation mark and the backslash escaped.
std::string alsa_quoted(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

// A sound server's source by its name: a pulse PCM of our own defined on top
// of the system's configuration, so that it needs neither the "pulse" PCM
// that libasound2-plugins' configuration adds nor its argument quoting.
Result<PcmPtr> open_pulse_source(const std::string& source) {
  wait_for_pending_closes();
  int rc = snd_config_update();
  if (rc < 0) return err("cannot read the ALSA configuration: " + alsa_text(rc));
  snd_config_t* raw_conf = nullptr;
  rc = snd_config_copy(&raw_conf, snd_config);
  if (rc < 0) return err("cannot read the ALSA configuration: " + alsa_text(rc));
  ConfigPtr conf(raw_conf);
  const std::string text = "pcm.kalvora_source { type pulse device " + alsa_quoted(source) + " }\n";
  snd_input_t* in = nullptr;
  rc = snd_input_buffer_open(&in, text.data(), static_cast<ssize_t>(text.size()));
  if (rc < 0) return err("cannot define the source's PCM: " + alsa_text(rc));
  rc = snd_config_load(conf.get(), in);
  snd_input_close(in);
  if (rc < 0) return err("cannot define the source's PCM: " + alsa_text(rc));
  snd_pcm_t* pcm = nullptr;
  rc = snd_pcm_open_lconf(&pcm, "kalvora_source", SND_PCM_STREAM_CAPTURE, SND_PCM_NONBLOCK, conf.get());
  if (rc < 0) return err("cannot open the source \"" + source + "\" for capture: " + alsa_text(rc));
  return PcmPtr(pcm);
}

// Gives the set of configurations the PCM supports, limited to interleaved access without
// resampling. Both the default choice and the stream setup start from it, so they work under the
// same limits. Nothing is applied to the device yet; callers narrow the set further.
Result<HwParamsPtr> all_hw_params(snd_pcm_t* pcm) {
  snd_pcm_hw_params_t* raw = nullptr;
  if (snd_pcm_hw_params_malloc(&raw) < 0) return err("out of memory for hardware parameters");
  HwParamsPtr hw(raw);
  int rc = snd_pcm_hw_params_any(pcm, hw.get());
  if (rc < 0) return err("cannot read the device's capabilities: " + alsa_text(rc));
  // Resampled rates are alsa-lib's, not the device's; failing to turn the
  // resampler off only means the device has none.
  snd_pcm_hw_params_set_rate_resample(pcm, hw.get(), 0);
  rc = snd_pcm_hw_params_set_access(pcm, hw.get(), SND_PCM_ACCESS_RW_INTERLEAVED);
  if (rc < 0) return err("the device offers no interleaved read access: " + alsa_text(rc));
  return hw;
}

// Only narrows a parameter set and never installs it, so the same handle can still be configured
// by build_input_stream afterwards.
Result<StreamConfig> choose_default_config(snd_pcm_t* pcm) {
  auto hw = all_hw_params(pcm);
  if (!hw) return err(hw.error());
  snd_pcm_hw_params_t* p = hw->get();

  StreamConfig config;
  bool found = false;
  for (const auto& choice : format_preference) {
    // Setting the format narrows the set, so the channel and rate questions below are answered for
    // this format only.
    if (snd_pcm_hw_params_test_format(pcm, p, choice.alsa) == 0 &&
        snd_pcm_hw_params_set_format(pcm, p, choice.alsa) == 0) {
      config.sample_format = choice.format;
      found = true;
      break;
    }
  }
  if (!found) return err("the device offers none of the sample formats I16, F32, U16, I32, U32, I8, U8, F64");

  unsigned channels = preferred_channels;
  if (snd_pcm_hw_params_test_channels(pcm, p, channels) == 0) {
    snd_pcm_hw_params_set_channels(pcm, p, channels);
  } else {
    // Writes the count it settled on back into channels, which is why the range is checked
    // afterwards.
    int rc = snd_pcm_hw_params_set_channels_near(pcm, p, &channels);
    if (rc < 0) return err("the device offers no channel count: " + alsa_text(rc));
  }
  // The configuration stores 16 bits: without the upper limit a count of 65536 would be cut to 0.
  if (channels == 0 || channels > UINT16_MAX) return err("the device offers no usable channel count");
  config.channels = static_cast<std::uint16_t>(channels);

  unsigned rate = preferred_rate;
  // An exact match is only tested, not set, because nothing is chosen after the rate. Otherwise
  // rate is overwritten with the nearest one: a device that offers only 44100 turns 48000 into
  // 44100.
  if (snd_pcm_hw_params_test_rate(pcm, p, rate, 0) != 0) {
    int dir = 0;
    int rc = snd_pcm_hw_params_set_rate_near(pcm, p, &rate, &dir);
    if (rc < 0) return err("the device offers no sample rate: " + alsa_text(rc));
  }
  if (rate == 0) return err("the device offers no usable sample rate");
  config.sample_rate = rate;
  return config;
}

// Owns the configured PCM and the eventfd. Once play() has succeeded, the capture thread alone
// uses the PCM until it is joined; other threads reach it only through stopping_ and the eventfd.
class AlsaStream final : public Stream {
 public:
  AlsaStream(PcmPtr pcm, StreamConfig config, std::size_t period_frames, int wake_fd, DataCallback on_data,
             ErrorCallback on_error)
      : pcm_(std::move(pcm)),
        config_(config),
        period_frames_(period_frames),
        wake_fd_(wake_fd),
        on_data_(std::move(on_data)),
        on_error_(std::move(on_error)) {}

  ~AlsaStream() override {
    // Set before the eventfd is written, so a thread woken from poll() finds it true, and one that
    // is busy in a callback sees it at its next check.
    stopping_.store(true);
    if (thread_.joinable()) {
      std::uint64_t one = 1;
      // The descriptor is an eventfd, so this write cannot block or be short.
      [[maybe_unused]] auto n = ::write(wake_fd_, &one, sizeof one);
      // Must come before the descriptor and the PCM are given up, since the thread uses both. It
      // also waits for a running callback to return, so a callback must not destroy its own
      // stream: a thread cannot join itself.
      thread_.join();
    }
    ::close(wake_fd_);
    // Capture has ended with the thread; the device is closed off this path.
    close_later(pcm_.release());
  }

  Result<void> play() override {
    // A second call succeeds without doing anything. The thread stays joinable after its loop has
    // ended on an error, so this does not restart a failed stream; build a new one for that.
    if (thread_.joinable()) return ok();
    // Started here rather than on the thread, so that a failure is returned to the caller instead
    // of going to the error callback.
    int rc = snd_pcm_start(pcm_.get());
    if (rc < 0) return err("cannot start capture: " + alsa_text(rc));
    try {
      thread_ = std::thread([this] { capture_thread(); });
    } catch (const std::system_error& e) {
      // Undoes the start, so the device does not go on recording with nobody reading.
      snd_pcm_drop(pcm_.get());
      return err(std::string("cannot start the capture thread: ") + e.what());
    }
    return ok();
  }

 private:
  // The error callback may be empty, unlike the data callback, which build_input_stream insists
  // on.
  void report(const std::string& text) {
    try {
      if (on_error_) on_error_(text);
    } catch (...) {
      // An error callback that fails has nowhere left to report to.
    }
  }

  // Turns frames into samples over all channels: 1024 stereo frames become 2048 samples. A
  // callback that throws loses only its own block; the error is reported and capture goes on.
  void deliver(const void* data, std::size_t frames) {
    try {
      on_data_(Block{config_.sample_format, data, frames * config_.channels});
    } catch (const std::exception& e) {
      report(std::string("data callback failed: ") + e.what());
    } catch (...) {
      report("data callback failed");
    }
  }

  // Brings the PCM back after an overrun or a suspend; false when it stays
  // broken, which ends capture.
  bool recover(int code) {
    snd_pcm_t* pcm = pcm_.get();
    if (code == -ESTRPIPE) {
      int rc;
      // -EAGAIN means the device is still waking up, so it is asked again every 10 ms until it
      // answers or the stream is released. Any result but 0, such as from a driver that cannot
      // resume, falls through to the full restart.
      while ((rc = snd_pcm_resume(pcm)) == -EAGAIN && !stopping_.load()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      if (rc == 0) return true;
    }
    // Preparing clears the error state but leaves the PCM stopped, so it has to be started again
    // as in play().
    int rc = snd_pcm_prepare(pcm);
    if (rc == 0) rc = snd_pcm_start(pcm);
    if (rc < 0) {
      report("capture cannot be restarted: " + alsa_text(rc));
      return false;
    }
    return true;
  }

  // Returns false when the stream is being released.
  bool wait_for_data(std::vector<pollfd>& fds) {
    snd_pcm_t* pcm = pcm_.get();
    // The last slot is reserved for the eventfd. With one PCM descriptor, fds has 2 entries, count
    // is 1 and fds.back() is index 1.
    const int count = static_cast<int>(fds.size()) - 1;
    int rc = snd_pcm_poll_descriptors(pcm, fds.data(), static_cast<unsigned>(count));
    if (rc < 0) {
      report("cannot wait for capture data: " + alsa_text(rc));
      return false;
    }
    fds.back() = pollfd{wake_fd_, POLLIN, 0};
    for (;;) {
      // No time limit: only the PCM, the eventfd or a signal ends the wait, so releasing the
      // stream depends on the eventfd write.
      int n = ::poll(fds.data(), fds.size(), -1);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        report(std::string("cannot wait for capture data: ") + std::strerror(errno));
        return false;
      }
      break;
    }
    // The eventfd is never read, so it stays readable once written, and a wake-up sent before
    // poll() was entered is not lost.
    if (fds.back().revents != 0 || stopping_.load()) return false;
    // Plugins such as pulse translate their descriptors' events here; without
    // this call their descriptor stays readable and poll() would spin.
    unsigned short revents = 0;
    rc = snd_pcm_poll_descriptors_revents(pcm, fds.data(), static_cast<unsigned>(count), &revents);
    if (rc < 0) {
      report("cannot wait for capture data: " + alsa_text(rc));
      return false;
    }
    // True only means that reading is worth another try. The events are not examined, because the
    // next snd_pcm_readi reports data, -EAGAIN or the error itself.
    return true;
  }

  // An exception that left the thread's function would end the whole program. Callback exceptions
  // are caught closer in; this covers the rest, such as a failed buffer allocation.
  void capture_thread() {
    try {
      capture_loop();
    } catch (const std::exception& e) {
      report(std::string("capture thread failed: ") + e.what());
    } catch (...) {
      report("capture thread failed");
    }
  }

  void capture_loop() {
    snd_pcm_t* pcm = pcm_.get();
    const std::size_t frame_bytes = sample_format_size(config_.sample_format) * config_.channels;
    // Holds one period and is reused for every read: 1024 frames of I16 stereo at 4 bytes each
    // take 4096 bytes.
    std::vector<unsigned char> block(period_frames_ * frame_bytes);
    int count = snd_pcm_poll_descriptors_count(pcm);
    if (count < 0) {
      report("cannot wait for capture data: " + alsa_text(count));
      return;
    }
    std::vector<pollfd> fds(static_cast<std::size_t>(count) + 1);

    while (!stopping_.load()) {
      // Reads first and waits only when nothing is there, so a backlog is drained without polling.
      // It may return fewer frames than asked for, so a block can be shorter than a period.
      snd_pcm_sframes_t n = snd_pcm_readi(pcm, block.data(), period_frames_);
      if (n > 0) {
        deliver(block.data(), static_cast<std::size_t>(n));
      } else if (n == 0 || n == -EAGAIN) {
        if (!wait_for_data(fds)) return;
      } else if (n == -EPIPE) {
        // The gap is not filled with silence: the next block simply follows the last one
        // delivered.
        report("capture overrun: samples were lost");
        if (!recover(static_cast<int>(n))) return;
      } else if (n == -ESTRPIPE) {
        report("capture was suspended");
        if (!recover(static_cast<int>(n))) return;
      } else {
        // Anything else (device gone, server gone) does not come back; the
        // stream stays silent until it is released.
        report("capture failed: " + alsa_text(static_cast<int>(n)));
        return;
      }
    }
  }

  PcmPtr pcm_;
  StreamConfig config_;
  // The period the device settled on, which may differ from default_block_frames.
  std::size_t period_frames_;
  int wake_fd_;
  DataCallback on_data_;
  ErrorCallback on_error_;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

class AlsaDevice final : public Device {
 public:
  // `source`: the sound server's source this PCM reads, empty for a PCM by
  // its ALSA name.
  AlsaDevice(std::string pcm_name, PcmPtr probe, std::string source = "")
      : pcm_name_(std::move(pcm_name)), source_(std::move(source)), probe_(std::move(probe)) {}

  std::string name() const override { return pcm_name_; }

  Result<StreamConfig> default_input_config() override {
    auto pcm = take_or_open();
    if (!pcm) return err(pcm.error());
    auto config = choose_default_config(pcm->get());
    // Put back before the result is looked at, so the handle is kept even when no configuration
    // was found.
    probe_ = std::move(*pcm);
    return config;
  }

  // Takes the format, channel count and rate exactly as given and fails when one is not available;
  // only the block and buffer sizes may be adjusted. A failure after the PCM was taken closes it,
  // and the next attempt opens it anew.
  Result<std::unique_ptr<Stream>> build_input_stream(const StreamConfig& config, DataCallback on_data,
                                                     ErrorCallback on_error) override {
    if (!on_data) return err("no data callback");
    snd_pcm_format_t format;
    if (!to_alsa(config.sample_format, format)) {
      return err(std::string("sample format ") + sample_format_name(config.sample_format) +
                 " cannot be read from ALSA");
    }
    if (config.channels == 0 || config.sample_rate == 0)
      return err("channel count and sample rate must not be 0");

    auto pcm = take_or_open();
    if (!pcm) return err(pcm.error());
    snd_pcm_t* p = pcm->get();
    auto hw = all_hw_params(p);
    if (!hw) return err(hw.error());
    snd_pcm_hw_params_t* h = hw->get();

    int rc = snd_pcm_hw_params_set_format(p, h, format);
    if (rc < 0)
      return err(std::string("sample format ") + sample_format_name(config.sample_format) +
                 " not available: " + alsa_text(rc));
    rc = snd_pcm_hw_params_set_channels(p, h, config.channels);
    if (rc < 0) return err(std::to_string(config.channels) + " channels not available: " + alsa_text(rc));
    rc = snd_pcm_hw_params_set_rate(p, h, config.sample_rate, 0);
    if (rc < 0) return err(std::to_string(config.sample_rate) + " Hz not available: " + alsa_text(rc));

    // An explicit buffer: some plugins (null behind file) otherwise pick one
    // of gigabytes.
    snd_pcm_uframes_t period = default_block_frames;
    int dir = 0;
    rc = snd_pcm_hw_params_set_period_size_near(p, h, &period, &dir);
    if (rc < 0) return err("cannot set the block size: " + alsa_text(rc));
    // Computed from the adjusted period. With 1024 frames it asks for 4096, about 85 ms at 48000
    // Hz, which is roughly how long a data callback may hold up reading before samples are lost.
    snd_pcm_uframes_t buffer = period * default_buffer_periods;
    rc = snd_pcm_hw_params_set_buffer_size_near(p, h, &buffer);
    if (rc < 0) return err("cannot set the buffer size: " + alsa_text(rc));
    // Installing the parameters also prepares the PCM, which is why play() can start it directly.
    rc = snd_pcm_hw_params(p, h);
    if (rc < 0) return err("cannot apply the stream parameters: " + alsa_text(rc));
    // Read back because the installed period is what sizes the read buffer and the wake-up
    // threshold; 0 would leave nothing to read into.
    snd_pcm_hw_params_get_period_size(h, &period, &dir);
    if (period == 0) return err("the device chose an empty block size");

    snd_pcm_sw_params_t* raw_sw = nullptr;
    if (snd_pcm_sw_params_malloc(&raw_sw) < 0) return err("out of memory for software parameters");
    SwParamsPtr sw(raw_sw);
    rc = snd_pcm_sw_params_current(p, sw.get());
    // Lets poll() wake the thread only once a whole period is ready, about every 21 ms for 1024
    // frames at 48000 Hz, instead of for a few frames at a time.
    if (rc == 0) rc = snd_pcm_sw_params_set_avail_min(p, sw.get(), period);
    if (rc == 0) rc = snd_pcm_sw_params(p, sw.get());
    if (rc < 0) return err("cannot apply the wake-up threshold: " + alsa_text(rc));

    // Created after the last step that can return an error, so no error return has to close it;
    // the stream's destructor does.
    int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake < 0) return err(std::string("cannot create the wake-up descriptor: ") + std::strerror(errno));

    return std::unique_ptr<Stream>(std::make_unique<AlsaStream>(std::move(*pcm), config, period, wake,
                                                                std::move(on_data), std::move(on_error)));
  }

 private:
  // The PCM opened to find the device is kept for the stream, so a start
  // opens the device once.
  Result<PcmPtr> take_or_open() {
    if (probe_) return std::move(probe_);
    return source_.empty() ? open_capture(pcm_name_) : open_pulse_source(source_);
  }

  std::string pcm_name_;
  std::string source_;
  PcmPtr probe_;
};

class AlsaHost final : public Host {
 public:
  explicit AlsaHost(std::string pcm_name) : pcm_name_(std::move(pcm_name)) {}

  // The reason for a failed open is dropped; the caller learns only that there is no device.
  std::unique_ptr<Device> default_input_device() override {
    auto pcm = open_capture(pcm_name_);
    if (!pcm) return nullptr;
    return std::make_unique<AlsaDevice>(pcm_name_, std::move(*pcm));
  }

  std::unique_ptr<Device> input_device(const std::string& source) override {
    if (source.empty()) return default_input_device();
    auto pcm = open_pulse_source(source);
    if (!pcm) return nullptr;
    return std::make_unique<AlsaDevice>("pulse source " + source, std::move(*pcm), source);
  }

 private:
  std::string pcm_name_;
};

}  // namespace

std::shared_ptr<Host> alsa_host(std::string pcm_name) {
  // Done before any PCM is opened, so the first open is already quiet.
  silence_alsa_once();
  return std::make_shared<AlsaHost>(std::move(pcm_name));
}

std::shared_ptr<Host> default_host() {
  // Created on first use, once even when several threads ask together, and then shared by all
  // callers.
  static const std::shared_ptr<Host> host = alsa_host("default");
  return host;
}

}  // namespace kalvora::audio
