#pragma once
// The Wayland-era key hooks and typers of this folder, each tried by the
// backend choice. Each start function fails with the reason it cannot serve
// this session, in words for the log.
#include <memory>
#include <string>

#include "shell/keyhook.h"
#include "shell/typing.h"

namespace shell::detail {

// The desktop's global shortcuts portal (KDE Plasma 5.27+, GNOME 48+,
// Hyprland). Fails where the portal or its GlobalShortcuts is missing, or the
// desktop bound no shortcut.
Result<std::unique_ptr<KeyHook>> start_portal_key_hook(KeyHookCallbacks callbacks);

// Typing through the desktop's RemoteDesktop portal (GNOME, KDE Plasma).
// Fails where the portal has no RemoteDesktop with a keyboard. The desktop
// asks the user's consent at the first text typed, not here.
Result<std::unique_ptr<TextTyper>> open_portal_typer();

}  // namespace shell::detail
