#pragma once
// The dictation pipeline: samples of one recording in, one
// "transcription-result" event out.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "result.h"
#include "shell/app.h"

namespace kalvora {

struct TranscriptionResult {
  bool success = false;
  std::string text;
  std::optional<std::string> error;
};
shell::Json to_json(const TranscriptionResult& result);

Result<std::string> pipeline(const std::vector<std::int16_t>& samples, std::uint32_t sample_rate,
                             const std::string& locale);
Result<void> inject_text(const std::string& text);

// Starts one pipeline task on the application's runtime; neither awaited nor
// tracked. This is where a released recording goes.
void spawn_dictation(const shell::AppHandle& app, std::vector<std::int16_t> samples, std::uint32_t sample_rate,
                     std::string locale);

}  // namespace kalvora
