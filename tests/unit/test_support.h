#pragma once
// Small helpers the unit tests share.
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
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

// The local ports of this process's TCP connections to `port` that are up,
// as the kernel lists them: a client shows there once it has connected.
inline std::set<int> connections_to(int port) {
  std::set<int> ports;
  for (const char* table : {"/proc/self/net/tcp", "/proc/self/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // the column names
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state;
      fields >> slot >> local >> remote >> state;
      const auto colon = remote.rfind(':');
      if (colon != std::string::npos && std::stoi(remote.substr(colon + 1), nullptr, 16) == port &&
          state == "01")
        ports.insert(std::stoi(local.substr(local.rfind(':') + 1), nullptr, 16));
    }
  }
  return ports;
}

// The port of an "https://host:port" address.
inline int port_of(const std::string& url) { return std::stoi(url.substr(url.rfind(':') + 1)); }

}  // namespace kalvora::testing
