#pragma once
// The self-update facility's work: asking the endpoint, downloading the
// offered file and checking its signature. Blocking; run on the runtime.
#include <chrono>
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "update/update_answer.h"

namespace shell::detail {

struct UpdaterConfig {
  std::string endpoint;  // with its placeholders
  std::string pubkey;    // Base64 of the minisign public key file
  UpdateTarget target;
  std::string user_agent;
  std::chrono::milliseconds check_timeout{30'000};
  // The download is held in memory until its signature holds.
  std::size_t max_download = std::size_t{512} << 20;
};

// The configuration the settings give, for this build's platform.
UpdaterConfig updater_config(const Settings& settings);

struct Update {
  std::string current_version;
  UpdateOffer offer;
};

// None when the endpoint has nothing newer (204, or an offer that is not
// greater than the current version).
Result<std::optional<Update>> check_update(const UpdaterConfig& config);

// The version a release's signed trusted comment names: one of its words
// (separated by spaces or tabs) is "version:" and the release's semantic
// version without a leading "v". None when no word names one.
Result<std::optional<SemVer>> signed_version(std::string_view trusted_comment);

// The offered file, once its signature has been checked with the key and its
// signed version is the offered one. The version is checked before the
// download, so an old release offered as new costs no download.
Result<std::string> download_update(const UpdaterConfig& config, const Update& update);

// A downloaded file as the verifier and the installer take it.
inline std::span<const std::uint8_t> as_bytes(const std::string& file) {
  return {reinterpret_cast<const std::uint8_t*>(file.data()), file.size()};
}

// What the page receives for an offer.
Json update_json(const Update& update, std::uint32_t rid);

}  // namespace shell::detail
