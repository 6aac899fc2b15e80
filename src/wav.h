#pragma once
// Canonical 44-byte-header PCM WAV, mono, 16-bit, in memory.
#include <cstdint>
#include <span>
#include <vector>

#include "result.h"

namespace kalvora {

Result<std::vector<std::uint8_t>> encode_wav(std::span<const std::int16_t> samples, std::uint32_t sample_rate);

}  // namespace kalvora
