// The parts of the shell that need no display: state store, event bus,
// runtime, command calls and their argument decoding.
#include "app/core.h"
#include "app/tsan_handoff.h"

#include <glib.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <stdexcept>

namespace shell {

namespace detail {

// ---------------------------------------------------------------- runtime

ThreadPool::ThreadPool() = default;

// Does not wait for the workers: each holds its own reference to the shared record. A running task
// finishes first, while tasks still queued are dropped unrun. The flag is set under the lock so
// that a worker about to sleep cannot miss the wake-up.
ThreadPool::~ThreadPool() {
  {
    std::lock_guard<std::mutex> guard(shared_->lock);
    shared_->stopping = true;
  }
  shared_->wake.notify_all();
}

// The task is queued before the test, so it counts itself. A worker that was woken but has not run
// yet still counts as idle, hence the comparison with the whole queue: with one idle worker and
// one task already waiting, the new task gives 1 < 2 and a thread is started.
void ThreadPool::spawn(std::function<void()> task) {
  std::lock_guard<std::mutex> guard(shared_->lock);
  shared_->queue.push_back(std::move(task));
  // Tasks block on the network for up to their time-out, so a busy pool grows
  // rather than making a dictation wait behind an account refresh.
  if (shared_->idle < shared_->queue.size()) std::thread(worker, shared_).detach();
  shared_->wake.notify_one();
}

// Takes the shared record by value, which keeps the lock and the queue alive after the pool is
// gone. The lock is held everywhere except while a task runs and is destroyed.
void ThreadPool::worker(std::shared_ptr<Shared> shared) {
  std::unique_lock<std::mutex> guard(shared->lock);
  for (;;) {
    ++shared->idle;
    shared->wake.wait(guard, [&] { return shared->stopping || !shared->queue.empty(); });
    --shared->idle;
    // Tested before the queue is read, so stopping wins over tasks still waiting.
    if (shared->stopping) return;
    auto task = std::move(shared->queue.front());
    shared->queue.pop_front();
    guard.unlock();
    try {
      task();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "[shell] task failed: %s\n", e.what());
    } catch (...) {
      std::fprintf(stderr, "[shell] task failed\n");
    }
    // The task may hold the last handle of the application: let it go
    // before taking the pool's lock again.
    task = nullptr;
    guard.lock();
  }
}

// ---------------------------------------------------------------- core

bool AppCore::has(Facility f) const {
  for (auto x : facilities)
    if (x == f) return true;
  return false;
}

// A headless handle treats any thread as the main one, so synchronous calls run in place instead
// of waiting for a loop.
bool AppCore::on_main_thread() const { return headless || std::this_thread::get_id() == main_thread; }

namespace {
struct Posted {
  std::function<void()> fn;
};
// Exceptions end here because they must not unwind through GLib's C frames. The return value makes
// the source run once.
gboolean run_posted(gpointer data) {
  taking_over(data);
  auto* p = static_cast<Posted*>(data);
  try {
    p->fn();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "[shell] main-thread call failed: %s\n", e.what());
  } catch (...) {
    std::fprintf(stderr, "[shell] main-thread call failed\n");
  }
  return G_SOURCE_REMOVE;
}
// GLib calls this when the source goes away, whether or not it ran. The closure's captures are
// therefore destroyed either way, which run_on_main_thread_sync relies on to wake its caller.
void free_posted(gpointer data) {
  taking_over(data);
  delete static_cast<Posted*>(data);
}
}  // namespace

// On a thread that owns the default main context GLib calls the function at once, so `fn` may have
// run before this returns. Don't call it while holding a lock that `fn` takes.
void AppCore::post(std::function<void()> fn) {
  if (headless) {
    // No loop runs for a headless handle; its callers only need the effect.
    fn();
    return;
  }
  auto* posted = new Posted{std::move(fn)};
  // Has to come before the invoke: from then on the main thread may already have run and freed the
  // record.
  handing_over(posted);
  g_main_context_invoke_full(nullptr, G_PRIORITY_DEFAULT, run_posted, posted, free_posted);
}

}  // namespace detail

// ---------------------------------------------------------------- AppHandle

AppHandle AppHandle::headless(Settings settings) {
  auto core = std::make_shared<detail::AppCore>();
  core->settings = std::move(settings);
  core->headless = true;
  return AppHandle(core);
}

const Settings& AppHandle::settings() const { return core_->settings; }

// The first value of a type stays: a second one leaves the store unchanged and gives false.
bool AppHandle::manage_any(std::type_index type, std::shared_ptr<void> value) const {
  std::lock_guard<std::mutex> guard(core_->state_lock);
  return core_->states.emplace(type, std::move(value)).second;
}

// The returned pointer shares ownership, so the state can be used after the lock is released.
std::shared_ptr<void> AppHandle::state_any(std::type_index type) const {
  std::lock_guard<std::mutex> guard(core_->state_lock);
  auto it = core_->states.find(type);
  return it == core_->states.end() ? nullptr : it->second;
}

void AppHandle::missing_state(const char* type_name) {
  std::fprintf(stderr, "[shell] state of type %s was asked for but never managed\n", type_name);
  std::abort();
}

// Handlers are copied under the lock and called without it, on the caller's thread, so a handler
// may itself listen, unlisten or emit. One that throws does not stop the others.
void AppHandle::emit(const std::string& event, const Json& payload) const {
  std::vector<std::function<void(const Json&)>> targets;
  bool page_listens = false;
  {
    std::lock_guard<std::mutex> guard(core_->bus_lock);
    for (auto& [id, entry] : core_->listeners)
      if (entry.first == event) targets.push_back(entry.second);
    for (auto& [id, name] : core_->page_listeners)
      if (name == event) page_listens = true;
  }
  for (auto& fn : targets) {
    try {
      fn(payload);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "[shell] listener of %s failed: %s\n", event.c_str(), e.what());
    } catch (...) {
      std::fprintf(stderr, "[shell] listener of %s failed\n", event.c_str());
    }
  }
  if (page_listens && !core_->headless) {
    auto core = core_;
    // Serialised here, so the payload reference need not outlive the call. Invalid UTF-8 is
    // replaced because the default handling would throw.
    core_->post([core, event, text = payload.dump(-1, ' ', false, Json::error_handler_t::replace)] {
      core->deliver_to_page(event, text);
    });
  }
}

ListenerId AppHandle::listen(const std::string& event, std::function<void(const Json&)> handler) const {
  std::lock_guard<std::mutex> guard(core_->bus_lock);
  ListenerId id = core_->next_listener++;
  core_->listeners.emplace(id, std::make_pair(event, std::move(handler)));
  return id;
}

// An emit that has already copied its targets can still call the handler after this returns. An
// unknown id is ignored.
void AppHandle::unlisten(ListenerId id) const {
  std::lock_guard<std::mutex> guard(core_->bus_lock);
  core_->listeners.erase(id);
}

Runtime& AppHandle::runtime() const { return core_->runtime; }

void AppHandle::run_on_main_thread(std::function<void()> fn) const { core_->post(std::move(fn)); }

// Blocks until `fn` has run and rethrows what it threw. On the main thread it runs in place, since
// waiting there would block the loop that has to run it. The caller must not hold a lock that the
// main thread may need.
void AppHandle::run_on_main_thread_sync(const std::function<void()>& fn) const {
  if (core_->on_main_thread()) {
    fn();
    return;
  }
  struct Waiter {
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    std::exception_ptr thrown;
    void finish(std::exception_ptr e) {
      std::lock_guard<std::mutex> guard(m);
      // The first answer counts. After a normal call the destructor of Answer comes here too, and
      // its error is discarded.
      if (done) return;
      done = true;
      thrown = std::move(e);
      cv.notify_one();
    }
  };
  // Whatever happens to the call on the main thread (it throws, or its source
  // is dropped unrun when the loop ends), the caller is woken: the closure
  // answers in its destructor if it has not answered before.
  struct Answer {
    std::shared_ptr<Waiter> waiter;
    ~Answer() {
      if (waiter)
        waiter->finish(std::make_exception_ptr(std::runtime_error("the main loop dropped the call")));
    }
  };
  auto waiter = std::make_shared<Waiter>();
  auto answer = std::make_shared<Answer>();
  answer->waiter = waiter;
  // `fn` can be captured by reference because this frame stays until finish() is called, which
  // happens after `fn` has returned or thrown.
  core_->post([&fn, answer] {
    std::exception_ptr thrown;
    try {
      fn();
    } catch (...) {
      thrown = std::current_exception();
    }
    // Moved, so that the exception is owned by the caller alone from here:
    // it is freed where it is caught, not on this thread.
    answer->waiter->finish(std::move(thrown));
  });
  // Leaves the closure as the only owner. Were this reference kept, a dropped call would never
  // reach the destructor of Answer and the wait below would not end.
  answer.reset();
  std::unique_lock<std::mutex> guard(waiter->m);
  waiter->cv.wait(guard, [&] { return waiter->done; });
  std::exception_ptr thrown = std::move(waiter->thrown);
  guard.unlock();
  if (thrown) std::rethrow_exception(std::move(thrown));
}

// Each call of handle_deep_link_arguments that finds links replaces this list rather than adding
// to it.
std::optional<std::vector<std::string>> AppHandle::current_deep_links() const { return core_->start_links; }

// ---------------------------------------------------------------- Invoke

struct Invoke::Answer {
  std::mutex lock;
  bool answered = false;
  ReplyFn reply;
};

Invoke::Invoke(AppHandle app, std::string command, Json args, ReplyFn reply)
    : app_(std::move(app)),
      command_(std::move(command)),
      args_(std::move(args)),
      answer_(std::make_shared<Answer>()) {
  answer_->reply = std::move(reply);
}

// Only the first resolve or reject gets through; later ones are ignored. The reply function is
// moved out under the lock and called after its release, so it may take locks of its own or come
// back to this call without a deadlock.
void Invoke::resolve(Json value) const {
  ReplyFn fn;
  {
    std::lock_guard<std::mutex> guard(answer_->lock);
    if (answer_->answered) return;
    answer_->answered = true;
    fn = std::move(answer_->reply);
  }
  if (fn) fn(Reply{true, std::move(value), {}});
}

void Invoke::reject(std::string error) const {
  ReplyFn fn;
  {
    std::lock_guard<std::mutex> guard(answer_->lock);
    if (answer_->answered) return;
    answer_->answered = true;
    fn = std::move(answer_->reply);
  }
  if (fn) fn(Reply{false, nullptr, std::move(error)});
}

void Invoke::answer(Result<Json> result) const {
  if (result)
    resolve(std::move(result).value());
  else
    reject(std::move(result).error());
}

std::string command_not_found(std::string_view command) {
  return "Command " + std::string(command) + " not found";
}

std::string command_not_allowed(std::string_view command) {
  return "Command " + std::string(command) + " not allowed by ACL";
}

// ---------------------------------------------------------------- arguments

namespace {

// Describes a JSON value the way the decoding errors name it.
std::string unexpected_value(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return std::string("boolean `") + (v.get<bool>() ? "true" : "false") + "`";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
      return "integer `" + v.dump() + "`";
    case Json::value_t::number_float:
      return "floating point `" + v.dump() + "`";
    case Json::value_t::string:
      // dump() adds the quotes and escapes, so the text abc is named as string "abc".
      return "string " + v.dump();
    case Json::value_t::array:
      return "sequence";
    case Json::value_t::object:
      return "map";
    default:
      return "value";
  }
}

std::string invalid_args(std::string_view key, const std::string& command, const std::string& why) {
  return "invalid args `" + std::string(key) + "` for command `" + command + "`: " + why;
}

// Arguments that are not an object count as having no keys, so the caller reports a missing key. A
// key that is present with null is found, and fails later as "invalid type: null".
const Json* find_arg(const Invoke& call, std::string_view key) {
  const Json& args = call.args();
  if (!args.is_object()) return nullptr;
  auto it = args.find(std::string(key));
  return it == args.end() ? nullptr : &*it;
}

std::string missing_key(const Invoke& call, std::string_view key) {
  return invalid_args(key, call.command(),
                      "command " + call.command() + " missing required key " + std::string(key));
}

}  // namespace

Result<std::uint32_t> arg_u32(const Invoke& call, std::string_view key) {
  const Json* v = find_arg(call, key);
  if (!v) return err(missing_key(call, key));
  // The JSON library keeps signed and unsigned integers apart, and a non-negative number may be
  // stored as either. A float such as 5.0 is neither and is refused as a wrong type.
  if (v->is_number_unsigned() || (v->is_number_integer() && v->get<std::int64_t>() >= 0)) {
    auto n = v->get<std::uint64_t>();
    // Compared at 64 bits, before narrowing: 4294967295 passes, while 4294967296 is refused
    // instead of wrapping to 0.
    if (n > 0xFFFFFFFFull)
      return err(
          invalid_args(key, call.command(), "invalid value: integer `" + v->dump() + "`, expected u32"));
    return static_cast<std::uint32_t>(n);
  }
  if (v->is_number_integer())  // negative
    return err(invalid_args(key, call.command(), "invalid value: integer `" + v->dump() + "`, expected u32"));
  return err(invalid_args(key, call.command(), "invalid type: " + unexpected_value(*v) + ", expected u32"));
}

// Nothing is converted: the number 5 gives "invalid type: integer `5`, expected a string".
Result<std::string> arg_string(const Invoke& call, std::string_view key) {
  const Json* v = find_arg(call, key);
  if (!v) return err(missing_key(call, key));
  if (!v->is_string())
    return err(
        invalid_args(key, call.command(), "invalid type: " + unexpected_value(*v) + ", expected a string"));
  return v->get<std::string>();
}

// Takes JSON true and false alone; 0, 1 and the string "true" are refused as wrong types.
Result<bool> arg_bool(const Invoke& call, std::string_view key) {
  const Json* v = find_arg(call, key);
  if (!v) return err(missing_key(call, key));
  if (!v->is_boolean())
    return err(
        invalid_args(key, call.command(), "invalid type: " + unexpected_value(*v) + ", expected a boolean"));
  return v->get<bool>();
}

}  // namespace shell
