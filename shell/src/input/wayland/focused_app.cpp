/*
 * Finds out whether the focused window runs Chromium by handing three results along: the tree sway
 * sends over its socket, the process id of the focused node in it, and the text of that process's
 * memory map. A step that yields nothing ends the chain with false, so false also stands for
 * "cannot be told". The steps that parse text take it as an argument and touch no socket or file.
 */
#include "input/wayland/focused_app.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

namespace shell::detail {

namespace {

// sway's IPC: "i3-ipc", then the payload's length and the message's type as
// 32-bit numbers in the machine's order, then the payload.
constexpr char kMagic[] = {'i', '3', '-', 'i', 'p', 'c'};
constexpr std::uint32_t kGetTree = 4;
// Six bytes of magic and two 32-bit numbers make 14; kMagic has no terminating null that sizeof
// would count.
constexpr std::size_t kHeader = sizeof kMagic + 8;
// A tree is a few kilobytes a window; more than this is no answer of sway's.
constexpr std::uint32_t kMaxTree = 64u << 20;
constexpr std::chrono::milliseconds kAnswerLimit{1000};

using Clock = std::chrono::steady_clock;

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// Reads or writes all of `size` bytes before the deadline.
bool transfer(int fd, char* data, std::size_t size, bool writing, Clock::time_point deadline) {
  for (std::size_t done = 0; done < size;) {
    // Worked out anew each round, so an answer that comes in many small pieces still keeps to the
    // one deadline; a remainder under 1 ms truncates to 0 and counts as expired.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    pollfd p{fd, static_cast<short>(writing ? POLLOUT : POLLIN), 0};
    if (poll(&p, 1, static_cast<int>(left)) <= 0) return false;
    // MSG_NOSIGNAL makes a peer that has gone an error here instead of a SIGPIPE, which by default
    // ends the process. A recv of 0 means the peer closed with bytes still due, so it fails too.
    const ssize_t n =
        writing ? send(fd, data + done, size - done, MSG_NOSIGNAL) : recv(fd, data + done, size - done, 0);
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

std::optional<std::string> sway_tree() {
  const char* path = std::getenv("SWAYSOCK");
  if (!path || !*path) return std::nullopt;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // strcpy also writes the terminating null: of Linux's 108-byte sun_path, a path may fill 107.
  if (std::strlen(path) >= sizeof address.sun_path) return std::nullopt;
  std::strcpy(address.sun_path, path);
  Fd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0 || connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
    return std::nullopt;
  const auto deadline = Clock::now() + kAnswerLimit;
  char header[kHeader];
  std::memcpy(header, kMagic, sizeof kMagic);
  const std::uint32_t request[2] = {0, kGetTree};
  std::memcpy(header + sizeof kMagic, request, sizeof request);
  if (!transfer(fd.get(), header, sizeof header, true, deadline)) return std::nullopt;
  if (!transfer(fd.get(), header, sizeof header, false, deadline)) return std::nullopt;
  std::uint32_t answer[2];
  std::memcpy(answer, header + sizeof kMagic, sizeof answer);
  // The length is checked before it sizes the string, as the 32-bit field could ask for nearly 4
  // GiB.
  if (std::memcmp(header, kMagic, sizeof kMagic) != 0 || answer[1] != kGetTree || answer[0] > kMaxTree)
    return std::nullopt;
  std::string tree(answer[0], '\0');
  if (!transfer(fd.get(), tree.data(), tree.size(), false, deadline)) return std::nullopt;
  return tree;
}

// Searches depth first, a node before its children and tiled children before floating ones. The
// result points into the caller's tree and is valid only as long as that is.
const nlohmann::json* focused_node(const nlohmann::json& node) {
  if (!node.is_object()) return nullptr;
  if (auto f = node.find("focused"); f != node.end() && f->is_boolean() && f->get<bool>()) return &node;
  for (const char* children : {"nodes", "floating_nodes"}) {
    auto list = node.find(children);
    if (list == node.end() || !list->is_array()) continue;
    for (const auto& child : *list)
      if (const auto* found = focused_node(child)) return found;
  }
  return nullptr;
}

}  // namespace

std::optional<int> focused_pid_in_sway_tree(std::string_view tree) {
  // With exceptions turned off by the last argument, malformed or empty text gives a discarded
  // value.
  const auto root = nlohmann::json::parse(tree.begin(), tree.end(), nullptr, false);
  if (root.is_discarded()) return std::nullopt;
  const auto* node = focused_node(root);
  if (!node) return std::nullopt;
  auto pid = node->find("pid");
  if (pid == node->end() || !pid->is_number_integer() || pid->get<long long>() <= 0) return std::nullopt;
  return static_cast<int>(pid->get<long long>());
}

bool maps_show_chromium(std::string_view maps) {
  // The slash makes the whole file name count: "/opt/app/resources.pak" matches, a name ending in
  // "_resources.pak" does not.
  constexpr std::string_view kPack = "/resources.pak";
  constexpr std::string_view kDeleted = " (deleted)";
  while (!maps.empty()) {
    const auto end = maps.find('\n');
    std::string_view line = maps.substr(0, end);
    maps = end == std::string_view::npos ? std::string_view{} : maps.substr(end + 1);
    // A package update leaves the running browser's mapping marked deleted.
    if (line.size() >= kDeleted.size() && line.substr(line.size() - kDeleted.size()) == kDeleted)
      line.remove_suffix(kDeleted.size());
    if (line.size() >= kPack.size() && line.substr(line.size() - kPack.size()) == kPack) return true;
  }
  return false;
}

bool chromium_has_focus() {
  const auto tree = sway_tree();
  if (!tree) return false;
  const auto pid = focused_pid_in_sway_tree(*tree);
  if (!pid) return false;
  std::ifstream in("/proc/" + std::to_string(*pid) + "/maps");
  if (!in) return false;
  std::ostringstream maps;
  maps << in.rdbuf();
  return maps_show_chromium(maps.str());
}

}  // namespace shell::detail
