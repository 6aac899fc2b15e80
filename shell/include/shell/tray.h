#pragma once
// The notification-area icon: an image, a tooltip, a menu of plain items and
// two handlers. The shell picks the desktop's protocol (StatusNotifierItem
// when a watcher is on the session bus, an XEmbed tray icon otherwise) and
// moves between them as watchers come and go; the caller only sees this API.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "shell/app.h"
#include "shell/result.h"

namespace shell {

namespace detail {
struct TrayCore;
}

struct TrayMenuItem {
  std::string id;     // what the menu handler receives
  std::string label;  // shown as it stands: no mnemonic, no markup
  bool enabled = true;
};

// What the pointer did to the icon. Desktops report different subsets: a
// StatusNotifierItem host reports activations (a left click as a left-button
// release), an XEmbed tray reports presses and releases of every button.
struct TrayEvent {
  enum class Kind { Click, DoubleClick, Enter, Move, Leave };
  enum class Button { Other, Left, Middle, Right };
  enum class ButtonState { Down, Up };
  Kind kind = Kind::Click;
  Button button = Button::Other;  // for pointer moves: none
  ButtonState state = ButtonState::Up;
};

using TrayMenuHandler = std::function<void(const AppHandle&, const std::string& item_id)>;
using TrayClickHandler = std::function<void(const AppHandle&, const TrayEvent&)>;

struct TrayOptions {
  Image icon;  // straight-alpha RGBA
  std::string tooltip;
  std::vector<TrayMenuItem> menu;  // in display order; ids must be unique
  TrayMenuHandler on_menu;         // main thread
  TrayClickHandler on_click;       // main thread
};

// A handle to the one tray icon; cheap to copy, copies refer to the same icon.
class Tray {
 public:
  // Any thread: each hands the change to the main thread and returns once it
  // has been applied there, so two calls in a row are applied in order.
  Result<void> set_tooltip(const std::string& text) const;
  Result<void> set_icon(const Image& icon) const;

  explicit Tray(std::shared_ptr<detail::TrayCore> core) : core_(std::move(core)) {}

 private:
  std::shared_ptr<detail::TrayCore> core_;
};

// Main thread only, after the shell is ready. The icon lives until the
// process ends. A desktop with no tray at all is not an error (the icon then
// waits for a host to appear); a menu or an icon that cannot be made is.
Result<Tray> create_tray(const AppHandle& app, TrayOptions options);

}  // namespace shell
