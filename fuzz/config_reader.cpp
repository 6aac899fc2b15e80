// The settings file reader. Any text the reader accepts must be JSON, and its
// record, written back and read again, must come back unchanged; any record
// that can be written must read back as itself.
#include <cstring>
#include <nlohmann/json.hpp>

#include "config.h"
#include "support.h"

namespace {

std::string describe(const kalvora::Config& c) {
  return "{" + std::to_string(c.hotkey_vk) + ", " + fuzz::quoted(c.locale) + "}";
}

void written_reads_back(const kalvora::Config& config, std::string_view origin) {
  auto text = kalvora::render_config(config);
  if (!text) {
    // Only a locale that is not UTF-8 cannot be written.
    FUZZ_CHECK(!fuzz::is_utf8(config.locale), describe(config) + ": " + text.error());
    return;
  }
  auto again = kalvora::parse_config(*text);
  FUZZ_CHECK(again.has_value(), "written " + fuzz::quoted(*text) + " from " + fuzz::quoted(origin));
  FUZZ_CHECK(*again == config, describe(config) + " read back as " + describe(*again));
  auto rewritten = kalvora::render_config(*again);
  FUZZ_CHECK(rewritten && *rewritten == *text, fuzz::quoted(*text));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = fuzz::as_text(data, size);

  // The input as a settings file.
  if (auto config = kalvora::parse_config(input)) {
    FUZZ_CHECK(nlohmann::json::accept(input), "accepted text is not JSON: " + fuzz::quoted(input));
    written_reads_back(*config, input);
  }

  // The input as a record: four bytes of key code, the rest the locale.
  if (size >= 4) {
    kalvora::Config record;
    std::memcpy(&record.hotkey_vk, data, 4);
    record.locale = std::string(input.substr(4));
    written_reads_back(record, input);
  }
  return 0;
}
