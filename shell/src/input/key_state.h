#pragma once
// What every key hook shares, whatever its transport: the caller's callbacks,
// which must never throw into the hook's loop (or into C), and whether the
// chosen key is held, which a typer waits on before it types.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <utility>

#include "shell/keyhook.h"

namespace shell::detail {

class KeyState {
 public:
  explicit KeyState(KeyHookCallbacks callbacks) : callbacks_(std::move(callbacks)) {}

  // Reports the edge, once: a Down while the key is held (a repeat, a second
  // key of the same choice) and an Up while it is not are dropped. The key is
  // held from before its Down is reported until after its Up is, so whoever
  // waits for the key to come up finds its Up already handled. The hook's
  // thread only; true when the edge was reported.
  bool report(KeyEdge edge) {
    const bool down = edge == KeyEdge::Down;
    {
      std::lock_guard<std::mutex> guard(lock_);
      if (held_ == down) return false;
    }
    if (down) mark(true);
    try {
      callbacks_.on_key(edge);
    } catch (...) {
    }
    if (!down) mark(false);
    return true;
  }

  // Any thread.
  bool held() const {
    std::lock_guard<std::mutex> guard(lock_);
    return held_;
  }

  // True when no reported key is down, at once or within `limit`. Any thread.
  bool wait_until_up(std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> lock(lock_);
    return changed_.wait_for(lock, limit, [this] { return !held_; });
  }

  // The choice as the caller says it now, or `fallback` where asking threw.
  std::uint32_t chosen_key(std::uint32_t fallback) const {
    try {
      return callbacks_.chosen_key();
    } catch (...) {
      return fallback;
    }
  }

  void problem(const std::string& text) const {
    try {
      callbacks_.on_problem(text);
    } catch (...) {
    }
  }

  void bound(const std::string& trigger) const {
    try {
      if (callbacks_.on_bound) callbacks_.on_bound(trigger);
    } catch (...) {
    }
  }

 private:
  void mark(bool held) {
    {
      std::lock_guard<std::mutex> guard(lock_);
      held_ = held;
    }
    changed_.notify_all();
  }

  const KeyHookCallbacks callbacks_;
  mutable std::mutex lock_;
  std::condition_variable changed_;
  bool held_ = false;
};

}  // namespace shell::detail
