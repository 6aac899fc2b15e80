/*
 * Checks the bytes encode_wav makes from 16-bit mono samples, first against fixed bytes and header
 * fields, then by letting SoX decode a written file. Tests that expect success go through encode,
 * while the refusal test calls encode_wav itself because it needs the error. The round trip runs
 * sox and soxi through the shell, so both must be installed.
 */
#include "wav.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

namespace kalvora {
namespace {

std::uint32_t u32_at(const std::vector<std::uint8_t>& b, std::size_t at) {
  // A byte promotes to signed int, where 0x80 or more shifted by 24 would not fit, so the top byte
  // is widened first. Indexes are unchecked: callers assert the size beforehand.
  return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (std::uint32_t{b[at + 3]} << 24);
}
std::uint16_t u16_at(const std::vector<std::uint8_t>& b, std::size_t at) {
  return static_cast<std::uint16_t>(b[at] | (b[at + 1] << 8));
}
std::string tag_at(const std::vector<std::uint8_t>& b, std::size_t at) {
  return std::string(b.begin() + static_cast<long>(at), b.begin() + static_cast<long>(at) + 4);
}

std::vector<std::uint8_t> encode(const std::vector<std::int16_t>& samples, std::uint32_t rate = 16000) {
  auto wav = encode_wav(samples, rate);
  EXPECT_TRUE(wav.has_value()) << wav.error();
  // After a failure the empty vector makes a caller's size check fail too.
  return wav.has_value() ? wav.value() : std::vector<std::uint8_t>{};
}

// Collects standard output only. A tool that cannot start yields an empty string, which then fails
// the caller's comparison.
std::string run(const std::string& command) {
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  std::size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

// Only picks a name and removes the file at scope end. The process id keeps parallel test runs
// apart; two live objects in one process need different suffixes.
struct TempFile {
  std::filesystem::path path;
  explicit TempFile(const std::string& suffix) {
    path = std::filesystem::temp_directory_path() / ("kalvora-wav-" + std::to_string(getpid()) + suffix);
  }
  ~TempFile() { std::filesystem::remove(path); }
};

TEST(EncodeWav, OneZeroSampleIsTheCanonicalFortySixBytes) {
  // 38 is 36 plus 2 data bytes; 0x80 0x3e is 16000 low byte first, and 0x00 0x7d is 32000 bytes
  // per second.
  const std::vector<std::uint8_t> expected = {
      'R', 'I',  'F',  'F', 38, 0,    0,    0, 'W', 'A', 'V', 'E', 'f', 'm', 't', ' ', 16,  0, 0, 0, 1, 0, 1,
      0,   0x80, 0x3e, 0,   0,  0x00, 0x7d, 0, 0,   2,   0,   16,  0,   'd', 'a', 't', 'a', 2, 0, 0, 0, 0, 0};
  EXPECT_EQ(encode({0}), expected);
}

TEST(EncodeWav, HeaderFieldsFollowTheSampleCountAndRate) {
  struct Case {
    const char* name;
    std::size_t samples;
    std::uint32_t rate;
  };
  for (Case c : {Case{"empty", 0, 16000}, Case{"one second", 16000, 16000}, Case{"other rate", 3, 8000}}) {
    SCOPED_TRACE(c.name);
    auto b = encode(std::vector<std::int16_t>(c.samples, 3), c.rate);
    const std::uint32_t data = static_cast<std::uint32_t>(2 * c.samples);
    // Three samples give 6 data bytes and a size of 50. Stopping here on a mismatch keeps the
    // reads below in range.
    ASSERT_EQ(b.size(), 44 + data);
    EXPECT_EQ(tag_at(b, 0), "RIFF");
    EXPECT_EQ(u32_at(b, 4), 36 + data);
    EXPECT_EQ(tag_at(b, 8), "WAVE");
    EXPECT_EQ(tag_at(b, 12), "fmt ");
    EXPECT_EQ(u32_at(b, 16), 16u);
    EXPECT_EQ(u16_at(b, 20), 1);
    EXPECT_EQ(u16_at(b, 22), 1);
    EXPECT_EQ(u32_at(b, 24), c.rate);
    EXPECT_EQ(u32_at(b, 28), 2 * c.rate);
    EXPECT_EQ(u16_at(b, 32), 2);
    EXPECT_EQ(u16_at(b, 34), 16);
    EXPECT_EQ(tag_at(b, 36), "data");
    EXPECT_EQ(u32_at(b, 40), data);
  }
}

TEST(EncodeWav, SamplesAreSignedLittleEndianInOrder) {
  auto b = encode({-1, 1, -32768, 32767, 0x1234});
  ASSERT_EQ(b.size(), 54u);
  EXPECT_EQ(std::vector<std::uint8_t>(b.begin() + 44, b.end()),
            (std::vector<std::uint8_t>{0xff, 0xff, 0x01, 0x00, 0x00, 0x80, 0xff, 0x7f, 0x34, 0x12}));
}

TEST(EncodeWav, SoxReadsTheFileBackUnchanged) {
  std::vector<std::int16_t> samples(16000);
  // The unsigned arithmetic wraps and the cast keeps the low 16 bits, so i = 0 gives -20000. As 37
  // is odd, all 16000 values differ, and a lost or swapped sample shows.
  for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<std::int16_t>(i * 37 - 20000);
  auto b = encode(samples);
  TempFile wav(".wav");
  // The temporary stream closes at the end of this statement, so the data is flushed before soxi
  // opens the file.
  std::ofstream(wav.path, std::ios::binary)
      .write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));

  const std::string p = wav.path.string();
  EXPECT_EQ(run("soxi -t '" + p + "'"), "wav\n");
  EXPECT_EQ(run("soxi -c '" + p + "'"), "1\n");
  EXPECT_EQ(run("soxi -r '" + p + "'"), "16000\n");
  EXPECT_EQ(run("soxi -b '" + p + "'"), "16\n");
  EXPECT_EQ(run("soxi -s '" + p + "'"), "16000\n");
  EXPECT_EQ(run("soxi -e '" + p + "'"), "Signed Integer PCM\n");

  std::string raw = run("sox '" + p + "' -t raw -e signed-integer -b 16 -L -");
  // Must hold before the memcpy, which writes raw.size() bytes into back.
  ASSERT_EQ(raw.size(), 2 * samples.size());
  std::vector<std::int16_t> back(samples.size());
  std::memcpy(back.data(), raw.data(), raw.size());
  EXPECT_EQ(back, samples);
}

TEST(EncodeWav, ZeroSampleRateIsRefused) {
  auto wav = encode_wav(std::vector<std::int16_t>{1}, 0);
  ASSERT_FALSE(wav.has_value());
  EXPECT_EQ(wav.error(), "sample rate must not be 0");
}

}  // namespace
}  // namespace kalvora
