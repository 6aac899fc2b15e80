#include "input/x11_own_typing.h"

namespace shell::detail {

namespace {

using Clock = std::chrono::steady_clock;

std::atomic<int> runs{0};
std::atomic<Clock::rep> last_end{0};

}  // namespace

OwnTyping::OwnTyping() { runs.fetch_add(1); }

OwnTyping::~OwnTyping() {
  last_end.store(Clock::now().time_since_epoch().count());
  runs.fetch_sub(1);
}

bool OwnTyping::now() {
  if (runs.load() > 0) return true;
  const Clock::time_point ended{Clock::duration(last_end.load())};
  return last_end.load() != 0 && Clock::now() - ended < grace;
}

}  // namespace shell::detail
