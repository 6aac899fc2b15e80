// Typing on X11: libxdo over XTest. libxdo decodes the text with the C
// library's multibyte functions, which follow the locale; the typing thread
// decodes in C.UTF-8 whatever locale the program runs in.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <locale.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cwchar>
#include <set>
#include <string>
#include <thread>
#include <vector>

extern "C" {
#include <xdo.h>
}

#include "shell/typing.h"
#include "input/x11_display.h"
#include "input/x11_own_typing.h"

namespace shell {

namespace {

using detail::XConnection;

constexpr const char* kLost = "the connection to the X display was lost while typing";

// Between keystrokes.
constexpr useconds_t kKeystrokeDelayUs = 2000;

// libxdo types a character the layout lacks on a scratch key that it maps
// just before the key event and unmaps just after; a receiver that reads the
// new mapping late (GTK reads it when it next needs it) finds the key
// unmapped again and drops the character: a GTK window lost such characters
// at libxdo's 8 ms pace and sometimes even at 30 ms. So before a run the
// missing characters are lent free keys of their own, which stay mapped
// until the receivers have surely read the keys.
constexpr std::chrono::milliseconds kLentKeysLinger{300};

KeySym keysym_of(wchar_t c) {
  const auto cp = static_cast<unsigned long>(c);
  if ((cp >= 0x20 && cp <= 0x7e) || (cp >= 0xa0 && cp <= 0xff)) return cp;  // Latin-1 keysyms are the code
  return 0x01000000UL | cp;
}

// The characters libxdo found on the keyboard when it was opened.
bool on_layout(const xdo_t* xdo, wchar_t c) {
  for (int i = 0; i < xdo->charcodes_len; ++i)
    if (xdo->charcodes[i].key == c && xdo->charcodes[i].code != 0 && !xdo->charcodes[i].needs_binding)
      return true;
  return false;
}

// Switches the calling thread's locale for a scope.
class ThreadLocale {
 public:
  explicit ThreadLocale(const char* name) : own_(newlocale(LC_CTYPE_MASK, name, nullptr)) {
    if (own_) previous_ = uselocale(own_);
  }
  ~ThreadLocale() {
    if (!own_) return;
    uselocale(previous_);
    freelocale(own_);
  }
  bool active() const { return own_ != nullptr; }

 private:
  locale_t own_;
  locale_t previous_ = nullptr;
};

// Pieces of the text typed alike: a run of characters, or one line break.
struct Piece {
  bool line_break;
  std::string text;
};

// Splits UTF-8 text (decoded in the calling thread's locale, C.UTF-8) and
// gathers the characters that the layout lacks. A line break, "\n", "\r\n"
// or "\r", is one Return: libxdo would type "\n" as Linefeed, which text
// fields ignore.
Result<std::vector<Piece>> pieces_of(const xdo_t* xdo, std::string_view text, std::set<wchar_t>& missing) {
  std::vector<Piece> pieces;
  std::mbstate_t state{};
  for (std::size_t at = 0; at < text.size();) {
    wchar_t c = 0;
    const std::size_t n = std::mbrtowc(&c, text.data() + at, text.size() - at, &state);
    if (n == 0 || n == static_cast<std::size_t>(-1) || n == static_cast<std::size_t>(-2))
      return err("the text is not valid UTF-8");
    if (c == L'\r' || c == L'\n') {
      if (c == L'\r' && at + 1 < text.size() && text[at + 1] == '\n') ++at;
      pieces.push_back({true, {}});
    } else {
      if (!on_layout(xdo, c)) missing.insert(c);
      if (pieces.empty() || pieces.back().line_break) pieces.push_back({false, {}});
      pieces.back().text.append(text.substr(at, n));
    }
    at += n;
  }
  return pieces;
}

// Free keycodes mapped to characters for the life of the object. One free
// key is always left to libxdo's scratch use, for whatever does not fit.
class LentKeys {
 public:
  LentKeys(Display* dpy, const std::set<wchar_t>& chars) : dpy_(dpy) {
    if (chars.empty()) return;
    XDisplayKeycodes(dpy_, &min_, &max_);
    KeySym* map = XGetKeyboardMapping(dpy_, static_cast<KeyCode>(min_), max_ - min_ + 1, &per_);
    if (!map) return;
    std::vector<int> free_codes;
    for (int code = min_; code <= max_; ++code) {
      const KeySym* syms = map + static_cast<std::ptrdiff_t>(code - min_) * per_;
      if (std::all_of(syms, syms + per_, [](KeySym s) { return s == NoSymbol; })) free_codes.push_back(code);
    }
    XFree(map);
    auto next = chars.begin();
    for (std::size_t i = 0; i + 1 < free_codes.size() && next != chars.end(); ++i, ++next) {
      std::vector<KeySym> syms(static_cast<std::size_t>(per_), keysym_of(*next));
      XChangeKeyboardMapping(dpy_, free_codes[i], per_, syms.data(), 1);
      lent_.push_back(free_codes[i]);
    }
    XSync(dpy_, False);
  }
  ~LentKeys() {
    if (lent_.empty()) return;
    std::this_thread::sleep_for(kLentKeysLinger);
    std::vector<KeySym> none(static_cast<std::size_t>(per_), NoSymbol);
    for (int code : lent_) XChangeKeyboardMapping(dpy_, code, per_, none.data(), 1);
    XSync(dpy_, False);
  }
  LentKeys(const LentKeys&) = delete;
  LentKeys& operator=(const LentKeys&) = delete;

 private:
  Display* dpy_;
  int min_ = 0;
  int max_ = 0;
  int per_ = 0;
  std::vector<int> lent_;
};

class X11TextTyper final : public TextTyper {
 public:
  X11TextTyper(std::unique_ptr<XConnection> x, xdo_t* xdo) : x_(std::move(x)), xdo_(xdo) {}
  ~X11TextTyper() override { xdo_free(xdo_); }  // the display stays with x_

  Result<void> type(std::string_view text) override {
    if (text.empty()) return ok();  // and no modifier is touched
    if (x_->lost()) return err(kLost);
    ThreadLocale utf8("C.UTF-8");
    if (!utf8.active()) return err("the C.UTF-8 locale is not available");
    std::set<wchar_t> missing;
    auto pieces = pieces_of(xdo_, text, missing);
    if (!pieces) return err(pieces.error());

    const detail::OwnTyping run;
    const LentKeys lent(x_->display(), missing);
    // libxdo does not survive a broken connection (it reads the replies it
    // asks for without checking them), so it is never given one; a server
    // lost in the midst of a call remains its risk.
    XSync(x_->display(), False);
    if (x_->lost()) return err(kLost);
    // libxdo learns the keyboard when it is made: this one knows the lent keys.
    xdo_t* xdo = xdo_new_with_opened_display(x_->display(), DisplayString(x_->display()), 0);
    if (!xdo) return err("libxdo could not use the X display");

    // Held modifiers would turn letters into shortcuts; Caps Lock would
    // change their case. The held ones are not pressed again afterwards:
    // the user has often let go meanwhile, and a key pressed again by us
    // would then stay down.
    charcodemap_t* held = nullptr;
    int held_count = 0;
    xdo_get_active_modifiers(xdo, &held, &held_count);
    const bool caps_lock = (xdo_get_input_state(xdo) & LockMask) != 0;
    xdo_clear_active_modifiers(xdo, CURRENTWINDOW, held, held_count);
    std::free(held);

    int typed = XDO_SUCCESS;
    for (const Piece& piece : *pieces) {
      if (typed != XDO_SUCCESS || x_->lost()) break;
      typed = piece.line_break
                  ? xdo_send_keysequence_window(xdo, CURRENTWINDOW, "Return", kKeystrokeDelayUs)
                  : xdo_enter_text_window(xdo, CURRENTWINDOW, piece.text.c_str(), kKeystrokeDelayUs);
    }
    if (caps_lock) xdo_send_keysequence_window(xdo, CURRENTWINDOW, "Caps_Lock", 0);
    xdo_free(xdo);  // the display stays with x_
    XSync(x_->display(), False);
    if (x_->lost()) return err(kLost);
    if (typed != XDO_SUCCESS) return err("libxdo could not type the text");
    return ok();
  }

 private:
  std::unique_ptr<XConnection> x_;
  xdo_t* xdo_;
};

}  // namespace

Result<std::unique_ptr<TextTyper>> open_text_typer() {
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
  xdo_t* xdo = xdo_new_with_opened_display(dpy, DisplayString(dpy), 0);
  if (!xdo) return err("libxdo could not use the X display");
  return std::unique_ptr<TextTyper>(new X11TextTyper(std::move(x).value(), xdo));
}

}  // namespace shell
