#pragma once
#include <glib.h>

#include <functional>
#include <thread>

namespace shell::detail {

// A thread running a GLib main context of its own, so that what a backend
// serves (portal signals, a clipboard given back) is dispatched whatever the
// caller's threads do.
class LoopThread {
 public:
  LoopThread();
  // Stops the loop and joins the thread; work still posted is dropped.
  ~LoopThread();
  LoopThread(const LoopThread&) = delete;
  LoopThread& operator=(const LoopThread&) = delete;

  GMainContext* context() const { return context_; }
  // Runs `work` on the loop's thread and waits for it; runs it at once when
  // called from that thread. Any thread.
  void run(const std::function<void()>& work);
  // Runs `work` on the loop's thread later. Any thread.
  void post(std::function<void()> work);

 private:
  GMainContext* context_;
  GMainLoop* loop_;
  std::thread thread_;
};

}  // namespace shell::detail
