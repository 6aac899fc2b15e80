/*
 * Runs a GLib main loop on its own thread; post() hands it heap-held closures, and run() posts one
 * and blocks on a promise until it has finished.
 */
#include "input/loop_thread.h"

#include <future>

#include "app/tsan_handoff.h"

namespace shell::detail {

LoopThread::LoopThread() : context_(g_main_context_new()), loop_(g_main_loop_new(context_, FALSE)) {
  std::promise<void> started;
  auto ready = started.get_future();
  thread_ = std::thread([this, &started] {
    g_main_context_push_thread_default(context_);
    started.set_value();
    g_main_loop_run(loop_);
    g_main_context_pop_thread_default(context_);
  });
  // The new thread uses the local promise by reference, so this frame must last until it is set.
  ready.wait();
}

LoopThread::~LoopThread() {
  // Posted, so that it runs inside the loop: a quit made before g_main_loop_run() would be lost.
  post([this] { g_main_loop_quit(loop_); });
  thread_.join();
  g_main_loop_unref(loop_);
  g_main_context_unref(context_);
}

void LoopThread::post(std::function<void()> work) {
  auto* box = new std::function<void()>(std::move(work));
  handing_over(box);
  // When the caller is already the loop's thread, GLib runs the work before this returns.
  g_main_context_invoke_full(
      context_, G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        taking_over(data);
        try {
          (*static_cast<std::function<void()>*>(data))();
        } catch (...) {
        }
        return G_SOURCE_REMOVE;
      },
      box,
      [](gpointer data) {
        // Also reached for work that never ran, when its source is destroyed with the context.
        taking_over(data);
        delete static_cast<std::function<void()>*>(data);
      });
}

void LoopThread::run(const std::function<void()>& work) {
  if (thread_.get_id() == std::this_thread::get_id()) return work();
  std::promise<void> done;
  auto finished = done.get_future();
  post([&] {
    work();
    done.set_value();
  });
  finished.wait();
}

}  // namespace shell::detail
