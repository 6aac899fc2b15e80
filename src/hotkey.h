#pragma once
// Push-to-talk: the key signals, their channel and the worker that runs the
// press and release handlers.
#include "result.h"
#include "shell/app.h"

namespace kalvora {

enum class HotkeySignal { Pressed, Released };

// Sends a signal to the worker; false when no worker was registered yet.
// Any thread; never blocks.
bool send_hotkey_signal(HotkeySignal signal);

Result<void> register_hotkey(const shell::AppHandle& app);

void on_pressed(const shell::AppHandle& app);
void on_released(const shell::AppHandle& app);

}  // namespace kalvora
