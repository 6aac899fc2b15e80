#pragma once
// Push-to-talk: the key signals, their channel and the worker that runs the
// press and release handlers.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "channel.h"
#include "dictate_command.h"
#include "result.h"
#include "shell/app.h"

namespace kalvora {

// Toggled comes from the desktop's key bindings (dictate): it stops a
// recording and otherwise starts one, decided by the worker when it takes it,
// after every signal sent before it.
enum class HotkeySignal { Pressed, Released, Toggled };

// Sends a signal through HOTKEY_SENDER to the worker; false when no worker
// was registered yet. Any thread; never blocks.
bool send_hotkey_signal(HotkeySignal signal);

// Creates the channel, fills HOTKEY_SENDER, starts the detached worker and
// then the key hook, which sends the dictation key (hotkey_vk, read at every
// key event) through HOTKEY_SENDER, and logs which key backend is in use.
// Returns "hotkey sender already initialized" on a second call (nothing is
// started then). Where no backend can see every application's keys it
// returns, after the worker has started, why each could not and how to bind
// the key to "kalvora --dictate" instead.
Result<void> register_hotkey(const shell::AppHandle& app);

// Tells the key hook that hotkey_vk has changed, so that what it holds for
// the old key (a grab) goes at once. Any thread.
void hotkey_changed();

// The dictation key as the desktop bound it, in the desktop's words, where
// the desktop rather than the choice decides (its global shortcuts portal);
// empty when it bound none, nullopt where the choice is the key. Any thread.
std::optional<std::string> hotkey_bound_trigger();

// Waits until the dictation key, if the hook saw it go down, has come up;
// at most `limit`. True when it is up or no hook runs. Any thread.
bool wait_for_hotkey_up(std::chrono::milliseconds limit);

// The key through the desktop's own key bindings (dictate_command.h): start
// and stop are the key's press and release, so "start" while recording
// and "stop" while idle change nothing (a bound key's command repeats while
// the key is held). Toggle stops a recording and otherwise starts one,
// except that a toggle within kToggleRepeatGap of the previous one is the
// same key's auto-repeat and changes nothing. Returns at once. Main thread.
//
// Each command is a process of its own, and a repeat's process started just
// before the key came up may reach the program after the release's. sway
// runs each bound command in a new session, whose id is the process id of
// the first process it forked for it, given out in the order of the key's
// events: so a command carries its session id (`session`), and one from an
// earlier session than the last command of the other kind is left out (see
// DictateOrder).
void dictate(DictateVerb verb, std::optional<std::uint64_t> session);

// Which commands, in the order they arrive, come in the order they were
// given: a start from an earlier session than the last stop, or a stop from
// an earlier session than the last start, belongs to a hold already over and
// is left out. Commands of one session (typed in one terminal, or from a
// desktop that starts no session per command) and commands without one are
// taken as they come. Process ids wrap around at pid_max, so "earlier" is
// within half of it, and only commands that arrive within kDictateOrderSpan
// of each other are compared (a session of long ago says nothing).
constexpr std::chrono::seconds kDictateOrderSpan{5};
class DictateOrder {
 public:
  explicit DictateOrder(std::uint64_t pid_max);
  bool accept(DictateVerb verb, std::optional<std::uint64_t> session,
              std::chrono::steady_clock::time_point now);

 private:
  bool earlier(std::uint64_t a, std::uint64_t b) const;
  std::uint64_t pid_max_;
  std::optional<std::chrono::steady_clock::time_point> last_arrival_;
  std::optional<std::uint64_t> last_start_;
  std::optional<std::uint64_t> last_stop_;
};

// Key auto-repeat begins 500-600 ms after the press on the common desktops
// and then comes every 25-40 ms; a toggle that follows the previous one more
// closely than this is taken for a repeat of the same press.
constexpr std::chrono::milliseconds kToggleRepeatGap{800};
// Whether a toggle at `now` is a repeat of the one before it; every toggle,
// repeat or not, moves the mark, so a key held long stays one press.
class ToggleRepeats {
 public:
  bool is_repeat(std::chrono::steady_clock::time_point now);

 private:
  std::optional<std::chrono::steady_clock::time_point> last_;
};

// The worker: handles the signals one at a time in arrival order until every
// sender is gone.
void run_hotkey_worker(Receiver<HotkeySignal> signals, shell::AppHandle app);

// Hotkey worker thread.
void on_pressed(const shell::AppHandle& app);
void on_released(const shell::AppHandle& app);
void on_toggled(const shell::AppHandle& app);

}  // namespace kalvora
