// Typing on wlroots compositors (sway, Hyprland, river, labwc, niri): a
// virtual keyboard of the process's own, whose keymap holds exactly the
// characters of the text being typed, one key each. Whatever the user's
// layout, every character has a key, and the user's keyboard keeps its
// layout: the keymap belongs to our keyboard alone.
//
// The keyboard is made once and kept: on a seat that had no keyboard yet, an
// application sets its keyboard up when the seat gains one, and a key sent
// at that moment is lost (measured on sway), so the seat must have ours long
// before the first text.
//
// Chromium reads one UTF-16 unit from a key, so where a Chromium has the
// focus a text with characters beyond the Basic Multilingual Plane (emoji)
// is pasted instead, through the clipboard, which is given back whole.
#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>
#include <glib.h>
#include <poll.h>
#include <sys/mman.h>
#include <unistd.h>
#include <wayland-client.h>
#include <xkbcommon/xkbcommon.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "input/backends.h"
#include "input/characters.h"
#include "input/loop_thread.h"
#include "input/wayland/data_control_clipboard.h"
#include "input/wayland/focused_app.h"
#include "input/wayland/virtual_keyboard_keymap.h"
#include "input/x11/display.h"
#include "virtual-keyboard-unstable-v1-client-protocol.h"

namespace shell {

namespace {

constexpr const char* kLost = "the connection to the Wayland compositor was lost while typing";
// How long a window that answers no ping is given to read one keymap's keys
// before the next keymap comes, as the X11 typer gives it for a lent key.
constexpr std::chrono::milliseconds kUnansweredLinger{300};

constexpr std::uint32_t kPressed = WL_KEYBOARD_KEY_STATE_PRESSED;
constexpr std::uint32_t kReleased = WL_KEYBOARD_KEY_STATE_RELEASED;

struct Globals {
  wl_seat* seat = nullptr;
  zwp_virtual_keyboard_manager_v1* manager = nullptr;
};

void on_global(void* data, wl_registry* registry, std::uint32_t name, const char* interface, std::uint32_t) {
  auto* g = static_cast<Globals*>(data);
  // The first seat: compositors of this kind have one, and the virtual
  // keyboard types into whatever has the focus there.
  if (!g->seat && std::strcmp(interface, wl_seat_interface.name) == 0)
    g->seat = static_cast<wl_seat*>(wl_registry_bind(registry, name, &wl_seat_interface, 1));
  else if (!g->manager && std::strcmp(interface, zwp_virtual_keyboard_manager_v1_interface.name) == 0)
    g->manager = static_cast<zwp_virtual_keyboard_manager_v1*>(
        wl_registry_bind(registry, name, &zwp_virtual_keyboard_manager_v1_interface, 1));
}
void on_global_remove(void*, wl_registry*, std::uint32_t) {}
const wl_registry_listener kRegistry = {on_global, on_global_remove};

std::uint32_t now_ms() {
  using namespace std::chrono;
  return static_cast<std::uint32_t>(
      duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

// X11 applications under Xwayland turn key codes into characters with the
// keymap the X server has when they get to a key, not the one it had when
// the key came (GTK and Xlib fetch the keymap at the first key they
// translate after it changed). Xwayland, busy compiling the first keymap,
// took a whole text's keys and keymaps at once and had the third keymap
// before the application had read the first part's keys (measured with
// sway 1.7 and Xwayland 22). So where an X11 window has the focus, the next
// keymap waits until the X server has handed out every key of the part
// before it, as its raw key events to our own X connection show, and then
// until the window has answered a ping sent after those keys
// (_NET_WM_PING, which toolkits answer from the loop that translates keys).
class XwaylandPacer {
 public:
  static std::unique_ptr<XwaylandPacer> open() {
    const char* name = std::getenv("DISPLAY");
    if (!name || !*name) return nullptr;
    auto connection = detail::XConnection::open_display();
    if (!connection) return nullptr;
    Display* x = (*connection)->display();
    int opcode = 0, event = 0, error = 0, major = 2, minor = 1;
    if (!XQueryExtension(x, "XInputExtension", &opcode, &event, &error) ||
        XIQueryVersion(x, &major, &minor) != Success || (major == 2 && minor < 1) || !is_xwayland(x))
      return nullptr;
    unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
    XISetMask(bits, XI_RawKeyRelease);
    XIEventMask mask{XIAllMasterDevices, static_cast<int>(sizeof bits), bits};
    XISelectEvents(x, DefaultRootWindow(x), &mask, 1);
    XSync(x, False);
    return std::unique_ptr<XwaylandPacer>(new XwaylandPacer(std::move(connection).value(), opcode));
  }
  XwaylandPacer(const XwaylandPacer&) = delete;
  XwaylandPacer& operator=(const XwaylandPacer&) = delete;

  bool lost() const { return connection_->lost(); }

  // Whether an X11 window has the keyboard: sway's window manager gives the
  // X focus to no window while a Wayland window has it.
  bool x11_focused() {
    Window focus = None;
    int revert = 0;
    XGetInputFocus(x_, &focus, &revert);
    return focus != None && focus != PointerRoot;
  }

  // Sends _NET_WM_PING to the top-level window of the input focus and
  // waits for its answer; false where it speaks no ping or gave no answer.
  bool ping_focus() {
    const auto sent = detail::send_focus_ping(x_);
    if (!sent) return false;
    XEvent event;
    bool answered = false;
    while (!answered && next_event(event)) answered = sent->answers(event);
    XSelectInput(x_, DefaultRootWindow(x_), NoEventMask);
    return answered;
  }

  // Forgets key releases seen so far.
  void reset() {
    while (!connection_->lost() && XPending(x_) > 0) {
      XEvent e;
      XNextEvent(x_, &e);
    }
  }

  // Waits until the X server has handed out `count` key releases since
  // reset().
  bool wait_for_releases(std::size_t count) {
    XEvent e;
    for (std::size_t seen = 0; seen < count;) {
      if (!next_event(e)) return false;
      if (e.type == GenericEvent && e.xcookie.extension == opcode_ && e.xcookie.evtype == XI_RawKeyRelease)
        ++seen;
    }
    return true;
  }

 private:
  XwaylandPacer(std::unique_ptr<detail::XConnection> connection, int opcode)
      : connection_(std::move(connection)), x_(connection_->display()), opcode_(opcode) {}

  // The next event; false after five seconds without one, which is a server
  // that is not getting our keys after all (the focus moved) or a window
  // that hangs: typing then goes on.
  bool next_event(XEvent& e) {
    while (!connection_->lost() && XPending(x_) == 0) {
      pollfd p{ConnectionNumber(x_), POLLIN, 0};
      if (poll(&p, 1, 5000) <= 0 || (p.revents & POLLNVAL)) return false;
      if ((p.revents & (POLLHUP | POLLERR)) && XEventsQueued(x_, QueuedAfterReading) == 0) return false;
    }
    if (connection_->lost()) return false;
    XNextEvent(x_, &e);
    return true;
  }

  // Only the compositor's own X server gets our keys, and Xwayland names
  // its input devices after itself (Xwayland 22 has no extension of its own
  // to ask).
  static bool is_xwayland(Display* x) {
    int count = 0;
    XIDeviceInfo* devices = XIQueryDevice(x, XIAllDevices, &count);
    bool found = false;
    for (int i = 0; i < count && !found; ++i)
      found = std::strncmp(devices[i].name, "xwayland-keyboard", 17) == 0;
    if (devices) XIFreeDeviceInfo(devices);
    return found;
  }
  std::unique_ptr<detail::XConnection> connection_;
  Display* x_;
  int opcode_;
};

bool beyond_bmp(gunichar c) { return c > 0xffff; }

bool has_beyond_bmp(std::string_view text) {
  if (!g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr)) return false;
  const char* end = text.data() + text.size();
  for (const char* p = text.data(); p < end; p = g_utf8_next_char(p))
    if (beyond_bmp(g_utf8_get_char(p))) return true;
  return false;
}

class VirtualKeyboardTyper final : public TextTyper {
 public:
  VirtualKeyboardTyper(wl_display* display, wl_registry* registry, Globals globals,
                       zwp_virtual_keyboard_v1* keyboard, xkb_context* xkb)
      : display_(display), registry_(registry), globals_(globals), keyboard_(keyboard), xkb_(xkb) {}

  ~VirtualKeyboardTyper() override {
    if (loop_) loop_->run([this] { clipboard_.reset(); });
    loop_.reset();
    zwp_virtual_keyboard_v1_destroy(keyboard_);
    zwp_virtual_keyboard_manager_v1_destroy(globals_.manager);
    wl_seat_destroy(globals_.seat);
    wl_registry_destroy(registry_);
    wl_display_disconnect(display_);
    xkb_context_unref(xkb_);
  }

  // Uploads a keymap, compiled by libxkbcommon so that the compositor gets
  // it whole (no includes left for it to resolve), and resets the modifiers.
  Result<void> use_keymap(const std::string& source) {
    xkb_keymap* keymap = xkb_keymap_new_from_string(xkb_, source.c_str(), XKB_KEYMAP_FORMAT_TEXT_V1,
                                                    XKB_KEYMAP_COMPILE_NO_FLAGS);
    if (!keymap) return err("libxkbcommon could not compile the text's keymap");
    char* text = xkb_keymap_get_as_string(keymap, XKB_KEYMAP_FORMAT_TEXT_V1);
    xkb_keymap_unref(keymap);
    if (!text) return err("libxkbcommon could not write the text's keymap");
    const std::size_t size = std::strlen(text) + 1;  // the NUL counts, as for wl_keyboard
    const int fd = memfd_create("keymap", MFD_CLOEXEC);
    bool written = fd >= 0;
    for (std::size_t at = 0; written && at < size;) {
      const ssize_t n = write(fd, text + at, size - at);
      written = n > 0;
      if (written) at += static_cast<std::size_t>(n);
    }
    std::free(text);
    if (!written) {
      if (fd >= 0) close(fd);
      return err("cannot hand the keymap to the compositor (memfd)");
    }
    // libwayland sends a duplicate of the descriptor.
    zwp_virtual_keyboard_v1_keymap(keyboard_, WL_KEYBOARD_KEYMAP_FORMAT_XKB_V1, fd,
                                   static_cast<std::uint32_t>(size));
    close(fd);
    zwp_virtual_keyboard_v1_modifiers(keyboard_, 0, 0, 0, 0);
    return ok();
  }

  Result<void> type(std::string_view text) override {
    if (wl_display_get_error(display_) != 0) return err(kLost);
    if (has_beyond_bmp(text) && detail::chromium_has_focus()) return paste_into_chromium(text);
    return type_keys(text);
  }

 private:
  Result<void> type_keys(std::string_view text) {
    auto plan = detail::plan_virtual_keyboard_text(text);
    if (!plan) return err(plan.error());
    // Opened on the first text that needs it: where Xwayland starts on
    // demand, a connection would start it.
    if (plan->size() > 1 && !pacer_tried_) {
      pacer_ = XwaylandPacer::open();
      pacer_tried_ = true;
    }
    if (pacer_ && pacer_->lost()) pacer_.reset();  // Xwayland went away
    const bool paced = pacer_ && plan->size() > 1 && pacer_->x11_focused();
    for (std::size_t i = 0; i < plan->size(); ++i) {
      const detail::KeymapChunk& chunk = (*plan)[i];
      if (paced && i > 0) {
        if (!pacer_->wait_for_releases((*plan)[i - 1].keys.size()))
          std::fprintf(stderr, "[typing] the X server did not report our keys; going on without waiting\n");
        else if (!pacer_->ping_focus())
          // Nothing tells when a window that answers no ping (xterm) has read
          // its keys; it gets the pause the X11 typer gives such a window.
          std::this_thread::sleep_for(kUnansweredLinger);
      }
      if (paced) pacer_->reset();
      if (auto used = use_keymap(chunk.keymap); !used) return used;
      for (std::uint32_t key : chunk.keys) {
        zwp_virtual_keyboard_v1_key(keyboard_, now_ms(), key, kPressed);
        zwp_virtual_keyboard_v1_key(keyboard_, now_ms(), key, kReleased);
        // A round trip per key keeps the compositor's queue short, so the
        // application reads the keys at the pace they come.
        if (wl_display_roundtrip(display_) < 0) return err(kLost);
      }
    }
    if (wl_display_roundtrip(display_) < 0) return err(kLost);
    return ok();
  }

  // Where the clipboard cannot be borrowed, the text is typed without the
  // characters Chromium would take for others, and the error names them.
  Result<void> paste_into_chromium(std::string_view text) {
    if (!loop_) loop_ = std::make_unique<detail::LoopThread>();
    Result<void> result = ok();
    std::string unused;
    bool pasted = false;
    loop_->run([&] {
      if (!clipboard_tried_) {
        clipboard_tried_ = true;
        auto opened = detail::DataControlClipboard::open(loop_->context());
        if (opened)
          clipboard_ = std::move(opened).value();
        else
          clipboard_missing_ = opened.error();
      }
      if (!clipboard_) {
        unused = clipboard_missing_;
        return;
      }
      // Only a clipboard that can be given back whole may be borrowed.
      auto saved = clipboard_->save();
      if (!saved) {
        unused = saved.error();
        return;
      }
      pasted = true;
      result = clipboard_->paste(std::string(text), [this] { return press_paste_keys(); });
    });
    if (pasted) return result;

    std::string kept;
    std::vector<char32_t> left_out;
    const char* end = text.data() + text.size();
    for (const char* p = text.data(); p < end; p = g_utf8_next_char(p)) {
      const gunichar c = g_utf8_get_char(p);
      if (beyond_bmp(c))
        left_out.push_back(c);
      else
        kept.append(p, static_cast<const char*>(g_utf8_next_char(p)));
    }
    if (auto typed = type_keys(kept); !typed) return typed;
    return err(
        "Chromium takes no character beyond U+FFFF from a key, and the clipboard could not carry them, as " +
        unused + ": typed without " + detail::name_characters(left_out));
  }

  // On the loop's thread, while the caller of type() waits for it.
  Result<void> press_paste_keys() {
    const detail::PasteKeys keys = detail::paste_keys();
    if (auto used = use_keymap(keys.keymap); !used) return used;
    zwp_virtual_keyboard_v1_key(keyboard_, now_ms(), keys.shift, kPressed);
    zwp_virtual_keyboard_v1_modifiers(keyboard_, keys.shift_mask, 0, 0, 0);
    zwp_virtual_keyboard_v1_key(keyboard_, now_ms(), keys.insert, kPressed);
    zwp_virtual_keyboard_v1_key(keyboard_, now_ms(), keys.insert, kReleased);
    zwp_virtual_keyboard_v1_key(keyboard_, now_ms(), keys.shift, kReleased);
    zwp_virtual_keyboard_v1_modifiers(keyboard_, 0, 0, 0, 0);
    if (wl_display_roundtrip(display_) < 0) return err(kLost);
    return ok();
  }

  wl_display* display_;
  wl_registry* registry_;
  Globals globals_;
  zwp_virtual_keyboard_v1* keyboard_;
  xkb_context* xkb_;
  std::unique_ptr<XwaylandPacer> pacer_;
  bool pacer_tried_ = false;
  // Made on the first text pasted; the clipboard it serves is the one given
  // back, so both are kept from then on.
  std::unique_ptr<detail::LoopThread> loop_;
  std::unique_ptr<detail::DataControlClipboard> clipboard_;
  bool clipboard_tried_ = false;
  std::string clipboard_missing_;
};

}  // namespace

Result<std::unique_ptr<TextTyper>> detail::open_virtual_keyboard_typer() {
  // wl_display_connect(nullptr) would fall back to "wayland-0", which is no
  // promise of a Wayland session.
  const char* name = std::getenv("WAYLAND_DISPLAY");
  if (!name || !*name) return err("not a Wayland session (WAYLAND_DISPLAY is not set)");
  wl_display* display = wl_display_connect(nullptr);
  if (!display) return err(std::string("cannot connect to the Wayland compositor at ") + name);
  Globals globals;
  wl_registry* registry = wl_display_get_registry(display);
  wl_registry_add_listener(registry, &kRegistry, &globals);
  const bool answered = wl_display_roundtrip(display) >= 0;
  auto give_up = [&](const std::string& why) -> Result<std::unique_ptr<TextTyper>> {
    if (globals.manager) zwp_virtual_keyboard_manager_v1_destroy(globals.manager);
    if (globals.seat) wl_seat_destroy(globals.seat);
    wl_registry_destroy(registry);
    wl_display_disconnect(display);
    return err(why);
  };
  if (!answered) return give_up("the Wayland compositor did not answer");
  if (!globals.manager)
    return give_up("the compositor offers no virtual keyboard (zwp_virtual_keyboard_manager_v1)");
  if (!globals.seat) return give_up("the compositor offers no seat");
  xkb_context* xkb = xkb_context_new(
      static_cast<xkb_context_flags>(XKB_CONTEXT_NO_DEFAULT_INCLUDES | XKB_CONTEXT_NO_ENVIRONMENT_NAMES));
  if (!xkb) return give_up("libxkbcommon could not start");
  zwp_virtual_keyboard_v1* keyboard =
      zwp_virtual_keyboard_manager_v1_create_virtual_keyboard(globals.manager, globals.seat);
  auto typer = std::make_unique<VirtualKeyboardTyper>(display, registry, globals, keyboard, xkb);
  // A keymap at once, so that the seat has a working keyboard from now on.
  if (auto used = typer->use_keymap(detail::plan_virtual_keyboard_text(" ").value().front().keymap); !used)
    return err(used.error());
  if (wl_display_roundtrip(display) < 0 || wl_display_get_error(display) != 0)
    return err("the compositor refused a virtual keyboard");
  return std::unique_ptr<TextTyper>(std::move(typer));
}

}  // namespace shell
