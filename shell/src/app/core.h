#pragma once
// The shell's private application record. One per process (or per headless
// handle in tests); AppHandle, Window and the facilities all point at it.
#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <typeindex>
#include <unordered_map>
#include <vector>

#include "shell/app.h"

typedef struct _GtkWidget GtkWidget;
typedef struct _WebKitWebView WebKitWebView;
typedef struct _WebKitWebContext WebKitWebContext;
typedef struct _GtkApplication GtkApplication;

namespace shell::detail {

class ThreadPool final : public Runtime {
 public:
  ThreadPool();
  ~ThreadPool() override;
  void spawn(std::function<void()> task) override;

 private:
  // Shared with the workers, which are detached: a worker may be the one that
  // drops the last handle of the application, so nobody joins it.
  struct Shared {
    std::mutex lock;
    std::condition_variable wake;
    std::deque<std::function<void()>> queue;
    std::size_t idle = 0;
    bool stopping = false;
  };
  static void worker(std::shared_ptr<Shared> shared);
  std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
};

struct WindowRecord {
  std::string label;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  std::vector<std::function<void(const Window&, WindowEvent&)>> handlers;
};

struct TrayCore;

enum class Facility { SingleInstance, Opener, DeepLink, Updater, Process };

struct UpdaterState;
class Announcer;

struct AppCore : std::enable_shared_from_this<AppCore> {
  Settings settings;
  bool headless = false;

  // State store.
  std::mutex state_lock;
  std::unordered_map<std::type_index, std::shared_ptr<void>> states;

  // Event bus: in-process listeners, and which events the page listens to.
  std::mutex bus_lock;
  std::uint64_t next_listener = 1;
  std::map<ListenerId, std::pair<std::string, std::function<void(const Json&)>>> listeners;
  std::map<std::uint64_t, std::string> page_listeners;  // page handler id -> event (main thread)

  ThreadPool runtime;

  // Builder inputs.
  std::vector<Facility> facilities;
  SecondLaunch on_second_launch;
  Dispatcher dispatcher;
  SetupStep setup;
  LaunchCheck launch_check;

  // Main-thread state.
  std::thread::id main_thread;
  GtkApplication* gtk_app = nullptr;
  WebKitWebContext* web_context = nullptr;
  std::map<std::string, WindowRecord> windows;
  std::vector<std::shared_ptr<TrayCore>> trays;  // kept for the life of the process
  std::optional<std::vector<std::string>> start_links;
  std::string bridge_key;
  std::string resource_root;
  bool automation = false;
  bool trace_startup = false;
  // With trace_startup: the CSS selector of the view whose first painted frame
  // is reported; empty reports the first frame after the page's load event.
  std::string trace_first_view;
  bool setup_done = false;
  int exit_status = 0;
  std::vector<std::string> argv;
  std::shared_ptr<UpdaterState> updater;  // made by the first updater call (main thread)
  std::shared_ptr<Announcer> announcer;   // made by the first announcement (main thread)

  bool has(Facility f) const;
  bool on_main_thread() const;
  void post(std::function<void()> fn);
  // Delivers an event to the page of every window (main thread only).
  void deliver_to_page(const std::string& event, const std::string& payload_json);
};

// Facility commands from the page ("plugin:..."): checked against the
// permissions first. Answers the call itself.
void dispatch_facility(AppCore& core, Invoke& call);
bool permitted(const Settings& settings, std::string_view command);

// The self-update facility's commands ("plugin:updater|<op>").
void dispatch_updater(AppCore& core, Invoke& call, const std::string& op);

// Deep links.
std::vector<std::string> deep_links_in(const Settings& settings, const std::vector<std::string>& argv);

// Drops relative values of the XDG base directory variables, as the desktop's
// convention asks. Called once at start, before any thread exists.
void ignore_relative_base_directories();
// Keeps WebKit from preparing a renderer the view never uses. Same timing.
void skip_unused_webkit_renderer();

// The running program's own file; empty if it cannot be found.
std::string self_exe();
// The AppImage this program runs from, empty when it runs from none. The
// runtime sets APPIMAGE and APPDIR for the program in its image, and every
// program started from there inherits them: run from a terminal or editor
// that is itself an AppImage, this program would be handed that one's. So
// APPIMAGE counts only when this program's own file lies inside APPDIR.
std::string own_appimage();
// What an AppImage's runtime sets for the program in its image. A program
// this one starts is not in any image of ours: it gets its own values from
// its own runtime, or none.
inline constexpr const char* kAppImageVariables[] = {"APPIMAGE", "APPDIR", "ARGV0"};
// A desktop entry's Exec argument that reads back as `arg`.
std::string exec_argument(const std::string& arg);
// The file that starts this program again: the AppImage it runs from, if any
// (its own file is then inside a mount that goes away with it), otherwise its
// own file.
std::string program_file();
// program_file() as a desktop entry's Exec argument. A line break would end
// the Exec line, and GIO looks for the program before it undoes the "%%" of
// a percent sign, so it would not load the entry: such a path is refused
// rather than written wrongly.
Result<std::string> program_exec_argument();
// Writes a desktop entry (the text of its file) to `dir`/`file_name`,
// creating the folder; returns the file's path.
Result<std::string> write_desktop_entry(const std::string& dir, const std::string& file_name,
                                        const std::string& entry);

extern const char kRuntimeJs[];

}  // namespace shell::detail
