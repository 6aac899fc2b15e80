#pragma once
// Points ALSA at configurations written for one test: a capture device that
// reads a raw file (the ALSA "file" plugin over "null"), or any other text.
// alsa-lib reloads its configuration when the list of files in
// ALSA_CONFIG_PATH changes, so every use gets a file of its own name.
#include <stdlib.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace kalvora::testing {

// The bytes of samples in memory order (little-endian here, as ALSA's
// native formats are).
template <class T>
std::vector<std::uint8_t> bytes_of(const std::vector<T>& samples) {
  std::vector<std::uint8_t> out(samples.size() * sizeof(T));
  std::memcpy(out.data(), samples.data(), out.size());
  return out;
}

class AlsaTestConfig {
 public:
  // The system configuration plus `text`.
  static void use(const std::string& text) {
    std::string conf = write("conf", text);
    setenv("ALSA_CONFIG_PATH", ("/usr/share/alsa/alsa.conf:" + conf).c_str(), 1);
  }

  // Nothing at all: "default" is unknown.
  static void use_empty() { setenv("ALSA_CONFIG_PATH", write("empty", "").c_str(), 1); }

  // "default" captures `raw` byte for byte, in whatever format the program
  // opens it, and then keeps returning full blocks without new data.
  static void use_file_device(const std::vector<std::uint8_t>& raw) {
    std::string in = write("in", std::string(raw.begin(), raw.end()));
    use("pcm.!default { type file; slave.pcm \"null\"; file \"/dev/null\"; infile \"" + in + "\" }\n");
  }

 private:
  struct TempDir {
    std::string path;
    TempDir() {
      char tmpl[] = "/tmp/kalvora-alsa-XXXXXX";
      const char* made = mkdtemp(tmpl);
      path = made ? made : "/tmp";
    }
    ~TempDir() {
      if (path != "/tmp") std::filesystem::remove_all(path);
    }
  };

  static const std::string& dir() {
    static const TempDir d;
    return d.path;
  }

  static std::string write(const std::string& stem, const std::string& content) {
    static int counter = 0;
    std::string path = dir() + "/" + stem + "-" + std::to_string(++counter);
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }
};

}  // namespace kalvora::testing
