#pragma once
// Connections of the shell's own to the session's X server, for the key hook
// and for typing. Xlib's default reaction to a lost connection, and GDK's, is
// to end the process; a lost connection here only marks it lost, so a
// facility can report the loss and the program goes on.
#include <X11/Xlib.h>

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "shell/result.h"

namespace shell::detail {

// Why global keys and typing cannot reach every application here, or nothing
// when this is an X11 session: no DISPLAY, or a Wayland session (where X11
// sees only what happens in X11 windows).
Result<void> x11_session();

class XConnection {
 public:
  // After x11_session(); fails with Xlib's words when the server is not there.
  static Result<std::unique_ptr<XConnection>> open();
  // The display DISPLAY names, whatever the session: under Wayland, its
  // Xwayland, where only X11 windows are seen.
  static Result<std::unique_ptr<XConnection>> open_display();
  ~XConnection();
  XConnection(const XConnection&) = delete;
  XConnection& operator=(const XConnection&) = delete;

  Display* display() const { return display_; }
  // Set once Xlib has found the connection broken; every later Xlib call on
  // it returns at once without effect.
  bool lost() const { return lost_.load(); }
  // The error code of the last request on this connection that the server
  // refused since the last call (after an XSync), or 0; clears it.
  int take_error();

  // Xlib's error handler, for a request on this connection.
  void note_error(unsigned char code);

 private:
  explicit XConnection(Display* display);
  static void on_lost(Display* display, void* self);
  Display* display_;
  std::thread::id lost_on_;  // written before lost_
  std::atomic<bool> lost_{false};
  std::atomic<int> error_{0};
};

// A _NET_WM_PING sent to the top-level window of the input focus. Toolkits
// answer it from the loop that translates keys, so its answer means the
// window has read every key sent before it.
struct FocusPing {
  Atom protocols = 0;
  Atom ping = 0;
  long stamp = 0;
  // Whether `event` is this ping's answer.
  bool answers(const XEvent& event) const;
};

// Sends the ping, with the root window's substructure selected for the
// answer (select NoEventMask on the root when done); nothing where no window
// has the focus or it speaks no ping.
std::optional<FocusPing> send_focus_ping(Display* dpy);

}  // namespace shell::detail
