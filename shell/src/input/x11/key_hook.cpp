// The key hook on X11: XInput 2 raw key events of every master keyboard,
// selected on the root window. Raw events reach every client that asks for
// them, whatever window has the focus and whoever grabbed the keyboard, and
// asking takes nothing from anyone. The hook's thread sleeps in poll() on the
// X connection until the server sends something: there is no timer.
//
// What the focused application makes of the key depends on its kind:
// - a key that types (F8) would type there while it is held, repeats and
//   all: it is grabbed on the root window, so that it reaches only the hook;
// - a modifier passes through, as it only modifies; but a modifier pressed
//   and let go with nothing in between is a tap, which applications give a
//   meaning (Alt moves to the menu bar of browsers and Qt programs, Ctrl
//   shows the pointer, Shift switches input methods), so while it is down
//   the hook types a key of its own that has no symbol and means nothing;
// - a lock key (Caps Lock) toggles its lock on the way through: the hook
//   toggles it back once the key is up.
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <exception>
#include <set>
#include <string_view>
#include <thread>
#include <vector>

#include "input/backends.h"
#include "input/key_state.h"
#include "input/x11/display.h"
#include "input/x11/keys.h"
#include "input/x11/own_keys.h"

namespace shell {

namespace {

using detail::KeyboardMapping;
using detail::XConnection;

class X11KeyHook final : public KeyHook {
 public:
  X11KeyHook(std::unique_ptr<XConnection> x, int xi_opcode, int xkb_event, bool xtest, int wake_fd,
             KeyHookCallbacks callbacks)
      : x_(std::move(x)),
        xi_opcode_(xi_opcode),
        xkb_event_(xkb_event),
        xtest_(xtest),
        wake_fd_(wake_fd),
        key_(std::move(callbacks)) {
    read_mapping();
    find_xtest_devices();
    keys_of(chosen_key());  // an unusable choice is reported at once
    update_grab();          // before anything may type on the key
    thread_ = std::thread([this] { run(); });
  }

  ~X11KeyHook() override {
    stopping_.store(true);
    wake();
    thread_.join();
    close(wake_fd_);
  }

  void choice_changed() override { wake(); }

  bool wait_until_up(std::chrono::milliseconds limit) override { return key_.wait_until_up(limit); }

 private:
  Display* dpy() const { return x_->display(); }

  void wake() {
    std::uint64_t one = 1;
    (void)!write(wake_fd_, &one, sizeof one);
  }

  void run() {
    for (;;) {
      while (!x_->lost() && XPending(dpy()) > 0) {
        XEvent event;
        XNextEvent(dpy(), &event);
        handle(event);
      }
      if (x_->lost()) return lost();
      pollfd fds[2] = {{ConnectionNumber(dpy()), POLLIN, 0}, {wake_fd_, POLLIN, 0}};
      if (poll(fds, 2, -1) < 0 && errno != EINTR) return lost();
      if (fds[1].revents) {
        if (stopping_.load()) return;
        std::uint64_t count;
        (void)!read(wake_fd_, &count, sizeof count);
        update_grab();  // the choice may have changed
        XFlush(dpy());
      }
      // A hang-up shows as a failed read inside XPending, which marks the
      // connection lost.
    }
  }

  void handle(XEvent& event) {
    if (event.type == MappingNotify || event.type == xkb_event_) {
      if (event.type == MappingNotify) XRefreshKeyboardMapping(&event.xmapping);
      read_mapping();
      return;
    }
    // While the grabbed key is down the keyboard is ours, and the server
    // sends the grabbing client core events instead of raw ones.
    if (event.type == KeyPress) return pressed(static_cast<KeyCode>(event.xkey.keycode));
    if (event.type == KeyRelease) return released(static_cast<KeyCode>(event.xkey.keycode));
    XGenericEventCookie* cookie = &event.xcookie;
    if (cookie->type != GenericEvent || cookie->extension != xi_opcode_) return;
    if (!XGetEventData(dpy(), cookie)) return;
    const auto* raw = static_cast<const XIRawEvent*>(cookie->data);
    const auto code = static_cast<KeyCode>(raw->detail);
    const bool press = cookie->evtype == XI_RawKeyPress;
    if (press || cookie->evtype == XI_RawKeyRelease) {
      const bool ours = xtest_devices_.count(raw->sourceid) && detail::OwnKeys::take(code, press);
      if (!ours && press) pressed(code);
      if (!ours && !press) released(code);
    }
    XFreeEventData(dpy(), cookie);
  }

  void pressed(KeyCode code) {
    // While a key is down, nothing else goes down: presses of the same key
    // are its repeat, and a second key of the same choice (the other Shift
    // of "either Shift") would only double the report.
    if (held_ != 0) return;
    const auto& keys = keys_of(chosen_key());
    update_grab();
    if (std::find(keys.begin(), keys.end(), code) == keys.end()) return;
    held_kind_ = kind_of(code);
    held_ = code;
    key_.report(KeyEdge::Down);
    if (held_kind_ == Kind::Modifier && mask_key_ != 0) {
      send(mask_key_, true);
      send(mask_key_, false);
      XFlush(dpy());
    }
  }

  void released(KeyCode code) {
    // The key that went down comes up even when the choice changed while it
    // was held, so that no recording is left running.
    if (code == 0 || code != held_) return;
    if (held_kind_ == Kind::Lock) {
      // Before the key counts as up, so that typing, which waits for that,
      // finds the lock as it was before the press.
      send(code, true);
      send(code, false);
      XSync(dpy(), False);
    }
    held_ = 0;
    key_.report(KeyEdge::Up);
  }

  enum class Kind { Types, Modifier, Lock };

  Kind kind_of(KeyCode code) const {
    if (!modifier_keys_.count(code)) return Kind::Types;
    const int per = mapping_.per_keycode;
    const auto at = static_cast<std::size_t>((code - mapping_.min_keycode) * per);
    if (per > 0 && at < mapping_.keysyms.size()) {
      const KeySym sym = mapping_.keysyms[at];
      if (sym == XK_Caps_Lock || sym == XK_Shift_Lock || sym == XK_Num_Lock) return Kind::Lock;
    }
    return Kind::Modifier;
  }

  // A key event of the hook's own, noted so that the hook does not take it
  // for the user's.
  void send(KeyCode code, bool press) {
    if (!xtest_) return;
    detail::OwnKeys::note(code, press);
    XTestFakeKeyEvent(dpy(), code, press ? True : False, CurrentTime);
  }

  // The chosen key's grab, made or moved where the choice or the layout
  // changed: a key that types is grabbed with every state of the lock
  // modifiers (a grab is for one exact modifier state), and nothing else is.
  void update_grab() {
    const auto& keys = keys_of(chosen_key());
    std::vector<KeyCode> wanted;
    for (KeyCode code : keys)
      if (kind_of(code) == Kind::Types) wanted.push_back(code);
    if (wanted == grabbed_ && lock_masks_ == grabbed_masks_) return;
    Window root = DefaultRootWindow(dpy());
    for (KeyCode code : grabbed_)
      for (unsigned mods : grabbed_masks_) XUngrabKey(dpy(), code, mods, root);
    for (KeyCode code : wanted)
      for (unsigned mods : lock_masks_)
        XGrabKey(dpy(), code, mods, root, False, GrabModeAsync, GrabModeAsync);
    XSync(dpy(), False);
    if (x_->take_error() != 0 && !wanted.empty() && refused_.insert(mapped_vk_).second)
      problem("key code " + std::to_string(mapped_vk_) +
              " is taken by another program; it also reaches the focused application");
    grabbed_ = std::move(wanted);
    grabbed_masks_ = lock_masks_;
    publish_reserved();
  }

  void publish_reserved() {
    std::vector<unsigned> codes(grabbed_.begin(), grabbed_.end());
    if (mask_key_ != 0) codes.push_back(mask_key_);
    detail::OwnKeys::set_reserved(std::move(codes));
  }

  void lost() {
    problem("the connection to the X display was lost; the key is no longer seen");
    if (held_ != 0) {
      held_ = 0;
      key_.report(KeyEdge::Up);
    }
  }

  // The keyboards that XTest (ours and other programs') types through.
  void find_xtest_devices() {
    int count = 0;
    XIDeviceInfo* devices = XIQueryDevice(dpy(), XIAllDevices, &count);
    for (int i = 0; i < count; ++i) {
      if (devices[i].use == XISlaveKeyboard &&
          std::string_view(devices[i].name).find("XTEST") != std::string_view::npos)
        xtest_devices_.insert(devices[i].deviceid);
    }
    if (devices) XIFreeDeviceInfo(devices);
  }

  // The server's keyboard mapping now; keycodes are found again on the next
  // key event.
  void read_mapping() {
    int min = 0;
    int max = 0;
    XDisplayKeycodes(dpy(), &min, &max);
    int per = 0;
    KeySym* syms = XGetKeyboardMapping(dpy(), static_cast<KeyCode>(min), max - min + 1, &per);
    mapping_ = KeyboardMapping{min, per, {}};
    if (syms) {
      mapping_.keysyms.assign(syms, syms + static_cast<std::size_t>(max - min + 1) * per);
      XFree(syms);
    }
    mapped_ = false;
    read_modifiers();
    find_mask_key();
    // A grab made for the old layout may now be on another key.
    if (thread_.joinable()) update_grab();
  }

  // Which keys are modifiers, and the masks of the lock modifiers (Caps
  // Lock's, and whichever modifiers Num Lock and Scroll Lock are bound to).
  void read_modifiers() {
    modifier_keys_.clear();
    unsigned locks[3] = {LockMask, 0, 0};
    XModifierKeymap* map = XGetModifierMapping(dpy());
    if (map) {
      for (int mod = 0; mod < 8; ++mod) {
        for (int i = 0; i < map->max_keypermod; ++i) {
          const KeyCode code = map->modifiermap[mod * map->max_keypermod + i];
          if (code == 0) continue;
          modifier_keys_.insert(code);
          const KeySym sym = XkbKeycodeToKeysym(dpy(), code, 0, 0);
          if (sym == XK_Num_Lock) locks[1] = 1u << mod;
          if (sym == XK_Scroll_Lock) locks[2] = 1u << mod;
        }
      }
      XFreeModifiermap(map);
    }
    lock_masks_.clear();
    for (unsigned subset = 0; subset < 8; ++subset) {
      unsigned mods = 0;
      for (int bit = 0; bit < 3; ++bit)
        if (subset & (1u << bit)) mods |= locks[bit];
      if (std::find(lock_masks_.begin(), lock_masks_.end(), mods) == lock_masks_.end())
        lock_masks_.push_back(mods);
    }
  }

  // A key without any symbol, kept while it stays one, for the harmless
  // key event: applications see a key, and it types nothing.
  void find_mask_key() {
    const int per = mapping_.per_keycode;
    auto empty = [&](int code) {
      if (per <= 0 || code < mapping_.min_keycode || modifier_keys_.count(static_cast<KeyCode>(code)))
        return false;
      const auto at = static_cast<std::size_t>((code - mapping_.min_keycode) * per);
      if (at + per > mapping_.keysyms.size()) return false;
      return std::all_of(mapping_.keysyms.begin() + at, mapping_.keysyms.begin() + at + per,
                         [](KeySym s) { return s == NoSymbol; });
    };
    if (mask_key_ != 0 && empty(mask_key_)) return;
    mask_key_ = 0;
    const int count = per > 0 ? static_cast<int>(mapping_.keysyms.size()) / per : 0;
    // From the top: the lowest free keys are the ones layouts fill first.
    for (int code = mapping_.min_keycode + count - 1; code >= mapping_.min_keycode; --code) {
      if (empty(code)) {
        mask_key_ = static_cast<KeyCode>(code);
        break;
      }
    }
    publish_reserved();
  }

  const std::vector<KeyCode>& keys_of(std::uint32_t vk) {
    if (mapped_ && vk == mapped_vk_) return keys_;
    keys_ = detail::keycodes_of_virtual_key(vk, mapping_);
    keys_.erase(
        std::remove_if(keys_.begin(), keys_.end(), [](KeyCode c) { return detail::OwnKeys::lent(c); }),
        keys_.end());
    mapped_vk_ = vk;
    mapped_ = true;
    if (keys_.empty() && unusable_.insert(vk).second)
      problem("key code " + std::to_string(vk) + " has no key on this keyboard; it is ignored");
    return keys_;
  }

  std::uint32_t chosen_key() { return key_.chosen_key(mapped_vk_); }
  void problem(const std::string& text) { key_.problem(text); }

  std::unique_ptr<XConnection> x_;
  const int xi_opcode_;
  const int xkb_event_;
  const bool xtest_;
  const int wake_fd_;
  detail::KeyState key_;
  std::atomic<bool> stopping_{false};

  // Hook thread only (and the constructor, before the thread starts).
  KeyboardMapping mapping_;
  bool mapped_ = false;
  std::uint32_t mapped_vk_ = 0;
  std::vector<KeyCode> keys_;
  std::set<std::uint32_t> unusable_;
  std::set<std::uint32_t> refused_;
  std::set<int> xtest_devices_;
  std::set<KeyCode> modifier_keys_;
  std::vector<unsigned> lock_masks_;
  std::vector<KeyCode> grabbed_;
  std::vector<unsigned> grabbed_masks_;
  KeyCode mask_key_ = 0;
  Kind held_kind_ = Kind::Types;
  KeyCode held_ = 0;  // the key reported down, 0 when none

  std::thread thread_;
};

}  // namespace

Result<std::unique_ptr<KeyHook>> detail::start_x11_key_hook(KeyHookCallbacks callbacks) {
  auto x = XConnection::open();
  if (!x) return err(x.error());
  Display* dpy = (*x)->display();

  int opcode = 0;
  int event = 0;
  int error = 0;
  if (!XQueryExtension(dpy, "XInputExtension", &opcode, &event, &error))
    return err("the X server has no XInput extension");
  // 2.1 is the first version whose raw events reach every client that asks,
  // also while another client holds a grab.
  int major = 2;
  int minor = 2;
  if (XIQueryVersion(dpy, &major, &minor) != Success || major * 100 + minor < 201)
    return err("the X server has no XInput 2.1 (XIQueryVersion failed or gave " + std::to_string(major) +
               "." + std::to_string(minor) + ")");

  unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
  XISetMask(bits, XI_RawKeyPress);
  XISetMask(bits, XI_RawKeyRelease);
  XIEventMask mask{XIAllMasterDevices, static_cast<int>(sizeof bits), bits};
  if (XISelectEvents(dpy, DefaultRootWindow(dpy), &mask, 1) != Success)
    return err("the X server refused raw key events");

  // A new layout arrives as XKB's new-keyboard and map notices (and, for
  // clients that do not speak XKB, MappingNotify).
  int xkb_event = -1;
  int xkb_error = 0;
  int xkb_major = XkbMajorVersion;
  int xkb_minor = XkbMinorVersion;
  if (XkbQueryExtension(dpy, nullptr, &xkb_event, &xkb_error, &xkb_major, &xkb_minor))
    XkbSelectEvents(dpy, XkbUseCoreKbd, XkbNewKeyboardNotifyMask | XkbMapNotifyMask,
                    XkbNewKeyboardNotifyMask | XkbMapNotifyMask);
  // The grabbed key's core events would show its auto-repeat as a release
  // and a press each time, that is as the key let go and held again.
  Bool detectable = False;
  XkbSetDetectableAutoRepeat(dpy, True, &detectable);
  XSync(dpy, False);
  if ((*x)->lost()) return err("the connection to the X display was lost");

  // The hook's own harmless key and Caps Lock put back go through XTest;
  // without it the keys are still seen.
  int xtest_event = 0;
  int xtest_error = 0;
  int xtest_major = 0;
  int xtest_minor = 0;
  const bool xtest = XTestQueryExtension(dpy, &xtest_event, &xtest_error, &xtest_major, &xtest_minor);

  int wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) return err("eventfd failed");
  try {
    return std::unique_ptr<KeyHook>(
        new X11KeyHook(std::move(x).value(), opcode, xkb_event, xtest, wake, std::move(callbacks)));
  } catch (const std::exception& e) {
    close(wake);
    return err(std::string("cannot start the key hook's thread: ") + e.what());
  }
}

}  // namespace shell
