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

#include <fstream>
#include <set>
#include <sstream>

#include "input/wayland/data_control_clipboard.h"
#include "input/backends.h"
#include "input/portal/portal.h"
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
  std::string text;
  for (const auto& key : missing) {
    if (!text.empty()) text += ", ";
    char utf8[8] = {};
    g_unichar_to_utf8(static_cast<gunichar>(key.code), utf8);
    char code[16];
    g_snprintf(code, sizeof code, "U+%04X", static_cast<unsigned>(key.code));
    text += "\"" + std::string(utf8) + "\" (" + code + ")";
  }
  return text;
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
        pasted = true;
        result = clipboard_->paste(std::string(text), [this] { return paste_keys(); });
      });
      if (pasted || !result) return result;
    }
    loop_.run([&] {
      // A session the desktop closed a moment ago (its Closed signal still
      // on the way) refuses the first key: the text goes to a new session.
      for (int attempt = 0; attempt < 2; ++attempt) {
        auto started = ensure_session();
        if (!started) {
          result = err(started.error());
          return;
        }
        std::size_t sent_keys = 0;
        for (const auto& key : typed) {
          auto sent = press(key.keysym);
          if (!sent) {
            result = err(sent.error());
            break;
          }
          ++sent_keys;
        }
        if (result || sent_keys > 0 || attempt > 0) return;
        portal_->close_session(session_);
        session_.clear();
        result = ok();
      }
    });
    if (!result) return result;
    if (!missing.empty())
      return err("the keyboard layout has no key for " + std::to_string(missing.size()) +
                 (missing.size() == 1 ? " character" : " characters") +
                 " of the text, typed without: " + describe(missing));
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

  Result<void> press(xkb_keysym_t keysym) {
    for (std::uint32_t state : {1u, 0u}) {
      auto sent = key(keysym, state);
      if (!sent) return sent;
    }
    return ok();
  }

  Result<void> key(xkb_keysym_t keysym, std::uint32_t state) {
    auto sent = portal_->call(
        kInterface, "NotifyKeyboardKeysym",
        g_variant_new("(oa{sv}iu)", session_.c_str(), nullptr, static_cast<std::int32_t>(keysym), state));
    if (!sent) return err("the desktop stopped taking keys: " + sent.error());
    return ok();
  }

  // Shift+Insert pastes the clipboard in GTK and Qt applications and the
  // primary selection in terminals, and both hold the text.
  Result<void> paste_keys() {
    auto down = key(XKB_KEY_Shift_L, 1);
    if (!down) return down;
    auto pasted = press(XKB_KEY_Insert);
    auto up = key(XKB_KEY_Shift_L, 0);
    if (!pasted) return pasted;
    return up;
  }

  // Loop thread only.
  std::unique_ptr<Portal> portal_;
  std::uint32_t version_ = 0;
  std::string session_;
  std::string refused_;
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
