#pragma once
// Every way a key comes in and text goes out, one folder per transport beside
// this file, and the order in which the session's choice (choice.cpp) tries
// them. A new backend is a function of the shape below in its transport's
// folder and one line in a table of choice.cpp.
#include <memory>
#include <string>

#include "shell/keyhook.h"
#include "shell/result.h"
#include "shell/typing.h"

namespace shell::detail {

// Starts the backend, or fails with why this session cannot use it, in words
// a user can act on; a failing start leaves nothing running.
using KeyBackendStart = Result<std::unique_ptr<KeyHook>> (*)(KeyHookCallbacks callbacks);
struct KeyBackend {
  const char* name;  // how the log names it: "the X server's XInput 2 raw key events"
  KeyBackendStart start;
};

// Opens the backend's typer, or fails with why this session cannot use it.
// The typer is kept for the life of the process and type() is called one
// text at a time, from whichever thread types.
using TypingBackendOpen = Result<std::unique_ptr<TextTyper>> (*)();
struct TypingBackend {
  const char* name;
  TypingBackendOpen open;
};

// X11: XInput 2 raw key events (x11/key_hook.cpp) and the program's own XTest
// typer (x11/typer.cpp). Both refuse a Wayland session before touching X11.
Result<std::unique_ptr<KeyHook>> start_x11_key_hook(KeyHookCallbacks callbacks);
Result<std::unique_ptr<TextTyper>> open_x11_text_typer();

// The desktop's global shortcuts portal (KDE Plasma 5.27+, GNOME 48+,
// Hyprland; portal/key_hook.cpp). Fails where the portal or its
// GlobalShortcuts is missing. The binding is asked for once it has started,
// as the desktop may ask the user first: what the desktop bound, or why it
// bound nothing, comes through on_bound and on_problem.
Result<std::unique_ptr<KeyHook>> start_portal_key_hook(KeyHookCallbacks callbacks);

// Typing through the desktop's RemoteDesktop portal (GNOME, KDE Plasma;
// portal/typer.cpp). Fails where the portal has no RemoteDesktop with a
// keyboard. The desktop asks the user's consent at the first text typed, not
// here.
Result<std::unique_ptr<TextTyper>> open_portal_typer();

// The virtual keyboard protocol of wlroots compositors
// (wayland/virtual_keyboard_typer.cpp).
Result<std::unique_ptr<TextTyper>> open_virtual_keyboard_typer();

// The kernel's input devices, /dev/input (evdev/key_hook.cpp; the folder and
// the keyboard test are parameters in evdev/key_hook.h).
Result<std::unique_ptr<KeyHook>> start_evdev_key_hook(KeyHookCallbacks callbacks);

}  // namespace shell::detail
