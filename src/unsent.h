#pragma once
// Recordings of failed dictations, kept as their WAV files in a private
// folder until they are sent or discarded: the user's speech outlives a
// failed upload and a restart. Beside each file only what sending it again
// needs; never the token.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "result.h"

namespace kalvora {

// What is kept at most; past it the oldest recordings go first.
inline constexpr std::size_t MAX_UNSENT = 10;
inline constexpr std::uintmax_t MAX_UNSENT_BYTES = 50'000'000;

struct UnsentRecording {
  std::string id;
  std::string ended_at;      // RFC 3339 UTC, when its key was let go
  std::string locale;        // the language of its first attempt
  std::string error;         // what its last attempt failed with
  double seconds = 0;        // the recording's length
  std::uintmax_t bytes = 0;  // of its WAV file
};

// "2027-01-04T21:37:00.123Z".
std::string rfc3339_utc(std::chrono::system_clock::time_point at);

// The error of a recording found without its description: the program ended
// between writing the two.
inline constexpr const char* UNDESCRIBED = "the program ended before the recording was sent";

// $XDG_STATE_HOME/kalvora/unsent (0700).
std::filesystem::path unsent_dir();

// An id for a recording that ended at `ended_at` (RFC 3339): safe as a file
// name, and in the order of the ends.
std::string new_unsent_id(const std::string& ended_at);
// Whether `id` has the form new_unsent_id() gives, so that it cannot name a
// file outside the folder.
bool is_unsent_id(const std::string& id);

// The folder's recordings, oldest first. A WAV file without its description
// gets one (its file's time, no language, UNDESCRIBED); a recording whose
// description or WAV header cannot be read is left where it is, unlisted,
// with a log line.
std::vector<UnsentRecording> list_unsent();

// Writes the WAV file, then its description, each 0600 (the folder made
// 0700). Fills in `bytes` and `seconds`.
Result<void> write_unsent(UnsentRecording& recording, std::span<const std::uint8_t> wav);
// Rewrites the description (the last error).
Result<void> describe_unsent(const UnsentRecording& recording);
Result<std::vector<std::uint8_t>> read_unsent_wav(const std::string& id);
// Removes the WAV file and its description; one already gone is no error.
Result<void> remove_unsent(const std::string& id);

}  // namespace kalvora
