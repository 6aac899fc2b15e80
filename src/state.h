#pragma once
// The one record of shared state, kept by the shell's state store for the
// life of the process.
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#include "recorder.h"

namespace kalvora {

template <class T>
struct Locked {
  std::mutex lock;
  T value;
};

struct AppState {
  AppState(std::uint32_t hotkey, std::string lang) : hotkey_vk(hotkey) { locale.value = std::move(lang); }

  // Lock order: recorder, then the recorder's buffer. locale is never held
  // together with recorder.
  Locked<Recorder> recorder;
  Locked<std::string> locale;
  std::atomic<std::uint32_t> hotkey_vk;
  // The chosen microphone (the sound server's source name; empty for the
  // desktop's default) and whether the dictation sounds play. Never held
  // together with recorder.
  Locked<std::string> microphone;
  std::atomic<bool> sounds{true};
};

}  // namespace kalvora
