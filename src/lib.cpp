#include "lib.h"

#include <gio/gio.h>
#include <pthread.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <optional>

#include "account.h"
#include "auth.h"
#include "config.h"
#include "deployment.h"
#include "dictations.h"
#include "hotkey.h"
#include "microphone.h"
#include "pipeline.h"
#include "shell/clipboard.h"
#include "shell/typing.h"
#include "state.h"
#include "token_store.h"
#include "tray.h"

namespace kalvora {

namespace {

constexpr const char* kMainWindow = "main";
constexpr const char* kPageRoot = "/app/kalvora/page";
constexpr std::size_t kContextStack = 8 * 1024 * 1024;

// Ends through _Exit, so neither static destructors nor atexit handlers run while other threads
// may still be active. _Exit need not flush streams, hence the explicit flush before it.
[[noreturn]] void fatal(const std::string& text) {
  std::fprintf(stderr, "%s\n", text.c_str());
  std::fflush(stderr);
  std::_Exit(101);
}

// Throws when the page is missing, which the building thread turns into its panicked flag. The
// lookup only proves that index.html is there, so the reference it returns is dropped at once.
shell::Context make_context(const Options& options) {
  GBytes* index = g_resources_lookup_data((std::string(kPageRoot) + "/index.html").c_str(),
                                          G_RESOURCE_LOOKUP_FLAGS_NONE, nullptr);
  if (!index) throw std::runtime_error("the page is not compiled into the program");
  g_bytes_unref(index);
  shell::Settings settings = shell_settings();
  settings.window.visible = !options.hidden;
  return shell::Context{std::move(settings), kPageRoot};
}

// The context is large to build on some platforms' stacks, so it is built on
// a thread of its own with a known stack size, and never on the main thread.
shell::Context build_context_on_big_stack(const Options& options) {
  // Lives on the caller's stack and is shared with the thread by pointer, which holds because the
  // join comes before this function returns. The join also makes the thread's writes visible, so
  // no lock is needed.
  struct Job {
    const Options& options;
    std::optional<shell::Context> context;
    bool panicked = false;
  } job{options, std::nullopt, false};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kContextStack);
  pthread_t thread;
  auto body = [](void* p) -> void* {
    auto* j = static_cast<Job*>(p);
    // An exception leaving a thread's start function would terminate the process, so it is caught
    // here and passed on as a flag.
    try {
      j->context = make_context(j->options);
    } catch (...) {
      j->panicked = true;
    }
    return nullptr;
  };
  if (pthread_create(&thread, &attr, body, &job) != 0) {
    pthread_attr_destroy(&attr);
    fatal("unable to create thread with 8MiB stack");
  }
  pthread_attr_destroy(&attr);
  pthread_join(thread, nullptr);
  if (job.panicked || !job.context) fatal("the generated application context panicked during creation");
  return std::move(*job.context);
}

// ------------------------------------------------------------------ commands

using shell::Invoke;
using shell::Json;

void get_hotkey(Invoke& call) {
  auto& state = call.app().state<AppState>();
  Json answer{{"vk", state.hotkey_vk.load()}};
  // The key "bound" is left out, not set to null, when no trigger is bound.
  if (auto bound = hotkey_bound_trigger()) answer["bound"] = *bound;
  call.resolve(answer);
}

void set_hotkey(Invoke& call) {
  auto vk = shell::arg_u32(call, "vk");
  if (!vk) return call.reject(vk.error());
  call.app().state<AppState>().hotkey_vk.store(*vk, std::memory_order_seq_cst);
  hotkey_changed();
  // The whole configuration is loaded and one field replaced, so saving the key does not reset the
  // locale; set_locale does the same the other way round.
  Config config = load();
  config.hotkey_vk = *vk;
  auto saved = save(config);
  if (!saved) return call.reject(saved.error());
  call.resolve(nullptr);
}

void get_locale(Invoke& call) {
  auto& state = call.app().state<AppState>();
  std::string copy;
  {
    // The lock covers only the copy; the answer is sent after its release, so replying cannot hold
    // up set_locale.
    std::lock_guard<std::mutex> guard(state.locale.lock);
    copy = state.locale.value;
  }
  call.resolve(copy);
}

void set_locale(Invoke& call) {
  auto locale = shell::arg_string(call, "locale");
  if (!locale) return call.reject(locale.error());
  auto& state = call.app().state<AppState>();
  {
    std::lock_guard<std::mutex> guard(state.locale.lock);
    state.locale.value = *locale;
  }
  Config config = load();
  config.locale = *locale;
  auto saved = save(config);
  if (!saved) return call.reject(saved.error());
  call.resolve(nullptr);
}

void auth_status_command(Invoke& call) {
  auto status = auth_status();
  if (!status) return call.reject(status.error());
  call.resolve(*status);
}

void auth_sign_out_command(Invoke& call) {
  auto done = auth_sign_out();
  if (!done) return call.reject(done.error());
  forget_session_texts(call.app());
  call.resolve(nullptr);
}

// Asking for a start address is what opens the browser, so it starts the
// sign-in whose link back is then accepted.
void start_sign_in(Invoke& call, const std::string& address) {
  // The sign-in must have begun before the page gets the address; if that fails, the page gets the
  // error and no address to open.
  auto started = begin_sign_in();
  if (!started) return call.reject(started.error());
  call.resolve(address);
}

void auth_login_url_command(Invoke& call) { start_sign_in(call, auth_login_url()); }

void auth_google_login_url_command(Invoke& call) { start_sign_in(call, auth_google_login_url()); }

void auth_handle_callback_url_command(Invoke& call) {
  auto url = shell::arg_string(call, "url");
  if (!url) return call.reject(url.error());
  auto stored = auth_handle_callback_url(*url);
  if (!stored) return call.reject(stored.error());
  call.resolve(nullptr);
}

// Waits on the network, so it answers from the runtime, not the main thread.
void get_account_command(Invoke& call) {
  // The task takes its own copy of the call, since this handler returns without waiting for the
  // answer.
  call.app().runtime().spawn([call] {
    // Taking the prepared read empties its slot, so a second call with no new dictation in between
    // passes null. The temporary shared pointer lives to the end of this full expression and so
    // keeps the raw pointer valid during the call.
    auto account = get_account(service_of(call.app()), take_prepared_account(call.app()).get());
    if (!account) return call.reject(account.error());
    call.resolve(to_json(*account));
  });
}

// A text of the recent list, which the user copies to paste it elsewhere.
void copy_text(Invoke& call) {
  auto text = shell::arg_string(call, "text");
  if (!text) return call.reject(text.error());
  auto copied = shell::copy_to_clipboard(*text);
  if (!copied) return call.reject(copied.error());
  call.resolve(nullptr);
}

struct Command {
  const char* name;
  void (*handler)(Invoke&);
};

const Command kCommands[] = {
    {"get_hotkey", get_hotkey},
    {"set_hotkey", set_hotkey},
    {"get_locale", get_locale},
    {"set_locale", set_locale},
    {"auth_status", auth_status_command},
    {"auth_sign_out", auth_sign_out_command},
    {"auth_login_url", auth_login_url_command},
    {"auth_google_login_url", auth_google_login_url_command},
    {"auth_handle_callback_url", auth_handle_callback_url_command},
    {"get_account", get_account_command},
    {"get_dictations", get_dictations},
    {"retry_dictation", retry_dictation},
    {"discard_dictation", discard_dictation},
    {"copy_text", copy_text},
    {"get_microphones", get_microphones_command},
    {"get_microphone", get_microphone_command},
    {"set_microphone", set_microphone_command},
    {"get_sounds", get_sounds_command},
    {"set_sounds", set_sounds_command},
};

}  // namespace

shell::Settings shell_settings() {
  shell::Settings s;
  s.product_name = "Kalvora";
  s.version = deployment::VERSION;
  s.app_id = deployment::APP_ID;
  s.window.label = kMainWindow;
  s.window.title = "Kalvora";
  s.window.width = 380;
  s.window.height = 460;
  s.window.min_width = 320;
  s.window.min_height = 380;
  s.csp = std::string("default-src 'self'; img-src 'self' data: https:; style-src 'self' 'unsafe-inline'; ") +
          "script-src 'self'; connect-src 'self' ipc: http://ipc.localhost " + deployment::SERVICE_URL + " " +
          deployment::CODE_HOST_ORIGIN;
  s.permissions = {"core:default",
                   "opener:allow-open-url",
                   "opener:allow-reveal-item-in-dir",
                   "deep-link:allow-get-current",
                   "updater:allow-check",
                   "updater:allow-download",
                   "updater:allow-install",
                   "updater:allow-download-and-install",
                   "process:allow-restart",
                   "a11y:allow-announce"};
  s.deep_link_schemes = {"kalvora"};
  s.update_endpoint = std::string(deployment::SERVICE_URL) +
                      "/api/update/check?current_version={{current_version}}&target={{target}}&arch={{arch}}";
  s.update_pubkey = deployment::UPDATE_PUBKEY;
  s.updated_by = deployment::UPDATED_BY;
  return s;
}

// True means that a command of that name was found, not that it succeeded: a rejected call and a
// get_account still waiting for its answer both give true. An unknown name gives false and leaves
// the call unanswered.
bool dispatch(shell::Invoke& call) {
  for (const auto& c : kCommands)
    if (call.command() == c.name) {
      c.handler(call);
      return true;
    }
  return false;
}

shell::Result<void> setup(const shell::AppHandle& app) {
  // 1. The "kalvora" scheme must reach this program.
  if (auto r = app.register_deep_link_schemes(); !r) return r;

  // 2. The tray.
  auto icon = tray::build(app);
  if (!icon) return shell::err(icon.error());

  // 3. The tray follows the dictation cycle, whatever the events carry.
  tray::follow_dictation(app, *icon);

  // The sound server: the microphone list and the dictation sounds. Before
  // the hotkey worker, whose key presses use it.
  start_sound_server(app);

  // 4. The hotkey worker. This platform has no key hook, which register
  // reports; nothing else depends on the hook, so start-up goes on and says so.
  if (auto r = register_hotkey(app); !r) std::fprintf(stderr, "[hotkey] %s\n", r.error().c_str());
  // The typer is chosen now, not at the first dictation: a virtual keyboard
  // needs to be on the seat before its first key.
  std::fprintf(stderr, "[typing] %s\n", shell::text_typer_report().c_str());

  // 5. The main window's icon and close handling.
  if (auto window = app.get_window(kMainWindow)) {
    (void)window->set_icon(tray::image(tray::State::Idle));
    window->on_window_event([](const shell::Window& w, shell::WindowEvent& event) {
      if (event.kind != shell::WindowEvent::Kind::CloseRequested) return;
      event.prevent_close();
      (void)w.hide();
    });
  }
  return shell::ok();
}

void on_second_launch(const shell::AppHandle& app, const std::vector<std::string>& argv, const std::string&) {
  // A key binding's command: the window stays as it is.
  if (auto verb = dictate_verb(argv); verb && *verb) {
    // Its sender has told the user it was not taken: acting on it now would
    // start or stop a dictation nobody asked for at this moment.
    if (dictate_given_up(argv, monotonic_ms())) {
      std::fprintf(stderr, "[hotkey] a --dictate that came after its sender gave up on it was left out\n");
      return;
    }
    return dictate(**verb, dictate_session(argv));
  }
  app.handle_deep_link_arguments(argv);
  // A start at login while the program already runs leaves the window be.
  if (std::find(argv.begin() + (argv.empty() ? 0 : 1), argv.end(), "--hidden") != argv.end()) return;
  if (auto window = app.get_window(kMainWindow)) {
    (void)window->show();
    (void)window->set_focus();
  }
}

void run(const Options& options) {
  shell::Builder builder;
  builder.single_instance(on_second_launch);
  Config config = load();
  auto state = std::make_shared<AppState>(config.hotkey_vk, config.locale);
  state->microphone.value = config.microphone;
  state->sounds.store(config.sounds);
  if (!builder.manage(state)) fatal("the application state could not be registered");
  builder.opener().deep_link().updater().process();
  builder.invoke_handler(dispatch).setup(setup).launch_check(check_launch);
  shell::Context context = build_context_on_big_stack(options);
  auto result = builder.run(std::move(context));
  fatal("error while running application: " + result.error());
}

}  // namespace kalvora
