#pragma once
// Canonical 44-byte-header PCM WAV, mono, 16-bit, in memory.
#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "result.h"

namespace kalvora {

Result<std::vector<std::uint8_t>> encode_wav(std::span<const std::int16_t> samples,
                                             std::uint32_t sample_rate);

// The 44 bytes in front of `samples` samples; with them, written as signed
// 16-bit little-endian numbers, it is what encode_wav returns. For an upload
// that sends the samples from where they are instead of copying them into a
// file. Fails as encode_wav does.
inline constexpr std::size_t WAV_HEADER_BYTES = 44;
Result<std::array<std::uint8_t, WAV_HEADER_BYTES>> wav_header(std::size_t samples, std::uint32_t sample_rate);

}  // namespace kalvora
