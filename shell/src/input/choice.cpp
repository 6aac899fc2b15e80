// The one place where the session's key and typing backends are chosen, in
// the order below, each choice reported in one sentence that names the
// backend in use and why the ones before it were not: a user whose key does
// nothing reads why and what to do.
#include <mutex>
#include <string>
#include <vector>

#include "input/backends.h"

namespace shell {

namespace {

using detail::KeyBackend;
using detail::TypingBackend;

// The X11 typer reads the keyboard layout when it is opened, so it is
// opened anew for each text, as before there was a choice: a layout changed
// between two dictations is the one typed with.
class X11TyperPerText final : public TextTyper {
 public:
  Result<void> type(std::string_view text) override {
    auto typer = detail::open_x11_text_typer();
    if (!typer) return err(typer.error());
    return (*typer)->type(text);
  }
};

Result<std::unique_ptr<TextTyper>> open_x11_per_text() {
  auto typer = detail::open_x11_text_typer();
  if (!typer) return err(typer.error());
  return std::unique_ptr<TextTyper>(new X11TyperPerText());
}

// X11 first: an X11 session keeps its XInput 2 hook and XTest typer, and the
// X11 backends refuse a Wayland session before they touch X11. Then what
// needs nothing of the user (the portal, once its consent is given, and the
// virtual keyboard) before what needs a right granted (the input group).
// Where no key backend runs, the desktop's own key bindings can still reach
// the program through its command line.
const KeyBackend kKeyBackends[] = {
    {"the X server's XInput 2 raw key events", detail::start_x11_key_hook},
    {"the desktop's global shortcuts portal", detail::start_portal_key_hook},
    {"the kernel's input devices", detail::start_evdev_key_hook},
};

// The virtual keyboard before the portal: its keymap types every character,
// while the portal's keysyms reach only what the active layout holds.
const TypingBackend kTypingBackends[] = {
    {"the X server's XTest", open_x11_per_text},
    {"the virtual keyboard protocol", detail::open_virtual_keyboard_typer},
    {"the desktop's remote desktop portal", detail::open_portal_typer},
};

std::string report_of(const char* in_use, const std::vector<std::string>& passed, const char* none) {
  std::string report = in_use ? std::string("using ") + in_use : std::string(none);
  for (std::size_t i = 0; i < passed.size(); ++i)
    report += (in_use ? "; not " : (i == 0 ? ": " : "; ")) + passed[i];
  return report;
}

struct SessionTyper {
  std::mutex typing;  // one text at a time, whichever thread types it
  std::unique_ptr<TextTyper> typer;
  std::string report;
};

SessionTyper& session_typer() {
  // Never destroyed: the typer lives as long as the process, and a virtual
  // keyboard torn down during exit would talk to a compositor that may be gone.
  static SessionTyper* chosen = [] {
    auto* s = new SessionTyper();
    std::vector<std::string> passed;
    const char* in_use = nullptr;
    for (const TypingBackend& backend : kTypingBackends) {
      auto typer = backend.open();
      if (typer) {
        s->typer = std::move(typer).value();
        in_use = backend.name;
        break;
      }
      passed.push_back(std::string(backend.name) + ": " + typer.error());
    }
    s->report = report_of(in_use, passed, "no backend can type into other applications here");
    return s;
  }();
  return *chosen;
}

class SharedTyper final : public TextTyper {
 public:
  explicit SharedTyper(SessionTyper& session) : session_(session) {}
  Result<void> type(std::string_view text) override {
    std::lock_guard<std::mutex> guard(session_.typing);
    return session_.typer->type(text);
  }

 private:
  SessionTyper& session_;
};

}  // namespace

KeyHookChoice start_key_hook(KeyHookCallbacks callbacks) {
  std::vector<std::string> passed;
  for (const KeyBackend& backend : kKeyBackends) {
    auto hook = backend.start(callbacks);
    if (hook) return {std::move(hook).value(), report_of(backend.name, passed, "")};
    passed.push_back(std::string(backend.name) + ": " + hook.error());
  }
  return {nullptr, report_of(nullptr, passed, "no backend can see the key in every application here")};
}

Result<std::unique_ptr<TextTyper>> open_text_typer() {
  SessionTyper& session = session_typer();
  if (!session.typer) return err(session.report);
  return std::unique_ptr<TextTyper>(new SharedTyper(session));
}

std::string text_typer_report() { return session_typer().report; }

}  // namespace shell
