// The key hook on the kernel's input devices. One thread sleeps in poll() on
// the keyboards, an inotify watch of the folder (keyboards plugged in later,
// and udev giving a new node its group a moment after creating it) and a
// wake-up for the destructor. Devices are opened read-only and never grabbed:
// every key still reaches the desktop as before.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <libevdev/libevdev.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <set>
#include <thread>

#include "input/evdev/key_hook.h"
#include "input/backends.h"
#include "input/key_state.h"

namespace shell::detail {

namespace {

struct Fixed {
  std::uint32_t vk;
  std::vector<unsigned> codes;
};

const Fixed kFixed[] = {
    {0x08, {KEY_BACKSPACE}},
    {0x09, {KEY_TAB}},
    {0x0D, {KEY_ENTER, KEY_KPENTER}},
    {0x10, {KEY_LEFTSHIFT, KEY_RIGHTSHIFT}},
    {0x11, {KEY_LEFTCTRL, KEY_RIGHTCTRL}},
    {0x12, {KEY_LEFTALT, KEY_RIGHTALT}},
    {0x13, {KEY_PAUSE}},
    {0x14, {KEY_CAPSLOCK}},
    {0x1B, {KEY_ESC}},
    {0x20, {KEY_SPACE}},
    {0x21, {KEY_PAGEUP}},
    {0x22, {KEY_PAGEDOWN}},
    {0x23, {KEY_END}},
    {0x24, {KEY_HOME}},
    {0x25, {KEY_LEFT}},
    {0x26, {KEY_UP}},
    {0x27, {KEY_RIGHT}},
    {0x28, {KEY_DOWN}},
    {0x2C, {KEY_SYSRQ}},
    {0x2D, {KEY_INSERT}},
    {0x2E, {KEY_DELETE}},
    {0x5B, {KEY_LEFTMETA}},
    {0x5C, {KEY_RIGHTMETA}},
    {0x5D, {KEY_COMPOSE}},
    {0x6A, {KEY_KPASTERISK}},
    {0x6B, {KEY_KPPLUS}},
    {0x6D, {KEY_KPMINUS}},
    {0x6E, {KEY_KPDOT}},
    {0x6F, {KEY_KPSLASH}},
    {0x90, {KEY_NUMLOCK}},
    {0x91, {KEY_SCROLLLOCK}},
    {0xA0, {KEY_LEFTSHIFT}},
    {0xA1, {KEY_RIGHTSHIFT}},
    {0xA2, {KEY_LEFTCTRL}},
    {0xA3, {KEY_RIGHTCTRL}},
    {0xA4, {KEY_LEFTALT}},
    {0xA5, {KEY_RIGHTALT}},
};

// Letters and digits by their place on a US keyboard.
const unsigned kLetters[26] = {KEY_A, KEY_B, KEY_C, KEY_D, KEY_E, KEY_F, KEY_G, KEY_H, KEY_I,
                               KEY_J, KEY_K, KEY_L, KEY_M, KEY_N, KEY_O, KEY_P, KEY_Q, KEY_R,
                               KEY_S, KEY_T, KEY_U, KEY_V, KEY_W, KEY_X, KEY_Y, KEY_Z};
const unsigned kDigits[10] = {KEY_0, KEY_1, KEY_2, KEY_3, KEY_4, KEY_5, KEY_6, KEY_7, KEY_8, KEY_9};
const unsigned kKeypad[10] = {KEY_KP0, KEY_KP1, KEY_KP2, KEY_KP3, KEY_KP4,
                              KEY_KP5, KEY_KP6, KEY_KP7, KEY_KP8, KEY_KP9};
const unsigned kFunction[24] = {KEY_F1,  KEY_F2,  KEY_F3,  KEY_F4,  KEY_F5,  KEY_F6,  KEY_F7,  KEY_F8,
                                KEY_F9,  KEY_F10, KEY_F11, KEY_F12, KEY_F13, KEY_F14, KEY_F15, KEY_F16,
                                KEY_F17, KEY_F18, KEY_F19, KEY_F20, KEY_F21, KEY_F22, KEY_F23, KEY_F24};

bool is_event_node(const char* name) { return std::strncmp(name, "event", 5) == 0 && name[5] != '\0'; }

class EvdevKeyHook final : public KeyHook {
 public:
  EvdevKeyHook(std::string folder, int inotify_fd, int wake_fd, KeyHookCallbacks callbacks,
               IsKeyboard is_keyboard)
      : folder_(std::move(folder)),
        inotify_fd_(inotify_fd),
        wake_fd_(wake_fd),
        key_(std::move(callbacks)),
        is_keyboard_(std::move(is_keyboard)) {}

  ~EvdevKeyHook() override {
    std::uint64_t one = 1;
    (void)!write(wake_fd_, &one, sizeof one);
    if (thread_.joinable()) thread_.join();
    for (auto& [fd, device] : devices_) close(fd);
    close(inotify_fd_);
    close(wake_fd_);
  }

  // Opens what is there now; the caller decides from the counts.
  struct Scan {
    int nodes = 0;
    int unreadable = 0;
    int keyboards = 0;
  };
  Scan scan() {
    Scan found;
    DIR* dir = opendir(folder_.c_str());
    if (!dir) return found;
    while (dirent* entry = readdir(dir)) {
      if (!is_event_node(entry->d_name)) continue;
      ++found.nodes;
      int opened = open_device(entry->d_name);
      if (opened == -EACCES || opened == -EPERM) ++found.unreadable;
      if (opened > 0) ++found.keyboards;
    }
    closedir(dir);
    return found;
  }

  void start() {
    thread_ = std::thread([this] { run(); });
  }

  bool wait_until_up(std::chrono::milliseconds limit) override { return key_.wait_until_up(limit); }

 private:
  struct Device {
    std::string name;
    int id;
    bool dropping = false;
  };

  // 1 for a keyboard now watched, 0 for a device that is no keyboard (or one
  // already open), -errno where it could not be opened.
  int open_device(const std::string& name) {
    for (const auto& [fd, device] : devices_)
      if (device.name == name) return 0;
    const std::string path = folder_ + "/" + name;
    int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return -errno;
    if (!is_keyboard_(fd, codes_now())) {
      close(fd);
      return 0;
    }
    devices_[fd] = Device{name, next_id_++};
    return 1;
  }

  void run() {
    for (;;) {
      std::vector<pollfd> fds = {{wake_fd_, POLLIN, 0}, {inotify_fd_, POLLIN, 0}};
      for (const auto& [fd, device] : devices_) fds.push_back({fd, POLLIN, 0});
      if (poll(fds.data(), fds.size(), -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[0].revents) return;
      if (fds[1].revents) folder_changed();
      for (std::size_t i = 2; i < fds.size(); ++i) {
        if (!fds[i].revents) continue;
        if (!read_device(fds[i].fd)) gone(fds[i].fd);
      }
    }
  }

  void folder_changed() {
    alignas(inotify_event) char buffer[4096];
    ssize_t n = read(inotify_fd_, buffer, sizeof buffer);
    for (char* p = buffer; n > 0 && p < buffer + n;) {
      const auto* event = reinterpret_cast<const inotify_event*>(p);
      p += sizeof(inotify_event) + event->len;
      if (event->len == 0 || !is_event_node(event->name)) continue;
      if (event->mask & (IN_DELETE | IN_MOVED_FROM)) {
        for (const auto& [fd, device] : devices_)
          if (device.name == event->name) {
            gone(fd);
            break;
          }
      } else {
        // A new node, or udev giving it the input group a moment later.
        open_device(event->name);
      }
    }
  }

  // False when the device went away.
  bool read_device(int fd) {
    input_event events[64];
    for (;;) {
      ssize_t n = read(fd, events, sizeof events);
      if (n < 0) return errno == EAGAIN || errno == EINTR;
      if (n == 0) return false;  // the end of a device that is no more
      for (std::size_t i = 0; i < static_cast<std::size_t>(n) / sizeof(input_event); ++i)
        handle(fd, events[i]);
      if (static_cast<std::size_t>(n) < sizeof events) return true;
    }
  }

  void handle(int fd, const input_event& event) {
    Device& device = devices_.at(fd);
    if (event.type == EV_SYN && event.code == SYN_DROPPED) {
      device.dropping = true;
      return;
    }
    if (device.dropping) {
      // The kernel dropped events up to the next report; what it holds now
      // is asked for once that report has come.
      if (event.type == EV_SYN && event.code == SYN_REPORT) {
        device.dropping = false;
        if (state_.held_device() == device.id) {
          unsigned char bits[KEY_MAX / 8 + 1] = {};
          if (ioctl(fd, EVIOCGKEY(sizeof bits), bits) >= 0)
            apply(
                state_.on_resync(device.id, bits[state_.held_code() / 8] & (1 << (state_.held_code() % 8))));
        }
      }
      return;
    }
    if (event.type != EV_KEY) return;
    apply(state_.on_event(device.id, event, codes_now()));
  }

  void gone(int fd) {
    auto found = devices_.find(fd);
    if (found == devices_.end()) return;
    const int id = found->second.id;
    close(fd);
    devices_.erase(found);
    apply(state_.on_device_gone(id));
  }

  void apply(std::optional<KeyEdge> edge) {
    if (edge) key_.report(*edge);
  }

  std::vector<unsigned> codes_now() {
    const std::uint32_t vk = key_.chosen_key(last_vk_);
    if (vk != last_vk_ || !codes_known_) {
      last_vk_ = vk;
      codes_ = evdev_codes_of(vk);
      codes_known_ = true;
      if (codes_.empty() && unusable_.insert(vk).second)
        problem("key code " + std::to_string(vk) + " has no key on a keyboard; it is ignored");
    }
    return codes_;
  }

  void problem(const std::string& text) { key_.problem(text); }

  const std::string folder_;
  const int inotify_fd_;
  const int wake_fd_;
  detail::KeyState key_;
  IsKeyboard is_keyboard_;

  // Hook thread only (and scan(), before the thread starts).
  std::map<int, Device> devices_;
  int next_id_ = 0;
  EvdevKeyState state_;
  std::uint32_t last_vk_ = 0;
  bool codes_known_ = false;
  std::vector<unsigned> codes_;
  std::set<std::uint32_t> unusable_;

  std::thread thread_;
};

}  // namespace

std::vector<unsigned> evdev_codes_of(std::uint32_t vk) {
  if (vk >= 'A' && vk <= 'Z') return {kLetters[vk - 'A']};
  if (vk >= '0' && vk <= '9') return {kDigits[vk - '0']};
  if (vk >= 0x60 && vk <= 0x69) return {kKeypad[vk - 0x60]};
  if (vk >= 0x70 && vk <= 0x87) return {kFunction[vk - 0x70]};
  for (const auto& f : kFixed)
    if (f.vk == vk) return f.codes;
  return {};
}

std::optional<KeyEdge> EvdevKeyState::on_event(int device, const input_event& event,
                                               const std::vector<unsigned>& chosen) {
  if (event.type != EV_KEY) return std::nullopt;
  if (event.value == 1 && !held()) {
    // While a key is down nothing else goes down: a second keyboard's press
    // of the same key would only double the report.
    if (std::find(chosen.begin(), chosen.end(), event.code) == chosen.end()) return std::nullopt;
    held_device_ = device;
    held_code_ = event.code;
    return KeyEdge::Down;
  }
  // The key that went down comes up even when the choice changed meanwhile,
  // so that no recording is left running. Value 2 is the key's repeat.
  if (event.value == 0 && held() && device == held_device_ && event.code == held_code_) {
    held_device_ = -1;
    return KeyEdge::Up;
  }
  return std::nullopt;
}

std::optional<KeyEdge> EvdevKeyState::on_device_gone(int device) {
  if (!held() || device != held_device_) return std::nullopt;
  held_device_ = -1;
  return KeyEdge::Up;
}

std::optional<KeyEdge> EvdevKeyState::on_resync(int device, bool still_down) {
  if (still_down || !held() || device != held_device_) return std::nullopt;
  held_device_ = -1;
  return KeyEdge::Up;
}

bool evdev_is_keyboard(int fd, const std::vector<unsigned>& codes) {
  libevdev* dev = nullptr;
  if (libevdev_new_from_fd(fd, &dev) < 0) return false;
  bool keyboard =
      libevdev_has_event_type(dev, EV_KEY) &&
      ((libevdev_has_event_code(dev, EV_KEY, KEY_A) && libevdev_has_event_code(dev, EV_KEY, KEY_SPACE)) ||
       std::any_of(codes.begin(), codes.end(),
                   [dev](unsigned code) { return libevdev_has_event_code(dev, EV_KEY, code); }));
  libevdev_free(dev);
  return keyboard;
}

bool evdev_keyboards_readable(const std::string& folder, const std::vector<unsigned>& codes,
                              IsKeyboard is_keyboard) {
  DIR* dir = opendir(folder.c_str());
  if (!dir) return false;
  bool found = false;
  while (dirent* entry = readdir(dir)) {
    if (found || !is_event_node(entry->d_name)) continue;
    int fd = open((folder + "/" + entry->d_name).c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) continue;
    found = is_keyboard(fd, codes);
    close(fd);
  }
  closedir(dir);
  return found;
}

Result<std::unique_ptr<KeyHook>> start_evdev_key_hook_in(const std::string& folder,
                                                         KeyHookCallbacks callbacks, IsKeyboard is_keyboard) {
  int inotify_fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (inotify_fd < 0) return err("inotify failed: " + std::string(std::strerror(errno)));
  if (inotify_add_watch(inotify_fd, folder.c_str(),
                        IN_CREATE | IN_ATTRIB | IN_DELETE | IN_MOVED_TO | IN_MOVED_FROM) < 0) {
    const int error = errno;
    close(inotify_fd);
    if (error == ENOENT) return err("there are no input devices in " + folder);
    return err(folder + " cannot be watched: " + std::strerror(error));
  }
  int wake_fd = eventfd(0, EFD_CLOEXEC);
  if (wake_fd < 0) {
    close(inotify_fd);
    return err("eventfd failed");
  }
  auto hook = std::make_unique<EvdevKeyHook>(folder, inotify_fd, wake_fd, std::move(callbacks),
                                             std::move(is_keyboard));
  const auto found = hook->scan();
  if (found.nodes == 0) return err("there are no input devices in " + folder);
  if (found.keyboards == 0 && found.unreadable > 0)
    return err(
        "this user may not read the keyboards in " + folder +
        "; to hold any key (Right Alt too) on any desktop, join the input group (sudo usermod -aG input "
        "$USER) and log in again");
  if (found.keyboards == 0) return err("no keyboard among the input devices in " + folder);
  hook->start();
  return std::unique_ptr<KeyHook>(std::move(hook));
}

Result<std::unique_ptr<KeyHook>> start_evdev_key_hook(KeyHookCallbacks callbacks) {
  return start_evdev_key_hook_in("/dev/input", std::move(callbacks), evdev_is_keyboard);
}

}  // namespace shell::detail
