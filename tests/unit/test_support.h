#pragma once
// Small helpers the unit tests share.
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

namespace kalvora::testing {

// Waits up to five seconds for a condition set by another thread.
template <class Pred>
bool eventually(Pred pred) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (std::chrono::steady_clock::now() < deadline) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return pred();
}

// Which environment tests/fixtures/with-secret-service made for this run:
// "keyring", "no-service", "no-bus", or empty when run outside it.
inline std::string fixture_mode() {
  const char* mode = std::getenv("KALVORA_SECRET_FIXTURE");
  return mode ? mode : "";
}

}  // namespace kalvora::testing
