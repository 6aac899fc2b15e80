#pragma once
// The settings file: the user's settings in "config.json" under the user's
// configuration directory.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "result.h"

namespace kalvora {

struct Config {
  std::uint32_t hotkey_vk = 165;
  std::string locale = "en";
  // The sound server's name of the chosen microphone; empty follows the
  // desktop's default. Written to the file only when chosen.
  std::string microphone;
  // Sounds at the start and end of a dictation; written only when off.
  bool sounds = true;

  bool operator==(const Config&) const = default;
};

std::filesystem::path config_path();

// The program's folder under the user's state directory (XDG_STATE_HOME, else
// ~/.local/state): what has to outlive a restart but is no setting.
std::filesystem::path state_dir();
// Never fails: anything unreadable or invalid gives the defaults.
Config load();
Result<void> save(const Config& config);

// The exact bytes save() writes, and the strict reading of load(); exposed
// for tests. render_config fails only for a text that is not UTF-8;
// parse_config returns nothing for an invalid text.
Result<std::string> render_config(const Config& config);
std::optional<Config> parse_config(std::string_view text);

}  // namespace kalvora
