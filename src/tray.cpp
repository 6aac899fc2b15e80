#include "tray.h"

#include <cstdio>
#include <memory>
#include <mutex>

#include "dictations.h"
#include "log.h"
#include "token_store.h"
#include "tray_images.h"

namespace kalvora::tray {

namespace {

constexpr const char* kMainWindow = "main";

shell::Image image_of(const std::array<std::uint8_t, 4096>& pixels) {
  return shell::Image{32, 32, {pixels.begin(), pixels.end()}};
}

// One write per line, so that lines of other threads never interleave.
void open_main_window(const shell::AppHandle& app) {
  if (auto window = app.get_window(kMainWindow)) {
    (void)window->show();
    (void)window->set_focus();
  }
}

}  // namespace

std::string tooltip(State state) {
  switch (state) {
    case State::Recording:
      return "Kalvora \u2014 recording\u2026";
    case State::Transcribing:
      return "Kalvora \u2014 transcribing\u2026";
    case State::Idle:
      break;
  }
  return "Kalvora \u2014 idle";
}

const shell::Image& image(State state) {
  static const shell::Image idle = image_of(TRAY_IDLE);
  static const shell::Image recording = image_of(TRAY_RECORDING);
  static const shell::Image transcribing = image_of(TRAY_TRANSCRIBING);
  switch (state) {
    case State::Recording:
      return recording;
    case State::Transcribing:
      return transcribing;
    case State::Idle:
      break;
  }
  return idle;
}

Result<shell::Tray> build(const shell::AppHandle& app) {
  shell::TrayOptions options;
  options.menu = {{"open", "Open Kalvora", true}, {"sign-out", "Sign out", true}, {"quit", "Quit", true}};
  options.tooltip = tooltip(State::Idle);
  options.icon = image(State::Idle);
  options.on_menu = on_menu;
  options.on_click = on_click;
  return shell::create_tray(app, std::move(options));
}

void switch_to(const shell::Tray& tray, State state) {
  (void)tray.set_tooltip(tooltip(state));
  (void)tray.set_icon(image(state));
}

void follow_dictation(const shell::AppHandle& app, const shell::Tray& tray) {
  // What the events have said so far. A result with nothing pending is the
  // report of a recording that could not start.
  struct Activity {
    std::mutex lock;
    bool recording = false;
    int pending = 0;
  };
  auto activity = std::make_shared<Activity>();
  // The listeners live in the application: a weak reference keeps them from
  // keeping it alive.
  std::weak_ptr<shell::detail::AppCore> weak = app.core();
  auto follow = [app, weak, tray, activity](const char* event, void (*change)(Activity&)) {
    app.listen(event, [weak, tray, activity, change](const shell::Json&) {
      auto core = weak.lock();
      if (!core) return;
      {
        std::lock_guard<std::mutex> guard(activity->lock);
        change(*activity);
      }
      // Read and shown on the main thread, so that of two events from two
      // threads the later state is the one left on screen.
      shell::AppHandle(core).run_on_main_thread_sync([&] {
        State state = State::Idle;
        {
          std::lock_guard<std::mutex> guard(activity->lock);
          if (activity->recording)
            state = State::Recording;
          else if (activity->pending > 0)
            state = State::Transcribing;
        }
        switch_to(tray, state);
      });
    });
  };
  follow("hotkey-press", [](Activity& a) { a.recording = true; });
  follow("hotkey-release", [](Activity& a) {
    a.recording = false;
    ++a.pending;
  });
  follow("transcription-result", [](Activity& a) {
    if (a.pending > 0) --a.pending;
  });
}

void on_menu(const shell::AppHandle& app, const std::string& item_id) {
  if (item_id == "open") {
    open_main_window(app);
  } else if (item_id == "sign-out") {
    if (auto cleared = clear_token(); !cleared) {
      // The token is still stored: a signed-out page would hide that the
      // next dictation still goes to this account. The window comes up
      // showing the account that is still signed in; the reason is logged.
      log_line("[tray] sign-out failed: " + cleared.error());
      open_main_window(app);
      return;
    }
    forget_session_texts(app);
    if (auto window = app.get_window(kMainWindow)) (void)window->emit("auth-changed", nullptr);
  } else if (item_id == "quit") {
    // Nothing is saved or cancelled: a recording in progress ends with us.
    app.exit(0);
  }
}

void on_click(const shell::AppHandle& app, const shell::TrayEvent& event) {
  using E = shell::TrayEvent;
  if (event.kind == E::Kind::Click && event.button == E::Button::Left && event.state == E::ButtonState::Up)
    open_main_window(app);
}

}  // namespace kalvora::tray
