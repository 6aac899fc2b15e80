// Peak memory of uploading a 5-minute dictation (4.8 million samples, 9.6 MB)
// to the local service, above what the process held before, against the
// samples' own size. Beside it, in the same run, the baseline: the same
// upload of a WAV file first encoded into memory, as a whole copy of the
// samples. The peak is the kernel's high-water mark of resident memory
// (VmHWM), reset before each upload.
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "../tests/unit/local_service.h"
#include "api.h"
#include "wav.h"

namespace {

long status_kb(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(field, 0) == 0) return std::stol(line.substr(std::string(field).size()));
  return -1;
}

// The high-water mark starts again at the current resident size.
void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

template <class Upload>
long peak_above_start_kb(Upload upload) {
  reset_peak();
  const long start = status_kb("VmRSS:");
  upload();
  return status_kb("VmHWM:") - start;
}

}  // namespace

int main() {
  kalvora::testing::LocalService service;
  service.start();
  const kalvora::Service at{service.url(), "https://site.test"};
  std::vector<std::int16_t> samples(5 * 60 * 16000);
  for (std::size_t i = 0; i < samples.size(); ++i)
    samples[i] = static_cast<std::int16_t>((i * 7919u) & 0xffff);
  const double samples_kb = samples.size() * sizeof(std::int16_t) / 1024.0;

  // A first upload of each kind, so that neither pays for first-use set-up.
  (void)kalvora::transcribe(at, "bench", std::span(samples).first(16000), 16000, "en");

  bool ok = true;
  const long streamed = peak_above_start_kb([&] {
    auto r = kalvora::transcribe(at, "bench", samples, 16000, "en");
    if (!r) ok = false, std::fprintf(stderr, "upload failed: %s\n", r.error().c_str());
  });
  const long copied = peak_above_start_kb([&] {
    // The encoded file is held for the whole upload, as it was when the
    // upload was sent from it.
    auto wav = kalvora::encode_wav(samples, 16000);
    auto r = kalvora::transcribe(at, "bench", samples, 16000, "en");
    if (!r || !wav || wav->size() != 44 + samples.size() * 2) ok = false;
  });
  std::printf("upload of a 5-minute recording: samples %.0f KiB\n", samples_kb);
  std::printf("  peak above start, written from the samples: %6ld KiB  (%.3f of the samples)\n", streamed,
              streamed / samples_kb);
  std::printf("  peak above start, WAV encoded first:        %6ld KiB  (%.3f of the samples)\n", copied,
              copied / samples_kb);
  std::printf("  ratio streamed / encoded first: %.3f\n", static_cast<double>(streamed) / copied);
  return ok ? 0 : 1;
}
