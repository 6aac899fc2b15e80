/*
 * Holds one process-wide registry, guarded by a single mutex, behind the static OwnKeys methods.
 * Noted key events wait there until they are taken or expire, while reserved and lent keycodes
 * stay until a caller changes them.
 */
#include "input/x11/own_keys.h"

#include <algorithm>
#include <deque>
#include <mutex>
#include <set>

namespace shell::detail {

namespace {

using Clock = std::chrono::steady_clock;

struct Note {
  unsigned keycode;
  bool press;
  Clock::time_point at;
};

struct Registry {
  std::mutex lock;
  std::deque<Note> notes;  // oldest first
  std::vector<unsigned> reserved;
  std::set<unsigned> lent;
};

Registry& registry() {
  static auto* r = new Registry();  // outlives every thread that types
  return *r;
}

// The caller must hold r.lock. Only the front is examined, so a note goes once those before it
// have gone; one exactly 2000 ms old stays.
void forget_old(Registry& r, Clock::time_point now) {
  while (!r.notes.empty() && now - r.notes.front().at > OwnKeys::expiry) r.notes.pop_front();
}

}  // namespace

void OwnKeys::note(unsigned keycode, bool press) {
  auto& r = registry();
  const auto now = Clock::now();
  std::lock_guard<std::mutex> guard(r.lock);
  forget_old(r, now);
  r.notes.push_back({keycode, press, now});
}

bool OwnKeys::take(unsigned keycode, bool press) {
  auto& r = registry();
  std::lock_guard<std::mutex> guard(r.lock);
  forget_old(r, Clock::now());
  // Takes the oldest match and just that one: two noted presses need two takes, and a pending
  // press does not answer for a release.
  const auto it = std::find_if(r.notes.begin(), r.notes.end(),
                               [&](const Note& n) { return n.keycode == keycode && n.press == press; });
  if (it == r.notes.end()) return false;
  r.notes.erase(it);
  return true;
}

void OwnKeys::set_reserved(std::vector<unsigned> codes) {
  auto& r = registry();
  std::lock_guard<std::mutex> guard(r.lock);
  // Replaces the whole list, so a caller passes every reserved code each time.
  r.reserved = std::move(codes);
}

std::vector<unsigned> OwnKeys::reserved() {
  auto& r = registry();
  std::lock_guard<std::mutex> guard(r.lock);
  // The copy is made under the lock, so the caller can walk it without holding anything.
  return r.reserved;
}

}  // namespace shell::detail

namespace shell::detail {

void OwnKeys::set_lent(unsigned keycode, bool lent) {
  auto& r = registry();
  std::lock_guard<std::mutex> guard(r.lock);
  if (lent) {
    r.lent.insert(keycode);
  } else {
    // Lending is not counted: one erase undoes repeated inserts, and erasing a key that was not
    // lent does nothing.
    r.lent.erase(keycode);
  }
}

bool OwnKeys::lent(unsigned keycode) {
  auto& r = registry();
  std::lock_guard<std::mutex> guard(r.lock);
  return r.lent.count(keycode) != 0;
}

}  // namespace shell::detail
