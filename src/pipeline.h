#pragma once
// The dictation pipeline: samples of one recording in, one
// "transcription-result" event out.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "api.h"
#include "result.h"
#include "shell/app.h"

namespace kalvora {

struct TranscriptionResult {
  bool success = false;
  std::string text;
  std::optional<std::string> error;
};
// Keys in the order "success", "text", "error"; an absent error is null.
shell::Json to_json(const TranscriptionResult& result);

// Blocking: encodes, reads the token, uploads. Any thread.
Result<std::string> pipeline(const Service& service, const std::vector<std::int16_t>& samples,
                             std::uint32_t sample_rate, const std::string& locale);
// Waits until the dictation key, if it is down, has come up, at most the
// limit; true when it is up. Typing waits on it, since a held key would
// modify what is typed.
using KeyUpWait = std::function<bool(std::chrono::milliseconds limit)>;

// How the application's dictations wait for the key: set by whoever runs the
// key hook, before the first dictation. Without it the key counts as up.
// Any thread.
void set_key_up_wait(const shell::AppHandle& app, KeyUpWait wait);

// Types the text into the focused window once `key_up` says the key is up
// (null: at once). Fails with the typer's reason where typing cannot reach
// every application (no X11 session, an X server without XTEST).
Result<void> inject_text(const std::string& text, const KeyUpWait& key_up);

// Starts one pipeline task on the application's runtime against the
// application's service (service_of); neither awaited nor tracked. The task
// emits exactly one "transcription-result". Tasks run side by side, but
// their results are typed and announced one at a time, in the order the
// tasks were started: a later result waits for the earlier ones, and an
// earlier one that failed lets the later go as soon as it has failed. This
// is where a released recording goes; call it in the order the recordings
// ended. Any thread.
// `prepared`, when given, is what the dictation made ready while its key was
// held (PreparedDictation::start at key down); without it everything is done
// now.
// A successful dictation leaves the account read it made ready for the
// page's refresh after its result: the latest one, taken once; null when
// there is none. Any thread.
class PreparedDictation;
std::shared_ptr<AccountRead> take_prepared_account(const shell::AppHandle& app);
void spawn_dictation(const shell::AppHandle& app, std::vector<std::int16_t> samples,
                     std::uint32_t sample_rate, std::string locale,
                     std::shared_ptr<PreparedDictation> prepared = nullptr);

// What a dictation does before it needs its recording, done while the key is
// held: the token read and the upload's client built and connected, and the
// account read that follows a result connected too. At key up only the
// encoding and the sending are left. One per dictation, dropped with it; the
// token lives no longer than the dictation, except in the account read a
// successful dictation leaves for the page's refresh, until that takes it or
// its connection's idle limit passes.
class PreparedDictation {
 public:
  // Starts on the application's runtime, against service_of(app). Any thread.
  static std::shared_ptr<PreparedDictation> start(const shell::AppHandle& app);
  // No recording comes; nothing is sent. Any thread.
  void cancel();
  // What pipeline() gives for the recording, with what was prepared; waits
  // for a preparation not yet done (a key let go before the connection was
  // up). Blocking; once.
  Result<std::string> finish(const std::vector<std::int16_t>& samples, std::uint32_t sample_rate,
                             const std::string& locale);
  // The account read made ready with the upload (same token, its own
  // client), for the page's refresh after the result; null without a token
  // or once taken. Any thread.
  std::shared_ptr<AccountRead> take_account();

  struct Parts;
  explicit PreparedDictation(std::shared_ptr<Parts> parts) : parts_(std::move(parts)) {}
  // What was not used is closed unsent.
  ~PreparedDictation();
  PreparedDictation(const PreparedDictation&) = delete;
  PreparedDictation& operator=(const PreparedDictation&) = delete;

 private:
  std::shared_ptr<Parts> parts_;
};

}  // namespace kalvora
