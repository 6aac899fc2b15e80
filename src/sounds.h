#pragma once
// The dictation sounds, made by the build (cmake/make_sounds.cpp): 16-bit
// mono samples at kSoundRate.
#include <cstdint>
#include <span>

#include "sound_server.h"

namespace kalvora {

inline constexpr std::uint32_t kSoundRate = 48000;

std::span<const std::int16_t> sound_samples(Sound sound);

}  // namespace kalvora
