#include "wav.h"

#include <string>

namespace kalvora {

namespace {

constexpr std::size_t header_bytes = 44;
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

void patch_u32(std::vector<std::uint8_t>& out, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out[at + i] = static_cast<std::uint8_t>((v >> (8 * i)) & 0xff);
}

void put_tag(std::vector<std::uint8_t>& out, const char (&tag)[5]) { out.insert(out.end(), tag, tag + 4); }

}  // namespace

Result<std::vector<std::uint8_t>> encode_wav(std::span<const std::int16_t> samples,
                                             std::uint32_t sample_rate) {
  if (sample_rate == 0) return err("sample rate must not be 0");
  // The RIFF length field is 32 bits and counts 36 header bytes as well.
  if (samples.size() > (0xffffffffull - 36) / block_align) return err("too many samples for a WAV file");
  const std::uint64_t byte_rate = std::uint64_t{sample_rate} * block_align;
  if (byte_rate > 0xffffffffull) return err("sample rate too high for a WAV file");

  std::vector<std::uint8_t> out;
  out.reserve(header_bytes + samples.size() * block_align);
  put_tag(out, "RIFF");
  put_u32(out, 0);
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
  put_u32(out, 0);

  std::uint32_t data_bytes = 0;
  for (std::int16_t s : samples) {
    put_u16(out, static_cast<std::uint16_t>(s));
    data_bytes += 2;
  }

  if (data_bytes % block_align != 0) return err("data length is not a whole number of frames");
  patch_u32(out, 4, 36 + data_bytes);
  patch_u32(out, 40, data_bytes);
  return out;
}

}  // namespace kalvora
