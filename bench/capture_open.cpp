// The floor of the dictation key's capture start: opening and starting ALSA's
// default capture device with the configuration the program picks, through
// the program's own audio layer, and nothing else (no key, no recorder, no
// page). Each line "open" on standard input opens and starts the device,
// answers the milliseconds that took, and lets the device go again as a
// finished recording does; "open SOURCE" does the same with the sound
// server's source of that name, as a chosen microphone is opened.
// bench/hotkey.mjs and bench/microphone.mjs drive it between dictations.
#include <chrono>
#include <cstdio>
#include <iostream>
#include <memory>
#include <string>

#include "audio_alsa.h"

int main() {
  using Clock = std::chrono::steady_clock;
  const auto host = kalvora::audio::default_host();
  std::string line;
  while (std::getline(std::cin, line)) {
    if (line != "open" && line.rfind("open ", 0) != 0) {
      std::printf("error: unknown command\n");
      std::fflush(stdout);
      continue;
    }
    const auto start = Clock::now();
    std::string failure;
    std::unique_ptr<kalvora::audio::Stream> stream;
    auto device = host->input_device(line == "open" ? "" : line.substr(5));
    if (!device) {
      failure = "no default input device";
    } else if (auto config = device->default_input_config(); !config) {
      failure = config.error();
    } else if (auto built = device->build_input_stream(
                   *config, [](const kalvora::audio::Block&) {}, nullptr);
               !built) {
      failure = built.error();
    } else if (auto played = (*built)->play(); !played) {
      failure = played.error();
    } else {
      stream = std::move(*built);
    }
    const std::chrono::duration<double, std::milli> took = Clock::now() - start;
    if (failure.empty()) {
      std::printf("%.3f\n", took.count());
    } else {
      std::printf("error: %s\n", failure.c_str());
    }
    std::fflush(stdout);
  }
  return 0;
}
