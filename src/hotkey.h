#pragma once
// Push-to-talk: the key signals, their channel and the worker that runs the
// press and release handlers.
#include <chrono>

#include "channel.h"
#include "result.h"
#include "shell/app.h"

namespace kalvora {

enum class HotkeySignal { Pressed, Released };

// Sends a signal through HOTKEY_SENDER to the worker; false when no worker
// was registered yet. Any thread; never blocks.
bool send_hotkey_signal(HotkeySignal signal);

// Creates the channel, fills HOTKEY_SENDER, starts the detached worker and
// then the key hook, which sends the dictation key (hotkey_vk, read at every
// key event) through HOTKEY_SENDER. Returns "hotkey sender already
// initialized" on a second call (nothing is started then), and "right-alt
// hotkey hook is only implemented on Windows" where the hook cannot see every
// application's keys (no X11 session, no XInput 2), after the worker has
// started.
Result<void> register_hotkey(const shell::AppHandle& app);

// Tells the key hook that hotkey_vk has changed, so that what it holds for
// the old key (a grab) goes at once. Any thread.
void hotkey_changed();

// Waits until the dictation key, if the hook saw it go down, has come up;
// at most `limit`. True when it is up or no hook runs. Any thread.
bool wait_for_hotkey_up(std::chrono::milliseconds limit);

// The worker: handles the signals one at a time in arrival order until every
// sender is gone.
void run_hotkey_worker(Receiver<HotkeySignal> signals, shell::AppHandle app);

// Hotkey worker thread.
void on_pressed(const shell::AppHandle& app);
void on_released(const shell::AppHandle& app);

}  // namespace kalvora
