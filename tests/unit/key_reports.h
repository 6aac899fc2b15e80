/*
 * Collects what a key hook reports through its callbacks, which may run on the hook's thread, and
 * gives a test copies taken under the same lock.
 */
#pragma once
// What a key hook reported to its callbacks, for the key hook tests.
#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "shell/keyhook.h"

namespace kalvora::testing {

struct KeyReports {
  std::mutex lock;
  std::vector<shell::KeyEdge> edges;
  std::vector<std::string> problems;
  std::vector<std::string> bound;
  // Atomic because the hook asks for it through a callback that takes no lock, so a test can
  // change the key while the hook runs.
  std::atomic<std::uint32_t> vk;

  explicit KeyReports(std::uint32_t chosen) : vk(chosen) {}

  shell::KeyHookCallbacks callbacks() {
    // The lambdas keep a pointer to this object, so it must outlive the hook that holds them.
    return {[this] { return vk.load(); },
            [this](shell::KeyEdge e) {
              std::lock_guard<std::mutex> g(lock);
              edges.push_back(e);
            },
            [this](const std::string& p) {
              std::lock_guard<std::mutex> g(lock);
              problems.push_back(p);
            },
            [this](const std::string& b) {
              std::lock_guard<std::mutex> g(lock);
              bound.push_back(b);
            }};
  }
  std::vector<shell::KeyEdge> edges_now() {
    std::lock_guard<std::mutex> g(lock);
    return edges;
  }
  // Ends each problem with a newline; no problems give an empty string.
  std::string problems_now() {
    std::lock_guard<std::mutex> g(lock);
    std::string all;
    for (const auto& p : problems) all += p + "\n";
    return all;
  }
  std::vector<std::string> bound_now() {
    std::lock_guard<std::mutex> g(lock);
    return bound;
  }
};

}  // namespace kalvora::testing
