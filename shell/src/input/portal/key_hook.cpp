// The key hook through the desktop's global shortcuts portal
// (org.freedesktop.portal.GlobalShortcuts): one shortcut, "dictation", with
// the chosen key as its preferred trigger. The desktop says when it goes
// down (Activated, repeated while held on KDE) and comes up (Deactivated).
#include "input/evdev/key_hook.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <optional>
#include <vector>

#include "input/backends.h"
#include "input/key_state.h"
#include "input/portal/kglobalaccel.h"
#include "input/portal/portal.h"
#include "input/portal/shortcut_trigger.h"

namespace shell {

namespace {

using detail::Portal;
using detail::VariantPtr;
namespace kglobalaccel = detail::kglobalaccel;

constexpr const char* kInterface = "org.freedesktop.portal.GlobalShortcuts";
constexpr const char* kShortcut = "dictation";
constexpr const char* kDescription = "Dictation (hold to talk)";
constexpr std::chrono::seconds kDialogLimit{120};
// The session's token, the same at every start: KDE keeps a session's
// shortcuts under its token for good, so a token of its own per start made
// a new entry each time, which got no key while the first one kept it.
// KDE shows it as the shortcuts' owner in its settings.
constexpr const char* kSessionToken = "Kalvora";

// What earlier versions named the session, a token per start: the entries
// KDE still keeps under such names hold keys that no one listens to.
bool is_token_of_old(const std::string& name) {
  const std::string prefix = "kalvora";
  if (name.rfind(prefix, 0) != 0) return false;
  const auto underscore = name.find('_', prefix.size());
  if (underscore == std::string::npos || underscore == prefix.size() || underscore + 1 == name.size())
    return false;
  for (std::size_t i = prefix.size(); i < name.size(); ++i)
    if (i != underscore && !std::isdigit(static_cast<unsigned char>(name[i]))) return false;
  return true;
}

// The trigger the desktop reports for our shortcut in a list a(sa{sv});
// nullopt when the shortcut is not in the list.
std::optional<std::string> bound_trigger(GVariant* results) {
  GVariant* list = nullptr;
  if (!results || !g_variant_lookup(results, "shortcuts", "@a(sa{sv})", &list)) return std::nullopt;
  VariantPtr owned(list);
  GVariantIter iter;
  g_variant_iter_init(&iter, list);
  const char* id = nullptr;
  GVariant* properties = nullptr;
  std::optional<std::string> found;
  while (g_variant_iter_next(&iter, "(&s@a{sv})", &id, &properties)) {
    VariantPtr owned_properties(properties);
    if (std::string(id) == kShortcut) found = detail::lookup_string(properties, "trigger_description");
  }
  return found;
}

class PortalKeyHook final : public KeyHook {
 public:
  explicit PortalKeyHook(KeyHookCallbacks callbacks) : key_(std::move(callbacks)) {}

  ~PortalKeyHook() override {
    // A binding may be waiting on the desktop, with this run inside its wait:
    // it is ended first, and the portal goes once it has returned.
    loop_.run([this] {
      stopping_ = true;
      if (portal_) portal_->cancel();
    });
    loop_.run([this] {
      unbind();
      portal_.reset();
    });
  }

  // Loop thread. Fails where the portal cannot give this program a session
  // (so the next backend is tried); where the desktop did not bind the key
  // with the session, BindShortcuts is asked for afterwards (start_on_loop),
  // as the desktop may ask the user first and take its time.
  Result<void> start() {
    auto portal = Portal::connect(
        loop_.context(), [this] { lost("the desktop's portal left the session bus"); },
        [this] { rebind(Why::Returned); });
    if (!portal) return err(portal.error());
    portal_ = std::move(portal).value();
    auto version = portal_->version(kInterface);
    if (!version) return err("the desktop offers no global shortcuts portal (" + version.error() + ")");
    // A modifier alone binds nothing here, while a user who may read the
    // keyboards gets it held for real from the kernel's input devices.
    const std::uint32_t vk = chosen_key();
    if (detail::is_modifier_key(vk) &&
        detail::evdev_keyboards_readable("/dev/input", detail::evdev_codes_of(vk), detail::evdev_is_keyboard))
      return err(detail::key_name(vk) +
                 " alone cannot be a desktop shortcut, and the keyboards can be read to see it held");
    forget_old_entries();
    bound_vk_ = vk;
    auto opened = open_session(vk);
    if (!opened) return err(opened.error());
    ask_after_start_ = !*opened;
    return ok();
  }

  // Any thread but the loop's: a dialog of the desktop is not waited for.
  Result<void> start_on_loop() {
    Result<void> result = ok();
    loop_.run([&] { result = start(); });
    if (result && ask_after_start_) loop_.post([this] { rebind(Why::Ask); });
    return result;
  }

  bool wait_until_up(std::chrono::milliseconds limit) override { return key_.wait_until_up(limit); }

  void choice_changed() override {
    loop_.post([this] { rebind(Why::Choice); });
  }

 private:
  // Ask: BindShortcuts for the session the start opened.
  enum class Why { Ask, Choice, Returned };

  // Loop thread. Binds the chosen key in a session of its own. A portal
  // request waits with the loop running, so a binding asked for while one
  // waits on the desktop (a dialog) is done once that one has ended.
  void rebind(Why why) {
    pending_.push_back(why);
    if (binding_) return;
    binding_ = true;
    while (!pending_.empty() && !stopping_ && portal_) {
      const Why next = pending_.front();
      pending_.erase(pending_.begin());
      if (next == Why::Ask) {
        if (session_.empty()) continue;  // gone meanwhile: bound again when it returns
        auto asked = ask_to_bind();
        if (!asked && !stopping_) {
          problem("the dictation key could not be bound: " + asked.error());
          bound("");
        }
        continue;
      }
      const std::uint32_t vk = chosen_key();
      if (next == Why::Choice && alive_ && vk == bound_vk_) continue;
      if (next == Why::Returned) problem("the desktop's portal is back; binding the dictation key again");
      // A new session is the one way every desktop takes a new trigger
      // (KDE binds only what CreateSession brings).
      unbind();
      // KDE keeps the key of before under the same token and would keep it
      // over the new choice: a key chosen in the window is the user's word.
      if (next == Why::Choice) kglobalaccel::forget(portal_->bus(), kSessionToken, kShortcut);
      auto bound = bind(vk);
      if (!bound && !stopping_) {
        problem((next == Why::Choice ? "the new key could not be bound: "
                                     : "the dictation key could not be bound: ") +
                bound.error());
        this->bound("");
      }
    }
    binding_ = false;
  }

  // Loop thread.
  void forget_old_entries() {
    for (const auto& name : kglobalaccel::components(portal_->bus()))
      if (is_token_of_old(name)) kglobalaccel::forget(portal_->bus(), name, kShortcut);
  }

  // The trigger the portal reported, checked against KDE's store where
  // there is one: a key that another shortcut holds is not ours.
  void report_bound(const std::string& trigger) {
    auto keys = kglobalaccel::keys_of(portal_->bus(), kSessionToken, kShortcut, kDescription);
    if (keys && keys->empty() && !trigger.empty()) {
      problem("the desktop gave \"" + std::string(kDescription) + "\" no key (" + trigger +
              " belongs to another shortcut there): choose another key in Kalvora, or give it a key in the "
              "desktop's shortcut settings");
      bound("");
      return;
    }
    bound(trigger);
  }

  // Loop thread.
  Result<void> bind(std::uint32_t vk) {
    bound_vk_ = vk;
    auto opened = open_session(vk);
    if (!opened) return err(opened.error());
    if (*opened) return ok();
    return ask_to_bind();
  }

  // Loop thread. A session that brings the key; true where the desktop bound
  // it with the session (KDE), false where it must be asked (BindShortcuts).
  Result<bool> open_session(std::uint32_t vk) {
    // Every binding reports what the desktop made of it, also when that is
    // what it was: the window shows the key the desktop holds now.
    last_trigger_.reset();
    const std::string trigger = detail::portal_trigger_of(vk);

    GVariantBuilder options;
    g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
    // KDE 5.27 binds the shortcuts that CreateSession brings at once (and
    // answers a BindShortcuts after it with an empty list).
    g_variant_builder_add(&options, "{sv}", "shortcuts", shortcuts(trigger));
    auto session = portal_->create_session(
        kInterface, &options, [this] { lost("the desktop closed the global shortcuts session"); },
        kSessionToken);
    if (!session) return err(session.error());
    session_ = *session;
    // Said once the portal is known to work, so that a portal passed over
    // leaves no advice about itself in the log.
    if (trigger.empty())
      problem(
          detail::key_name(vk) +
          " alone cannot be a desktop shortcut (a modifier or lock key cannot trigger one): choose another "
          "key in Kalvora, or give \"" +
          kDescription + "\" a key in the desktop's shortcut settings");

    alive_ = true;
    subscriptions_.push_back(portal_->subscribe(kInterface, "Activated", session_, [this](GVariant* p) {
      if (is_ours(p)) key_.report(KeyEdge::Down);  // repeated while held on KDE
    }));
    subscriptions_.push_back(portal_->subscribe(kInterface, "Deactivated", session_, [this](GVariant* p) {
      if (is_ours(p)) key_.report(KeyEdge::Up);
    }));
    subscriptions_.push_back(
        portal_->subscribe(kInterface, "ShortcutsChanged", session_, [this](GVariant* p) {
          GVariant* list = nullptr;
          g_variant_get(p, "(o@a(sa{sv}))", nullptr, &list);
          GVariantBuilder wrapped;
          g_variant_builder_init(&wrapped, G_VARIANT_TYPE_VARDICT);
          g_variant_builder_add(&wrapped, "{sv}", "shortcuts", list);
          VariantPtr results(g_variant_ref_sink(g_variant_builder_end(&wrapped)));
          if (auto trigger = bound_trigger(results.get())) report_bound(*trigger);
        }));

    auto listed = list_shortcuts();
    if (!listed) return err(listed.error());
    if (auto trigger = bound_trigger(listed->get())) {
      report_bound(*trigger);
      return true;
    }
    return false;
  }

  // Loop thread. The documented way: the desktop may ask the user to confirm
  // or pick.
  Result<void> ask_to_bind() {
    const std::string trigger = detail::portal_trigger_of(bound_vk_);
    GVariantBuilder bind_options;
    g_variant_builder_init(&bind_options, G_VARIANT_TYPE_VARDICT);
    auto results = portal_->request(
        kInterface, "BindShortcuts",
        {g_variant_new_object_path(session_.c_str()), shortcuts(trigger), g_variant_new_string("")},
        &bind_options, kDialogLimit, "the user declined the dictation shortcut");
    if (!results) return err(results.error());
    auto trigger_bound = bound_trigger(results->get());
    if (!trigger_bound) return err("the desktop bound no dictation shortcut");
    report_bound(*trigger_bound);
    return ok();
  }

  Result<VariantPtr> list_shortcuts() {
    GVariantBuilder options;
    g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
    return portal_->request(kInterface, "ListShortcuts", {g_variant_new_object_path(session_.c_str())},
                            &options, kDialogLimit, "ListShortcuts: refused");
  }

  static GVariant* shortcuts(const std::string& trigger) {
    GVariantBuilder properties;
    g_variant_builder_init(&properties, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&properties, "{sv}", "description", g_variant_new_string(kDescription));
    if (!trigger.empty())
      g_variant_builder_add(&properties, "{sv}", "preferred_trigger", g_variant_new_string(trigger.c_str()));
    GVariantBuilder list;
    g_variant_builder_init(&list, G_VARIANT_TYPE("a(sa{sv})"));
    g_variant_builder_add(&list, "(s@a{sv})", kShortcut, g_variant_builder_end(&properties));
    return g_variant_builder_end(&list);
  }

  static bool is_ours(GVariant* parameters) {
    const char* id = nullptr;
    if (g_variant_n_children(parameters) < 2) return false;
    VariantPtr second(g_variant_get_child_value(parameters, 1));
    if (!g_variant_is_of_type(second.get(), G_VARIANT_TYPE_STRING)) return false;
    id = g_variant_get_string(second.get(), nullptr);
    return std::string(id) == kShortcut;
  }

  void unbind() {
    if (!portal_) return;
    for (guint id : subscriptions_) portal_->unsubscribe(id);
    subscriptions_.clear();
    if (!session_.empty()) portal_->close_session(session_);
    session_.clear();
    alive_ = false;
    key_.report(KeyEdge::Up);
  }

  // A key held while the shortcut goes away comes up, so that no recording
  // is left running.
  void lost(const std::string& why) {
    if (!alive_) return;
    alive_ = false;
    key_.report(KeyEdge::Up);
    problem(why + "; the dictation key is no longer seen");
    bound("");
  }

  void bound(const std::string& trigger) {
    if (trigger == last_trigger_) return;
    last_trigger_ = trigger;
    key_.bound(trigger);
  }

  std::uint32_t chosen_key() { return key_.chosen_key(bound_vk_); }
  void problem(const std::string& text) { key_.problem(text); }

  detail::KeyState key_;
  // Loop thread only.
  std::unique_ptr<Portal> portal_;
  std::string session_;
  std::vector<guint> subscriptions_;
  std::uint32_t bound_vk_ = 0;
  std::optional<std::string> last_trigger_;
  bool alive_ = false;
  bool binding_ = false;
  std::vector<Why> pending_;
  bool stopping_ = false;
  bool ask_after_start_ = false;

  // Last, so that it is destroyed first: no callback runs after that.
  detail::LoopThread loop_;
};

}  // namespace

namespace detail {

Result<std::unique_ptr<KeyHook>> start_portal_key_hook(KeyHookCallbacks callbacks) {
  auto hook = std::make_unique<PortalKeyHook>(std::move(callbacks));
  auto started = hook->start_on_loop();
  if (!started) return err(started.error());
  return std::unique_ptr<KeyHook>(std::move(hook));
}

}  // namespace detail

}  // namespace shell
