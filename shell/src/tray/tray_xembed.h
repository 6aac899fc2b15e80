#pragma once
// The tray icon as an XEmbed system-tray icon (GtkStatusIcon), for desktops
// with no StatusNotifierWatcher. Main thread only.
#include <memory>

#include "tray/tray_core.h"

typedef struct _GtkStatusIcon GtkStatusIcon;
typedef struct _GtkWidget GtkWidget;

namespace shell::detail {

class XembedIcon {
 public:
  explicit XembedIcon(TrayCore& tray);
  ~XembedIcon();
  XembedIcon(const XembedIcon&) = delete;
  XembedIcon& operator=(const XembedIcon&) = delete;

  void icon_changed();
  void tooltip_changed();

  // Whether the display has a system tray that could show such an icon.
  static bool host_present();
  // XEmbed is X11's: on a Wayland display GtkStatusIcon cannot even be made.
  static bool possible();

 private:
  TrayCore& tray_;
  GtkStatusIcon* icon_ = nullptr;
  GtkWidget* menu_ = nullptr;
};

}  // namespace shell::detail
