// The key hook on X11: XInput 2 raw key events of every master keyboard,
// selected on the root window. Raw events reach every client that asks for
// them, whatever window has the focus and whoever grabbed the keyboard, and
// asking takes nothing from anyone. The hook's thread sleeps in poll() on the
// X connection until the server sends something: there is no timer.
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <set>
#include <string_view>
#include <thread>
#include <vector>

#include "shell/keyhook.h"
#include "input/x11_display.h"
#include "input/x11_keys.h"
#include "input/x11_own_typing.h"

namespace shell {

namespace {

using detail::KeyboardMapping;
using detail::XConnection;

class X11KeyHook final : public KeyHook {
 public:
  X11KeyHook(std::unique_ptr<XConnection> x, int xi_opcode, int xkb_event, int wake_fd,
             KeyHookCallbacks callbacks)
      : x_(std::move(x)),
        xi_opcode_(xi_opcode),
        xkb_event_(xkb_event),
        wake_fd_(wake_fd),
        callbacks_(std::move(callbacks)) {
    read_mapping();
    find_xtest_devices();
    keys_of(chosen_key());  // an unusable choice is reported at once
    thread_ = std::thread([this] { run(); });
  }

  ~X11KeyHook() override {
    std::uint64_t one = 1;
    (void)!write(wake_fd_, &one, sizeof one);
    thread_.join();
    close(wake_fd_);
  }

  bool wait_until_up(std::chrono::milliseconds limit) override {
    std::unique_lock<std::mutex> lock(held_lock_);
    return held_changed_.wait_for(lock, limit, [this] { return held_ == 0; });
  }

 private:
  Display* dpy() const { return x_->display(); }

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
      if (fds[1].revents) return;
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
    XGenericEventCookie* cookie = &event.xcookie;
    if (cookie->type != GenericEvent || cookie->extension != xi_opcode_) return;
    if (!XGetEventData(dpy(), cookie)) return;
    const auto* raw = static_cast<const XIRawEvent*>(cookie->data);
    const bool ours = xtest_devices_.count(raw->sourceid) && detail::OwnTyping::now();
    if (!ours && cookie->evtype == XI_RawKeyPress) pressed(static_cast<KeyCode>(raw->detail));
    if (!ours && cookie->evtype == XI_RawKeyRelease) released(static_cast<KeyCode>(raw->detail));
    XFreeEventData(dpy(), cookie);
  }

  void pressed(KeyCode code) {
    // While a key is down, nothing else goes down: presses of the same key
    // are its repeat, and a second key of the same choice (the other Shift
    // of "either Shift") would only double the report.
    if (held() != 0) return;
    const auto& keys = keys_of(chosen_key());
    if (std::find(keys.begin(), keys.end(), code) == keys.end()) return;
    set_held(code);
    report(KeyEdge::Down);
  }

  void released(KeyCode code) {
    // The key that went down comes up even when the choice changed while it
    // was held, so that no recording is left running.
    if (code == 0 || code != held()) return;
    set_held(0);
    report(KeyEdge::Up);
  }

  void lost() {
    problem("the connection to the X display was lost; the key is no longer seen");
    if (held() != 0) {
      set_held(0);
      report(KeyEdge::Up);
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
  }

  const std::vector<KeyCode>& keys_of(std::uint32_t vk) {
    if (mapped_ && vk == mapped_vk_) return keys_;
    keys_ = detail::keycodes_of_virtual_key(vk, mapping_);
    mapped_vk_ = vk;
    mapped_ = true;
    if (keys_.empty() && unusable_.insert(vk).second)
      problem("key code " + std::to_string(vk) + " has no key on this keyboard; it is ignored");
    return keys_;
  }

  KeyCode held() {
    std::lock_guard<std::mutex> guard(held_lock_);
    return held_;
  }
  void set_held(KeyCode code) {
    {
      std::lock_guard<std::mutex> guard(held_lock_);
      held_ = code;
    }
    held_changed_.notify_all();
  }

  // The callbacks are the caller's code: nothing they throw may end the hook.
  std::uint32_t chosen_key() {
    try {
      return callbacks_.chosen_key();
    } catch (...) {
      return mapped_vk_;
    }
  }
  void report(KeyEdge edge) {
    try {
      callbacks_.on_key(edge);
    } catch (...) {
    }
  }
  void problem(const std::string& text) {
    try {
      callbacks_.on_problem(text);
    } catch (...) {
    }
  }

  std::unique_ptr<XConnection> x_;
  const int xi_opcode_;
  const int xkb_event_;
  const int wake_fd_;
  KeyHookCallbacks callbacks_;

  // Hook thread only (and the constructor, before the thread starts).
  KeyboardMapping mapping_;
  bool mapped_ = false;
  std::uint32_t mapped_vk_ = 0;
  std::vector<KeyCode> keys_;
  std::set<std::uint32_t> unusable_;
  std::set<int> xtest_devices_;

  std::mutex held_lock_;
  std::condition_variable held_changed_;
  KeyCode held_ = 0;  // the key reported down, 0 when none

  std::thread thread_;
};

}  // namespace

Result<std::unique_ptr<KeyHook>> start_key_hook(KeyHookCallbacks callbacks) {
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
  XSync(dpy, False);
  if ((*x)->lost()) return err("the connection to the X display was lost");

  int wake = eventfd(0, EFD_CLOEXEC);
  if (wake < 0) return err("eventfd failed");
  try {
    return std::unique_ptr<KeyHook>(
        new X11KeyHook(std::move(x).value(), opcode, xkb_event, wake, std::move(callbacks)));
  } catch (const std::exception& e) {
    close(wake);
    return err(std::string("cannot start the key hook's thread: ") + e.what());
  }
}

}  // namespace shell
