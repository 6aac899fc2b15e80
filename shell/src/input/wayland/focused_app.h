#pragma once
// Which application has the keyboard, where the compositor tells: sway's IPC
// names the process of the focused window. Chromium (and with it every
// Electron and CEF application) takes one UTF-16 unit from a key: a character
// beyond the Basic Multilingual Plane typed on a key came in as another
// character (U+1F600 as U+F600, measured with Chromium 156 on sway), so such
// text must reach it another way.
#include <optional>
#include <string_view>

namespace shell::detail {

// The process of the focused window in sway's tree (the answer to GET_TREE),
// if a window has the focus and its process is known.
std::optional<int> focused_pid_in_sway_tree(std::string_view tree);

// Whether a process's memory map (the text of /proc/PID/maps) holds
// Chromium's resource pack, which Chromium, Electron and CEF keep mapped
// from start to end. QtWebEngine's own pack has another name: Qt reads its
// keys itself.
bool maps_show_chromium(std::string_view maps);

// Whether the focused window belongs to a Chromium; false where that cannot
// be told (not sway, or no answer within a second).
bool chromium_has_focus();

}  // namespace shell::detail
