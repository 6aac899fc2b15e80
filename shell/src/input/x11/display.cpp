#include "input/x11/display.h"

#include <atomic>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string_view>
#include <thread>

namespace shell::detail {

namespace {

// Displays opened here. Xlib's I/O error handler is process-wide (GDK sets
// its own, which ends the process), so ours passes every other display on to
// the handler it replaced.
struct OwnDisplays {
  std::mutex lock;
  std::map<Display*, XConnection*> displays;
  XIOErrorHandler previous = nullptr;
  XErrorHandler previous_error = nullptr;
  bool installed = false;
};

OwnDisplays& own() {
  static OwnDisplays* o = new OwnDisplays();  // outlives every display
  return *o;
}

int on_io_error(Display* display) {
  XIOErrorHandler previous;
  {
    std::lock_guard<std::mutex> guard(own().lock);
    // Ours: returning hands over to the display's exit handler, which only
    // marks the connection lost.
    if (own().displays.count(display)) return 0;
    previous = own().previous;
  }
  if (previous) return previous(display);
  std::_Exit(1);  // what Xlib's own handler would end in
}

// A failed request on a display of ours is kept for its owner to ask about
// (a grab another client holds, say); Xlib's default would end the process.
int on_error(Display* display, XErrorEvent* event) {
  XErrorHandler previous;
  {
    std::lock_guard<std::mutex> guard(own().lock);
    if (own().displays.count(display)) {
      own().displays[display]->note_error(event->error_code);
      return 0;
    }
    previous = own().previous_error;
  }
  return previous ? previous(display, event) : 0;
}

bool set(const char* name) {
  const char* v = std::getenv(name);
  return v && *v;
}

}  // namespace

Result<void> x11_session() {
  const char* type = std::getenv("XDG_SESSION_TYPE");
  if (set("WAYLAND_DISPLAY") || (type && std::string_view(type) == "wayland"))
    return err("a Wayland session: X11 sees only the keys and windows of X11 applications");
  if (!set("DISPLAY")) return err("no X display (DISPLAY is not set)");
  return ok();
}

Result<std::unique_ptr<XConnection>> XConnection::open() {
  if (auto session = x11_session(); !session) return err(session.error());
  return open_display();
}

Result<std::unique_ptr<XConnection>> XConnection::open_display() {
  if (!std::getenv("DISPLAY")) return err("no X display (DISPLAY is not set)");
  Display* display = XOpenDisplay(nullptr);
  if (!display) return err(std::string("cannot open the X display ") + std::getenv("DISPLAY"));
  return std::unique_ptr<XConnection>(new XConnection(display));
}

XConnection::XConnection(Display* display) : display_(display) {
  {
    std::lock_guard<std::mutex> guard(own().lock);
    if (!own().installed) {
      own().previous = XSetIOErrorHandler(on_io_error);
      own().previous_error = XSetErrorHandler(on_error);
      own().installed = true;
    }
    own().displays[display_] = this;
  }
  XSetIOErrorExitHandler(display_, on_lost, this);
}

void XConnection::note_error(unsigned char code) { error_.store(code); }

int XConnection::take_error() { return error_.exchange(0); }

void XConnection::on_lost(Display*, void* self) {
  auto* connection = static_cast<XConnection*>(self);
  connection->lost_on_ = std::this_thread::get_id();
  connection->lost_.store(true);
}

XConnection::~XConnection() {
  // A broken connection stays locked for the thread on which Xlib found it
  // broken (its lost-server path takes the display's lock and keeps it): on
  // that thread it is closed, which sends nothing and frees what it holds;
  // on any other, closing it would wait for that lock forever, so it is left
  // as it is.
  if (!lost() || lost_on_ == std::this_thread::get_id()) XCloseDisplay(display_);
  std::lock_guard<std::mutex> guard(own().lock);
  own().displays.erase(display_);
}

bool FocusPing::answers(const XEvent& event) const {
  return event.type == ClientMessage && event.xclient.message_type == protocols &&
         static_cast<Atom>(event.xclient.data.l[0]) == ping && event.xclient.data.l[1] == stamp;
}

std::optional<FocusPing> send_focus_ping(Display* dpy) {
  Window focus = None;
  int revert = 0;
  XGetInputFocus(dpy, &focus, &revert);
  const Window root = DefaultRootWindow(dpy);
  if (focus == None || focus == PointerRoot) return std::nullopt;
  // Up to the child of the root: the window that speaks WM_PROTOCOLS.
  for (;;) {
    Window r = None;
    Window parent = None;
    Window* children = nullptr;
    unsigned count = 0;
    if (!XQueryTree(dpy, focus, &r, &parent, &children, &count)) return std::nullopt;
    if (children) XFree(children);
    if (parent == root || parent == None) break;
    focus = parent;
  }
  FocusPing sent;
  sent.protocols = XInternAtom(dpy, "WM_PROTOCOLS", False);
  sent.ping = XInternAtom(dpy, "_NET_WM_PING", False);
  Atom* list = nullptr;
  int n = 0;
  bool speaks = false;
  if (XGetWMProtocols(dpy, focus, &list, &n)) {
    for (int i = 0; i < n; ++i) speaks = speaks || list[i] == sent.ping;
    XFree(list);
  }
  if (!speaks) return std::nullopt;
  static std::atomic<long> stamps{1};
  sent.stamp = stamps.fetch_add(1);
  // The answer goes to the root window, for whoever selects its
  // substructure.
  XSelectInput(dpy, root, SubstructureNotifyMask);
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = focus;
  event.xclient.message_type = sent.protocols;
  event.xclient.format = 32;
  event.xclient.data.l[0] = static_cast<long>(sent.ping);
  event.xclient.data.l[1] = sent.stamp;
  event.xclient.data.l[2] = static_cast<long>(focus);
  XSendEvent(dpy, focus, False, NoEventMask, &event);
  XFlush(dpy);
  return sent;
}

}  // namespace shell::detail
