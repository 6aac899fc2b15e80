#pragma once
// The tray icon of the dictation cycle: three states, each with a tooltip and
// an image, and a three-item menu (open the window, sign out, quit).
#include <string>

#include "result.h"
#include "shell/app.h"
#include "shell/tray.h"

namespace kalvora::tray {

enum class State { Idle, Recording, Transcribing };

// "Kalvora — idle", "Kalvora — recording…", "Kalvora — transcribing…".
std::string tooltip(State state);
// 32 x 32 straight-alpha RGBA, the page's tray-*.png pixel for pixel.
const shell::Image& image(State state);

// Creates the tray in the idle state with its menu and click handling.
// Main thread (the setup step).
Result<shell::Tray> build(const shell::AppHandle& app);

// Tooltip first, then image, each applied on the main thread before the next;
// a failure of either is ignored. Any thread.
void switch_to(const shell::Tray& tray, State state);

// Keeps the tray on the real state of the dictations, whatever order their
// events come in: recording while a recording runs, transcribing while any
// released recording has no result yet, idle otherwise. Each of the three
// events switches the tray (both calls, even to the state it is in) before
// its emit returns. Main thread (the setup step), once.
void follow_dictation(const shell::AppHandle& app, const shell::Tray& tray);

// The handlers given to the tray. Main thread.
void on_menu(const shell::AppHandle& app, const std::string& item_id);
void on_click(const shell::AppHandle& app, const shell::TrayEvent& event);

}  // namespace kalvora::tray
