#pragma once
// Push-to-talk: the key signals, their channel and the worker that runs the
// press and release handlers.
#include "channel.h"
#include "result.h"
#include "shell/app.h"

namespace kalvora {

enum class HotkeySignal { Pressed, Released };

// Sends a signal through HOTKEY_SENDER to the worker; false when no worker
// was registered yet. Any thread; never blocks.
bool send_hotkey_signal(HotkeySignal signal);

// Creates the channel, fills HOTKEY_SENDER and starts the detached worker.
// Returns "hotkey sender already initialized" on a second call (nothing is
// started then), and otherwise always fails with the missing key hook, after
// the worker has started.
Result<void> register_hotkey(const shell::AppHandle& app);

// The worker: handles the signals one at a time in arrival order until every
// sender is gone.
void run_hotkey_worker(Receiver<HotkeySignal> signals, shell::AppHandle app);

// Hotkey worker thread.
void on_pressed(const shell::AppHandle& app);
void on_released(const shell::AppHandle& app);

}  // namespace kalvora
