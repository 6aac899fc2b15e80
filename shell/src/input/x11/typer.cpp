// Typing on X11: key events through XTest, one press and one release per
// character, as fast as the server takes them. A character on the current
// layout is typed on its key (with Shift where it sits on the shifted
// level); any other is typed on a free key lent to it for the moment.
//
// Lent keys are where characters get lost: a receiver reads the keyboard
// mapping when it needs it (GTK at the next key it translates), so a key
// remapped before the receiver has translated the last key sent on it turns
// that key into something else or nothing. So a lent key is mapped before
// the run and never changed while a key sent on it may still be in flight:
// once a run has used up the free keys, the next ones are mapped only after
// the window has answered a ping sent after the last key (_NET_WM_PING, which
// toolkits answer from the event loop that translates the keys), or after a
// generous pause for a window that does not answer pings. The same wait
// comes before the keys are given back, but on a thread of its own, so the
// result does not wait for it.
#include <X11/XKBlib.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <poll.h>
#include <xkbcommon/xkbcommon.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "input/backends.h"
#include "input/x11/display.h"
#include "input/x11/own_keys.h"

namespace shell {

namespace {

using detail::OwnKeys;
using detail::XConnection;
using Clock = std::chrono::steady_clock;

constexpr const char* kLost = "the connection to the X display was lost while typing";

// How long a window that answers no ping is given to read what it was sent:
// GTK, reading the mapping late, lost lent characters when their key was
// changed 30 ms after the key event.
constexpr std::chrono::milliseconds kUnansweredLinger{300};
// How long a ping's answer is waited for; a window that is this slow is
// treated as one that answers none.
constexpr std::chrono::milliseconds kPingLimit{1000};

// Decodes UTF-8 into code points; a line break ("\n", "\r\n" or "\r") is one
// '\n'.
Result<std::vector<char32_t>> code_points(std::string_view text) {
  std::vector<char32_t> out;
  for (std::size_t at = 0; at < text.size();) {
    const auto b = static_cast<unsigned char>(text[at]);
    int n = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xe ? 3 : (b >> 3) == 0x1e ? 4 : 0;
    if (n == 0 || at + n > text.size()) return err("the text is not valid UTF-8");
    char32_t c = n == 1 ? b : b & (0x7f >> n);
    for (int i = 1; i < n; ++i) {
      const auto cont = static_cast<unsigned char>(text[at + i]);
      if ((cont >> 6) != 0x2) return err("the text is not valid UTF-8");
      c = (c << 6) | (cont & 0x3f);
    }
    const char32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
    if (c < least[n] || c > 0x10ffff || (c >= 0xd800 && c <= 0xdfff) || c == 0)
      return err("the text is not valid UTF-8");
    at += n;
    if (c == '\r') {
      if (at < text.size() && text[at] == '\n') ++at;
      c = '\n';
    }
    out.push_back(c);
  }
  return out;
}

// Where a character is on the layout: its key and whether Shift is needed.
struct Place {
  KeyCode code = 0;
  bool shift = false;
};

// Keys lent to characters by earlier runs and not yet given back, for the
// whole process: a later run takes over a key that already carries its
// character, and leaves the others alone until they are given back.
struct Lent {
  std::mutex lock;
  std::map<KeyCode, KeySym> keys;
  std::uint64_t generation = 0;  // bumped by every run that lends
};

Lent& lent() {
  static auto* l = new Lent();  // outlives the give-back threads
  return *l;
}

// Give-backs run off the typing caller's path, but the process must not end
// under one: its display connection would be cut between the ping and the
// remapping, leaving keys lent. Exit waits for those still running, at most a
// ping's limit or the linger. A give-back's thread that ends the process
// itself is not waited for: joining it from itself would throw.
class GiveBacks {
 public:
  ~GiveBacks() {
    std::vector<Running> left;
    {
      std::lock_guard<std::mutex> guard(lock_);
      left.swap(running_);
    }
    for (auto& r : left) {
      if (r.thread.get_id() == std::this_thread::get_id())
        r.thread.detach();
      else
        r.thread.join();
    }
  }

  // Throws std::system_error where no thread can be made.
  template <typename F>
  void start(F work) {
    std::lock_guard<std::mutex> guard(lock_);
    // Those that have ended are joined here, so the list stays short.
    for (auto it = running_.begin(); it != running_.end();) {
      if (it->done->load()) {
        it->thread.join();
        it = running_.erase(it);
      } else {
        ++it;
      }
    }
    auto done = std::make_shared<std::atomic<bool>>(false);
    std::thread thread([work = std::move(work), done]() mutable {
      work();
      done->store(true);
    });
    running_.push_back(Running{std::move(thread), std::move(done)});
  }

 private:
  struct Running {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::mutex lock_;
  std::vector<Running> running_;
};

GiveBacks& give_backs() {
  static GiveBacks g;
  return g;
}

KeySym keysym_of(char32_t c) {
  if (c == '\n') return XK_Return;
  return xkb_utf32_to_keysym(c);
}

class X11TextTyper final : public TextTyper {
 public:
  explicit X11TextTyper(std::unique_ptr<XConnection> x) : x_(std::move(x)) {}

  Result<void> type(std::string_view text) override {
    if (text.empty()) return ok();  // and no modifier is touched
    if (x_->lost()) return err(kLost);
    auto chars = code_points(text);
    if (!chars) return err(chars.error());
    Display* dpy = x_->display();

    read_layout();
    // Held modifiers would turn letters into shortcuts; Caps Lock would
    // change their case. The held ones are not pressed again afterwards:
    // the user has often let go meanwhile, and a key pressed again by us
    // would then stay down.
    release_held_modifiers();
    const bool caps_lock = (locked_mods_ & LockMask) != 0 && caps_key_ != 0;
    if (caps_lock) tap(caps_key_);

    Result<void> typed = ok();
    for (std::size_t at = 0; at < chars->size() && typed;) {
      // Lends keys to as many of the characters still to come as fit, then
      // types up to the first character that has no key yet.
      std::set<KeySym> wanted;
      for (std::size_t i = at; i < chars->size(); ++i)
        if (!places_.count(keysym_of((*chars)[i]))) wanted.insert(keysym_of((*chars)[i]));
      if (!wanted.empty()) typed = lend(wanted, at > 0);
      const std::size_t from = at;
      for (auto place = places_.end(); typed && at < chars->size(); ++at) {
        place = places_.find(keysym_of((*chars)[at]));
        if (place == places_.end()) break;
        press(place->second);
      }
      if (typed && at == from && at < chars->size()) typed = err("no free key to type the character on");
    }
    if (caps_lock) tap(caps_key_);
    XSync(dpy, False);
    if (x_->lost()) return err(kLost);
    give_back_later();
    if (!typed) return typed;
    return ok();
  }

 private:
  // The current group's keys at the plain and the shifted level, the lock
  // modifiers now in force (Num Lock changes the keypad), which keys are
  // modifiers and which are free.
  void read_layout() {
    Display* dpy = x_->display();
    places_.clear();
    free_.clear();
    modifier_keys_.clear();
    XkbStateRec state{};
    XkbGetState(dpy, XkbUseCoreKbd, &state);
    locked_mods_ = state.locked_mods;
    const unsigned base = state.locked_mods & ~LockMask & 0xff;
    XModifierKeymap* modmap = XGetModifierMapping(dpy);
    if (modmap) {
      for (int i = 0; i < 8 * modmap->max_keypermod; ++i)
        if (modmap->modifiermap[i]) modifier_keys_.insert(modmap->modifiermap[i]);
      XFreeModifiermap(modmap);
    }
    const auto reserved = OwnKeys::reserved();
    {
      // This run may use keys lent before: any give-back still waiting is
      // now this run's to do.
      std::lock_guard<std::mutex> guard(lent().lock);
      ++lent().generation;
    }
    int min = 0;
    int max = 0;
    XDisplayKeycodes(dpy, &min, &max);
    int per = 0;
    KeySym* map = XGetKeyboardMapping(dpy, static_cast<KeyCode>(min), max - min + 1, &per);
    per_ = per;
    XkbDescPtr xkb = XkbGetMap(dpy, XkbAllClientInfoMask, XkbUseCoreKbd);
    std::lock_guard<std::mutex> guard(lent().lock);
    for (int code = min; code <= max && map; ++code) {
      const auto kc = static_cast<KeyCode>(code);
      if (std::find(reserved.begin(), reserved.end(), kc) != reserved.end()) continue;
      const KeySym* syms = map + static_cast<std::ptrdiff_t>(code - min) * per;
      // A key lent before that no longer carries its character is lent no
      // more: its give-back never came (the X server it was lent on went
      // away meanwhile, and this is another), or someone else changed it.
      if (auto was = lent().keys.find(kc); was != lent().keys.end() && syms[0] != was->second) {
        lent().keys.erase(was);
        OwnKeys::set_lent(kc, false);
      }
      if (std::all_of(syms, syms + per, [](KeySym s) { return s == NoSymbol; })) {
        if (!modifier_keys_.count(kc)) free_.push_back(kc);
        continue;
      }
      if (lent().keys.count(kc)) continue;  // another run's, until given back
      if (!xkb) continue;
      for (bool shift : {false, true}) {
        unsigned consumed = 0;
        KeySym sym = NoSymbol;
        const unsigned mods = base | (shift ? ShiftMask : 0);
        if (XkbTranslateKeyCode(xkb, kc, XkbBuildCoreState(mods, state.group), &consumed, &sym) &&
            sym != NoSymbol && !places_.count(sym))
          places_[sym] = Place{kc, shift};
      }
      if (syms[0] == XK_Shift_L || (shift_key_ == 0 && syms[0] == XK_Shift_R)) shift_key_ = kc;
      if (syms[0] == XK_Caps_Lock) caps_key_ = kc;
    }
    // Keys an earlier run lent and has not given back still carry their
    // character: they are used as they are.
    for (const auto& [code, sym] : lent().keys)
      if (!places_.count(sym)) places_[sym] = Place{code, false};
    if (xkb) XkbFreeKeyboard(xkb, 0, True);
    if (map) XFree(map);
  }

  void release_held_modifiers() {
    char keys[32];
    XQueryKeymap(x_->display(), keys);
    for (KeyCode code : modifier_keys_)
      if (keys[code / 8] & (1 << (code % 8))) send(code, false);
  }

  // Maps free keys to as many `wanted` characters as fit. `after_keys`: keys
  // were sent before, so a key lent again must wait until the window has
  // read them.
  Result<void> lend(const std::set<KeySym>& wanted, bool after_keys) {
    Display* dpy = x_->display();
    if (free_.empty() && !lent_here_.empty()) {
      // Every free key is taken by this run: take them back once the
      // window has translated what was sent on them.
      settle(after_keys);
      for (KeyCode code : lent_here_) {
        for (auto it = places_.begin(); it != places_.end();)
          it = it->second.code == code ? places_.erase(it) : std::next(it);
        free_.push_back(code);
      }
      lent_here_.clear();
    }
    bool changed = false;
    {
      std::lock_guard<std::mutex> guard(lent().lock);
      for (KeySym sym : wanted) {
        if (free_.empty()) break;
        if (places_.count(sym)) continue;
        const KeyCode code = free_.back();
        free_.pop_back();
        std::vector<KeySym> syms(static_cast<std::size_t>(per_), sym);
        OwnKeys::set_lent(code, true);  // before the hook can see the new symbol
        XChangeKeyboardMapping(dpy, code, per_, syms.data(), 1);
        lent().keys[code] = sym;
        lent_here_.push_back(code);
        places_[sym] = Place{code, false};
        changed = true;
      }
    }
    XSync(dpy, False);
    if (x_->lost()) return err(kLost);
    // The window must have the new mapping before a key on it comes; one
    // that answers no ping gets it, at the latest, in the same stream of
    // events just before the key.
    if (changed) settle(false);
    return ok();
  }

  // Waits until the focused window has handled everything sent so far;
  // `keys_sent`: without an answer, a pause long enough for it to have read
  // the keys.
  void settle(bool keys_sent) {
    XSync(x_->display(), False);
    if (!ping_focus(x_->display(), kPingLimit) && keys_sent) std::this_thread::sleep_for(kUnansweredLinger);
  }

  void press(const Place& place) {
    if (place.shift && shift_key_) send(shift_key_, true);
    send(place.code, true);
    send(place.code, false);
    if (place.shift && shift_key_) send(shift_key_, false);
  }

  void tap(KeyCode code) {
    send(code, true);
    send(code, false);
  }

  void send(KeyCode code, bool down) {
    OwnKeys::note(code, down);
    XTestFakeKeyEvent(x_->display(), code, down ? True : False, CurrentTime);
  }

 public:
  // Sends _NET_WM_PING to the top-level window of the input focus and waits
  // for its answer; false when it has none, or gave none in time.
  static bool ping_focus(Display* dpy, std::chrono::milliseconds limit) {
    const auto sent = detail::send_focus_ping(dpy);
    if (!sent) return false;
    const Window root = DefaultRootWindow(dpy);
    const auto end = Clock::now() + limit;
    bool answered = false;
    // Once the server has hung up, poll() returns at once: what came before
    // is read, and then there is nothing more to wait for.
    bool hung_up = false;
    while (!answered) {
      while (!answered && XPending(dpy) > 0) {
        XEvent got;
        XNextEvent(dpy, &got);
        answered = sent->answers(got);
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
      if (answered || hung_up || left.count() <= 0) break;
      pollfd fd{ConnectionNumber(dpy), POLLIN, 0};
      poll(&fd, 1, static_cast<int>(left.count()));
      hung_up = (fd.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0;
    }
    XSelectInput(dpy, root, NoEventMask);
    return answered;
  }

 private:
  // The lent keys go back once the window has read what was sent on them,
  // unless a later run has begun meanwhile (it gives them all back itself).
  // Off the caller's path: the result does not wait for it. The give-back's
  // connection is opened here, though, not on its thread: an X server that
  // goes away while a connection is being opened makes Xlib end the process
  // from the opening thread, before the connection is ours to handle, and
  // that thread would then be the give-back's own.
  void give_back_later() {
    lent_here_.clear();
    std::uint64_t generation;
    {
      std::lock_guard<std::mutex> guard(lent().lock);
      if (lent().keys.empty()) return;
      generation = lent().generation;
    }
    auto opened = XConnection::open();
    // None: the keys stay lent until the next run gives them back.
    if (!opened) return;
    try {
      give_backs().start([generation, connection = std::move(opened).value()]() mutable {
        // Used, lost and closed on this thread only: Xlib keeps a lost
        // connection locked for the thread that found it lost.
        const std::unique_ptr<XConnection> x = std::move(connection);
        Display* dpy = x->display();
        if (!ping_focus(dpy, kPingLimit) && !x->lost()) std::this_thread::sleep_for(kUnansweredLinger);
        std::lock_guard<std::mutex> guard(lent().lock);
        // Lost: the next run finds out what became of the keys.
        if (lent().generation != generation || x->lost()) return;
        int min = 0;
        int max = 0;
        XDisplayKeycodes(dpy, &min, &max);
        int per = 0;
        KeySym* map = XGetKeyboardMapping(dpy, static_cast<KeyCode>(min), 1, &per);
        if (map) XFree(map);
        std::vector<KeySym> none(static_cast<std::size_t>(std::max(per, 1)), NoSymbol);
        for (const auto& [code, sym] : lent().keys) XChangeKeyboardMapping(dpy, code, per, none.data(), 1);
        XSync(dpy, False);
        for (const auto& [code, sym] : lent().keys) OwnKeys::set_lent(code, false);
        lent().keys.clear();
      });
    } catch (const std::system_error&) {
      // No thread: the keys stay lent until the next run gives them back.
    }
  }

  std::unique_ptr<XConnection> x_;
  int per_ = 1;
  unsigned locked_mods_ = 0;
  KeyCode shift_key_ = 0;
  KeyCode caps_key_ = 0;
  std::map<KeySym, Place> places_;
  std::set<KeyCode> modifier_keys_;
  std::vector<KeyCode> free_;
  std::vector<KeyCode> lent_here_;
};

}  // namespace

Result<std::unique_ptr<TextTyper>> detail::open_x11_text_typer() {
  auto x = XConnection::open();
  if (!x) return err(x.error());
  Display* dpy = (*x)->display();
  int event = 0;
  int error = 0;
  int major = 0;
  int minor = 0;
  if (!XTestQueryExtension(dpy, &event, &error, &major, &minor))
    return err((*x)->lost() ? "the connection to the X display was lost"
                            : "the X server has no XTEST extension");
  return std::unique_ptr<TextTyper>(new X11TextTyper(std::move(x).value()));
}

}  // namespace shell
