/*
 * Builds a mono 16-bit PCM WAV in memory, with integers stored low byte first. encode_wav has
 * wav_header check the limits and lay out the header, then appends the samples through the same
 * put_u16 the header uses. The header depends on the sample count and rate alone, so it can be
 * made without the samples. A failed check comes back as an error Result before sample data is
 * copied.
 */
#include "wav.h"

#include <algorithm>
#include <string>

namespace kalvora {

namespace {

constexpr std::uint16_t channels = 1;
constexpr std::uint16_t bits_per_sample = 16;
constexpr std::uint16_t block_align = channels * bits_per_sample / 8;

void put_u16(std::vector<std::uint8_t>& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v & 0xff));
  out.push_back(static_cast<std::uint8_t>(v >> 8));
}

void put_u32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<std::uint8_t>((v >> shift) & 0xff));
}

void put_tag(std::vector<std::uint8_t>& out, const char (&tag)[5]) { out.insert(out.end(), tag, tag + 4); }

}  // namespace

Result<std::array<std::uint8_t, WAV_HEADER_BYTES>> wav_header(std::size_t samples,
                                                              std::uint32_t sample_rate) {
  if (sample_rate == 0) return err("sample rate must not be 0");
  // The RIFF length field is 32 bits and counts 36 header bytes as well.
  if (samples > (0xffffffffull - 36) / block_align) return err("too many samples for a WAV file");
  // Widened before multiplying: in 32 bits a rate of 0x80000000 would wrap to 0 and pass the check
  // below.
  const std::uint64_t byte_rate = std::uint64_t{sample_rate} * block_align;
  if (byte_rate > 0xffffffffull) return err("sample rate too high for a WAV file");
  // The cast loses nothing: at most 2147483629 samples get here, or 4294967258 bytes, and adding
  // 36 still fits 32 bits.
  const auto data_bytes = static_cast<std::uint32_t>(samples * block_align);
  if (data_bytes % block_align != 0) return err("data length is not a whole number of frames");

  std::vector<std::uint8_t> out;
  out.reserve(WAV_HEADER_BYTES);
  put_tag(out, "RIFF");
  put_u32(out, 36 + data_bytes);
  put_tag(out, "WAVE");
  put_tag(out, "fmt ");
  put_u32(out, 16);
  put_u16(out, 1);
  put_u16(out, channels);
  put_u32(out, sample_rate);
  put_u32(out, static_cast<std::uint32_t>(byte_rate));
  put_u16(out, block_align);
  put_u16(out, bits_per_sample);
  put_tag(out, "data");
  put_u32(out, data_bytes);
  std::array<std::uint8_t, WAV_HEADER_BYTES> header{};
  // The fields above add up to exactly 44 bytes; with more, this copy would run past the array.
  std::copy(out.begin(), out.end(), header.begin());
  return header;
}

Result<std::vector<std::uint8_t>> encode_wav(std::span<const std::int16_t> samples,
                                             std::uint32_t sample_rate) {
  auto header = wav_header(samples.size(), sample_rate);
  if (!header) return err(std::move(header).error());
  std::vector<std::uint8_t> out;
  out.reserve(WAV_HEADER_BYTES + samples.size() * block_align);
  out.insert(out.end(), header->begin(), header->end());
  // The cast keeps the bits: -2 becomes 0xfffe, stored as fe ff.
  for (std::int16_t s : samples) put_u16(out, static_cast<std::uint16_t>(s));
  return out;
}

}  // namespace kalvora
