// Typing through the desktop's RemoteDesktop portal (GNOME, KDE Plasma): a
// session with a keyboard only, started at the first text typed, so the
// desktop asks its consent then and not at start-up. Where the portal has
// version 2 the consent is kept with its restore token, in the XDG state
// folder (the token stands for the user's consent, not a setting).
//
// The portal types keysyms through the active layout and drops, without a
// word, each one the layout lacks (measured on GNOME and KDE). So the text is
// checked against the layout first, and never typed as a silent partial.
#include <glib/gstdio.h>
#include <xkbcommon/xkbcommon-keysyms.h>
#include <xkbcommon/xkbcommon.h>

#include <algorithm>
#include <fstream>
#include <set>
#include <sstream>

#include "input/backends.h"
#include "input/characters.h"
#include "input/portal/portal.h"
#include "input/wayland/data_control_clipboard.h"
#include "input/wayland/layout.h"

namespace shell {

namespace {

using detail::Portal;
using detail::VariantPtr;

constexpr const char* kInterface = "org.freedesktop.portal.RemoteDesktop";
constexpr std::uint32_t kKeyboard = 1;
// "until the user revokes it"
constexpr std::uint32_t kPersistUntilRevoked = 2;
constexpr std::chrono::seconds kConsentLimit{120};

std::string token_path() { return std::string(g_get_user_state_dir()) + "/kalvora/remote-desktop-token"; }

std::string read_token() {
  std::ifstream in(token_path());
  std::string token;
  std::getline(in, token);
  return token;
}

// Written beside and renamed over, readable by the user alone.
void write_token(const std::string& token) {
  const std::string path = token_path();
  const std::string folder = path.substr(0, path.rfind('/'));
  if (g_mkdir_with_parents(folder.c_str(), 0700) != 0) return;
  GError* error = nullptr;
  if (!g_file_set_contents_full(path.c_str(), (token + "\n").c_str(), -1,
                                static_cast<GFileSetContentsFlags>(G_FILE_SET_CONTENTS_CONSISTENT), 0600,
                                &error))
    g_clear_error(&error);
}

// One character of the text as the portal takes it.
struct Key {
  char32_t code;
  xkb_keysym_t keysym;
};

std::vector<Key> keys_of(std::string_view text) {
  std::vector<Key> keys;
  const char* p = text.data();
  const char* end = p + text.size();
  while (p < end) {
    gunichar c = g_utf8_get_char_validated(p, end - p);
    if (c == static_cast<gunichar>(-1) || c == static_cast<gunichar>(-2)) {
      ++p;  // not UTF-8: nothing to type
      continue;
    }
    p = g_utf8_next_char(p);
    xkb_keysym_t sym = XKB_KEY_NoSymbol;
    if (c == '\n') {
      sym = XKB_KEY_Return;
    } else if (c == '\t') {
      sym = XKB_KEY_Tab;
    } else if (c == '\r') {
      continue;  // the newline that may follow is the line break
    } else {
      sym = xkb_utf32_to_keysym(c);
    }
    keys.push_back({c, sym});
  }
  return keys;
}

// Where the layout cannot be read, printable ASCII is what every layout
// that can type the text at all has.
bool on_layout(const Key& key, const std::optional<std::set<xkb_keysym_t>>& layout) {
  if (key.keysym == XKB_KEY_NoSymbol) return false;
  if (key.keysym == XKB_KEY_Return || key.keysym == XKB_KEY_Tab) return true;
  if (layout) return layout->count(key.keysym) > 0;
  return key.code >= 0x20 && key.code < 0x7f;
}

std::string describe(const std::vector<Key>& missing) {
  std::vector<char32_t> codes;
  for (const auto& key : missing) codes.push_back(key.code);
  return detail::name_characters(codes);
}

class PortalTyper final : public TextTyper {
 public:
  ~PortalTyper() override {
    loop_.run([this] {
      clipboard_.reset();
      portal_.reset();
    });
  }

  Result<void> open() {
    Result<void> result = ok();
    loop_.run([&] {
      auto portal = Portal::connect(loop_.context(), [this] { session_.clear(); });
      if (!portal) {
        result = err(portal.error());
        return;
      }
      portal_ = std::move(portal).value();
      auto version = portal_->version(kInterface);
      if (!version) {
        result = err("the desktop offers no remote desktop portal (" + version.error() + ")");
        return;
      }
      version_ = *version;
      // Its AvailableDeviceTypes is not asked: KDE's reads 0 until its
      // backend has reached the compositor (seen right after the desktop came up), and
      // Start names the devices the user allowed anyway.
    });
    return result;
  }

  Result<void> type(std::string_view text) override {
    const auto keys = keys_of(text);
    if (keys.empty()) return ok();
    const auto layout = detail::layout_keysyms();
    std::vector<Key> typed;
    std::vector<Key> missing;
    for (const auto& key : keys) (on_layout(key, layout) ? typed : missing).push_back(key);

    Result<void> result = ok();
    // Why the clipboard could not carry what the layout lacks, if it was
    // tried.
    std::string clipboard_unused;
    if (!missing.empty()) {
      bool pasted = false;
      loop_.run([&] {
        if (!clipboard_tried_) {
          clipboard_tried_ = true;
          auto clipboard = detail::DataControlClipboard::open(loop_.context());
          if (clipboard) clipboard_ = std::move(clipboard).value();
        }
        if (!clipboard_) return;
        auto started = ensure_session();
        if (!started) {
          result = err(started.error());
          return;
        }
        // Only a clipboard that can be given back whole may be borrowed;
        // else the text is typed without what the layout lacks.
        auto saved = clipboard_->save();
        if (!saved) {
          clipboard_unused = saved.error();
          return;
        }
        pasted = true;
        begin_text();
        result = clipboard_->paste(std::string(text), [this] { return paste_keys(); });
      });
      if (pasted || !result) return result;
    }
    loop_.run([&] {
      auto started = ensure_session();
      if (!started) {
        result = err(started.error());
        return;
      }
      begin_text();
      for (const auto& key : typed) {
        result = tap(key.keysym);
        if (!result) break;
      }
      if (!result) let_go();
    });
    if (!result) return result;
    if (!missing.empty()) {
      std::string text = "the keyboard layout has no key for " + std::to_string(missing.size()) +
                         (missing.size() == 1 ? " character" : " characters") +
                         " of the text, typed without: " + describe(missing);
      if (!clipboard_unused.empty()) text += "; the clipboard was left alone, as " + clipboard_unused;
      return err(text);
    }
    return ok();
  }

 private:
  // Loop thread.
  Result<void> ensure_session() {
    if (!session_.empty()) return ok();
    if (!refused_.empty()) return err(refused_);
    if (!portal_) return err("the desktop's portal is gone");

    GVariantBuilder options;
    g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
    auto session = portal_->create_session(kInterface, &options, [this] { session_.clear(); });
    if (!session) return err(session.error());
    const std::string handle = *session;

    GVariantBuilder select;
    g_variant_builder_init(&select, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&select, "{sv}", "types", g_variant_new_uint32(kKeyboard));
    if (version_ >= 2) {
      g_variant_builder_add(&select, "{sv}", "persist_mode", g_variant_new_uint32(kPersistUntilRevoked));
      const std::string token = read_token();
      if (!token.empty())
        g_variant_builder_add(&select, "{sv}", "restore_token", g_variant_new_string(token.c_str()));
    }
    auto selected = portal_->request(kInterface, "SelectDevices", {g_variant_new_object_path(handle.c_str())},
                                     &select, kConsentLimit, "SelectDevices: refused");
    if (!selected) {
      portal_->close_session(handle);
      return err(selected.error());
    }

    GVariantBuilder start;
    g_variant_builder_init(&start, G_VARIANT_TYPE_VARDICT);
    // The refusal is kept for the rest of the run: a dialog at every
    // dictation after the user said no would be worse than the missing text.
    auto started = portal_->request(
        kInterface, "Start", {g_variant_new_object_path(handle.c_str()), g_variant_new_string("")}, &start,
        kConsentLimit,
        "the user did not allow Kalvora to type (the desktop's consent dialog was "
        "declined); restart Kalvora to be asked again");
    if (!started) {
      portal_->close_session(handle);
      if (started.error().rfind("the user did not allow", 0) == 0) refused_ = started.error();
      return err(started.error());
    }
    std::uint32_t devices = 0;
    g_variant_lookup(started->get(), "devices", "u", &devices);
    if (!(devices & kKeyboard)) {
      portal_->close_session(handle);
      return err("the desktop allowed no keyboard for typing");
    }
    if (version_ >= 2) {
      const std::string token = detail::lookup_string(started->get(), "restore_token");
      if (!token.empty()) write_token(token);
    }
    session_ = handle;
    return ok();
  }

  // Loop thread. What follows is one text's keys.
  void begin_text() {
    down_.clear();
    delivered_ = false;
    renewed_ = false;
  }

  Result<void> tap(xkb_keysym_t keysym) {
    auto down = edge(keysym, 1);
    if (!down) return down;
    return edge(keysym, 0);
  }

  // One key going down (state 1) or up (0). A session the desktop closed a
  // moment ago (its Closed signal still on the way) refuses it; the text
  // then goes on in a new session, once a text, from exactly where it
  // stopped: keys whose press got through are let go there (their
  // characters typed already, never again), and a refused press is sent
  // again only while nothing of the text has been taken (the desktop may
  // have ended the session because the user stopped it).
  Result<void> edge(xkb_keysym_t keysym, std::uint32_t state) {
    const bool release = state == 0;
    auto held = std::find(down_.begin(), down_.end(), keysym);
    if (release && held == down_.end()) return ok();  // let go already
    auto sent = notify(keysym, state);
    if (!sent && !renewed_ && (release || !delivered_)) {
      renewed_ = true;
      portal_->close_session(session_);
      session_.clear();
      auto started = ensure_session();
      if (!started) return err(started.error());
      // Last down, first up, as fingers would (Insert before Shift).
      for (auto key = down_.rbegin(); key != down_.rend(); ++key) {
        auto up = notify(*key, 0);
        if (!up) return up;
      }
      down_.clear();
      sent = release ? ok() : notify(keysym, state);
      held = down_.end();
    }
    if (!sent) return sent;
    delivered_ = true;
    if (!release) {
      down_.push_back(keysym);
    } else if (held != down_.end()) {
      down_.erase(held);
    }
    return ok();
  }

  // After a failure: a key left down on the desktop would go on repeating.
  void let_go() {
    while (!down_.empty()) {
      if (!edge(down_.back(), 0) && !down_.empty()) down_.pop_back();
    }
  }

  Result<void> notify(xkb_keysym_t keysym, std::uint32_t state) {
    if (session_.empty()) return err("the desktop stopped taking keys: the session is gone");
    auto sent = portal_->call(
        kInterface, "NotifyKeyboardKeysym",
        g_variant_new("(oa{sv}iu)", session_.c_str(), nullptr, static_cast<std::int32_t>(keysym), state));
    if (!sent) return err("the desktop stopped taking keys: " + sent.error());
    return ok();
  }

  // Shift+Insert pastes the clipboard in GTK and Qt applications and the
  // primary selection in terminals, and both hold the text.
  Result<void> paste_keys() {
    auto result = edge(XKB_KEY_Shift_L, 1);
    if (result) result = tap(XKB_KEY_Insert);
    if (result) result = edge(XKB_KEY_Shift_L, 0);
    if (!result) let_go();
    return result;
  }

  // Loop thread only.
  std::unique_ptr<Portal> portal_;
  std::uint32_t version_ = 0;
  std::string session_;
  std::string refused_;
  // The keys of the text being typed that are down, and whether any key of
  // it was taken and a new session was started for it.
  std::vector<xkb_keysym_t> down_;
  bool delivered_ = false;
  bool renewed_ = false;
  bool clipboard_tried_ = false;
  std::unique_ptr<detail::DataControlClipboard> clipboard_;

  detail::LoopThread loop_;
};

}  // namespace

namespace detail {

Result<std::unique_ptr<TextTyper>> open_portal_typer() {
  auto typer = std::make_unique<PortalTyper>();
  auto opened = typer->open();
  if (!opened) return err(opened.error());
  return std::unique_ptr<TextTyper>(std::move(typer));
}

}  // namespace detail

}  // namespace shell
