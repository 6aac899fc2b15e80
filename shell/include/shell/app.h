#pragma once
// Public face of the shell: what the product core may use. Nothing here knows
// about dictation; the core hands the shell one Settings record, a dispatcher
// for its commands, a setup step and its shared state.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <vector>

#include <nlohmann/json.hpp>

#include "shell/result.h"

namespace shell {

using Json = nlohmann::ordered_json;

namespace detail {
struct AppCore;
}

// Everything the shell needs to know about the program, built by the core.
struct WindowSettings {
  std::string label = "main";
  std::string title;
  int width = 800;
  int height = 600;
  int min_width = 0;
  int min_height = 0;
  bool resizable = true;
  bool maximizable = true;
  bool minimizable = true;
  bool closable = true;
  bool decorated = true;
  bool visible = true;
  bool focused = true;
  bool fullscreen = false;
  bool maximized = false;
  bool always_on_top = false;
  bool centered = false;
};

struct Settings {
  std::string product_name;
  std::string version;
  std::string app_id;  // reverse-domain; roots the single-instance bus name
  WindowSettings window;
  std::string csp;                       // sent as an HTTP header with every page resource
  std::vector<std::string> permissions;  // permission identifiers granted to the main window
  std::vector<std::string> deep_link_schemes;
  std::string update_endpoint;
  std::string update_pubkey;
  // Set where this copy cannot replace itself (a distribution package): how
  // it is updated instead, logged when a newer version is found. An AppImage
  // leaves it empty and offers the update in-app.
  std::string updated_by;
};

// 8-bit straight-alpha RGBA pixels, rows top to bottom.
struct Image {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> rgba;
};

// The context: settings plus where the embedded page lives. Built once at
// start-up; the page is a registered GResource tree under `resource_root`.
struct Context {
  Settings settings;
  std::string resource_root;  // e.g. "/app/kalvora/page"; "index.html" is the entry
};

// A small pool of worker threads for asynchronous commands and tasks.
// spawn() may be called from any thread; tasks must not throw (they are
// caught and logged at the pool's edge all the same).
class Runtime {
 public:
  virtual ~Runtime() = default;
  virtual void spawn(std::function<void()> task) = 0;
};

struct WindowEvent {
  enum class Kind { CloseRequested, Destroyed, Focused, Unfocused };
  Kind kind;
  // Only meaningful for CloseRequested: keep the window.
  void prevent_close() { close_prevented = true; }
  bool close_prevented = false;
};

class AppHandle;

// A window, found by label. Main thread only, except emit().
class Window {
 public:
  const std::string& label() const { return label_; }
  Result<void> show() const;
  Result<void> hide() const;
  Result<void> set_focus() const;
  Result<void> set_icon(const Image& icon) const;
  bool is_visible() const;
  void on_window_event(std::function<void(const Window&, WindowEvent&)> handler) const;
  // Emits to every listener (page and core), like AppHandle::emit. Any thread.
  Result<void> emit(const std::string& event, const Json& payload) const;

 private:
  friend class AppHandle;
  friend struct detail::AppCore;
  Window(std::shared_ptr<detail::AppCore> core, std::string label)
      : core_(std::move(core)), label_(std::move(label)) {}
  std::shared_ptr<detail::AppCore> core_;
  std::string label_;
};

using ListenerId = std::uint64_t;

// The application handle: cheap to copy, shared by commands, workers and
// listeners. Methods may be called from any thread unless marked otherwise.
class AppHandle {
 public:
  // An application with state store, event bus and runtime but no windows and
  // no page: for code that runs without a display (and for its tests).
  static AppHandle headless(Settings settings);

  const Settings& settings() const;

  // State store: one value per type. manage() refuses a second value of a type.
  template <class T>
  bool manage(std::shared_ptr<T> value) const {
    return manage_any(std::type_index(typeid(T)), std::static_pointer_cast<void>(std::move(value)));
  }
  template <class T>
  std::shared_ptr<T> try_state() const {
    return std::static_pointer_cast<T>(state_any(std::type_index(typeid(T))));
  }
  // The value must have been managed; asking for a missing type is a bug.
  template <class T>
  T& state() const {
    auto p = try_state<T>();
    if (!p) missing_state(typeid(T).name());
    return *p;
  }

  // Broadcast: in-process listeners run on the calling thread before this
  // returns; delivery to the page is posted to the main thread.
  void emit(const std::string& event, const Json& payload) const;
  ListenerId listen(const std::string& event, std::function<void(const Json&)> handler) const;
  void unlisten(ListenerId id) const;

  // Main thread only.
  std::optional<Window> get_window(const std::string& label) const;

  Runtime& runtime() const;

  // Runs `fn` on the main thread and returns at once.
  void run_on_main_thread(std::function<void()> fn) const;
  // Runs `fn` on the main thread and waits for it (runs inline when called
  // on the main thread). What `fn` throws is thrown here; a call the main
  // loop drops without running it throws std::runtime_error.
  void run_on_main_thread_sync(const std::function<void()>& fn) const;

  // Deep links. Main thread only.
  Result<void> register_deep_link_schemes() const;
  void handle_deep_link_arguments(const std::vector<std::string>& argv) const;
  std::optional<std::vector<std::string>> current_deep_links() const;

  // Opens a URL in the desktop's default handler for its scheme.
  Result<void> open_url(const std::string& url) const;

  // Ends the process with `status` (main thread).
  [[noreturn]] void exit(int status) const;
  // Starts the program file again (the AppImage when running from one) with
  // the same arguments and ends this process with status 0; returns only
  // when the new process could not be started. Main thread.
  Result<void> restart() const;

  explicit AppHandle(std::shared_ptr<detail::AppCore> core) : core_(std::move(core)) {}
  const std::shared_ptr<detail::AppCore>& core() const { return core_; }

 private:
  bool manage_any(std::type_index type, std::shared_ptr<void> value) const;
  std::shared_ptr<void> state_any(std::type_index type) const;
  [[noreturn]] static void missing_state(const char* type_name);
  std::shared_ptr<detail::AppCore> core_;
};

// One call from the page: a command name and a JSON object of arguments.
// Exactly one of resolve() or reject() answers it; both may be called from
// any thread, and later answers are ignored. Copies share the answer.
class Invoke {
 public:
  struct Reply {
    bool ok;
    Json value;         // when ok
    std::string error;  // when not ok
  };
  using ReplyFn = std::function<void(Reply)>;

  Invoke(AppHandle app, std::string command, Json args, ReplyFn reply);

  const std::string& command() const { return command_; }
  const Json& args() const { return args_; }
  const AppHandle& app() const { return app_; }

  void resolve(Json value) const;
  void reject(std::string error) const;
  // Answers with the result: a value resolves, an error text rejects.
  void answer(Result<Json> result) const;

 private:
  struct Answer;
  AppHandle app_;
  std::string command_;
  Json args_;
  std::shared_ptr<Answer> answer_;
};

// The core's command handler: returns whether it took the call.
using Dispatcher = std::function<bool(Invoke&)>;

// The texts the shell gives for calls it cannot serve.
std::string command_not_found(std::string_view command);
std::string command_not_allowed(std::string_view command);

// Decodes one named argument; on failure gives the "invalid args" text.
Result<std::uint32_t> arg_u32(const Invoke& call, std::string_view key);
Result<std::string> arg_string(const Invoke& call, std::string_view key);
Result<bool> arg_bool(const Invoke& call, std::string_view key);

using SecondLaunch =
    std::function<void(const AppHandle&, const std::vector<std::string>& argv, const std::string& cwd)>;
using SetupStep = std::function<Result<void>(const AppHandle&)>;
// Looks at a launch's arguments once it is known whether an instance runs
// already; a message refuses the launch, which prints it and ends with
// status 1 (arguments that only a running instance can act on, mistyped
// arguments). It may add arguments, which a running instance then receives
// with the others. Runs in the launching process, before any window.
using LaunchCheck =
    std::function<std::optional<std::string>(std::vector<std::string>& argv, bool first_instance)>;

// Assembles the shell. The facilities are added in the order they are called;
// single_instance() must come first.
class Builder {
 public:
  Builder();
  Builder& single_instance(SecondLaunch on_second_launch);
  Builder& opener();
  Builder& deep_link();
  Builder& updater();
  Builder& process();
  template <class T>
  bool manage(std::shared_ptr<T> value) {
    return app_.manage<T>(std::move(value));
  }
  Builder& invoke_handler(Dispatcher dispatcher);
  Builder& setup(SetupStep step);
  Builder& launch_check(LaunchCheck check);

  // Builds the shell with the context and runs the event loop on the calling
  // (main) thread. Returns only when the shell could not be built or its loop
  // could not start; a normal end leaves the process from inside the loop.
  Result<void> run(Context context);

  const AppHandle& handle() const { return app_; }

 private:
  AppHandle app_;
};

}  // namespace shell
