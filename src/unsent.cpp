/*
 * Keeps recordings that wait to be sent or discarded in a private folder, as pairs of files that
 * share an id: the WAV and a small JSON description with end time, locale and error. Writing puts
 * the WAV down first, listing pairs the files up again and describes a WAV that stands alone, and
 * removal takes the description first. The public functions that take an id check it before it
 * becomes part of a path. Nothing is held in memory between calls, so the folder is the one
 * record.
 */
#include "unsent.h"

#include <glib.h>
#include <glib/gstdio.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <optional>
#include <system_error>

#include "config.h"
#include "log.h"

namespace kalvora {
namespace {

using Json = nlohmann::json;

constexpr std::size_t HEADER_BYTES = 44;

void log_unsent(const std::string& line) { log_line("[unsent] " + line); }

std::filesystem::path wav_path(const std::string& id) { return unsent_dir() / (id + ".wav"); }
std::filesystem::path description_path(const std::string& id) { return unsent_dir() / (id + ".json"); }

Result<void> ensure_folder() {
  const std::string dir = unsent_dir().string();
  if (g_mkdir_with_parents(dir.c_str(), 0700) != 0)
    return err("create unsent dir: " + std::system_category().message(errno));
  // An existing folder is made private too: it holds the user's speech.
  if (::chmod(dir.c_str(), 0700) != 0)
    return err("create unsent dir: " + std::system_category().message(errno));
  return ok();
}

// Whole or not at all (written beside and renamed), readable by the user
// only from the start.
Result<void> write_private(const std::filesystem::path& path, const void* data, std::size_t size,
                           const char* what) {
  GError* error = nullptr;
  if (!g_file_set_contents_full(path.c_str(), static_cast<const gchar*>(data), static_cast<gssize>(size),
                                G_FILE_SET_CONTENTS_CONSISTENT, 0600, &error)) {
    std::string text = std::string(what) + ": " + (error ? error->message : "unknown error");
    g_clear_error(&error);
    return err(std::move(text));
  }
  return ok();
}

// Little-endian whatever the machine's own byte order: the bytes 80 BB 00 00 give 0xBB80, which is
// 48000.
std::uint32_t le32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

// The length in seconds of a mono 16-bit WAV file of `bytes` bytes whose
// header is `header`; negative when the header is not ours.
double seconds_of(const std::uint8_t* header, std::uintmax_t bytes) {
  if (bytes < HEADER_BYTES || std::memcmp(header, "RIFF", 4) != 0 || std::memcmp(header + 8, "WAVE", 4) != 0)
    return -1;
  const std::uint32_t rate = le32(header + 24);
  if (rate == 0) return -1;
  // Two bytes per sample: 96044 bytes at a rate of 48000 leave 96000 bytes or 48000 samples, so
  // 1.0 second.
  return static_cast<double>((bytes - HEADER_BYTES) / 2) / rate;
}

std::optional<UnsentRecording> read_one(const std::string& id) {
  UnsentRecording r;
  r.id = id;
  try {
    std::ifstream in(description_path(id), std::ios::binary);
    // A file that cannot be opened gives an empty text, which the parser rejects, so missing,
    // broken and incomplete descriptions all end in the catch below.
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const Json d = Json::parse(text);
    r.ended_at = d.at("ended_at").get<std::string>();
    r.locale = d.at("locale").get<std::string>();
    r.error = d.at("error").get<std::string>();
  } catch (const std::exception& e) {
    log_unsent("the description of " + id + " cannot be read (" + e.what() +
             "); its recording is left as it is");
    return std::nullopt;
  }
  std::error_code ec;
  r.bytes = std::filesystem::file_size(wav_path(id), ec);
  std::uint8_t header[HEADER_BYTES] = {};
  std::ifstream wav(wav_path(id), std::ios::binary);
  wav.read(reinterpret_cast<char*>(header), HEADER_BYTES);
  // A file shorter than the header leaves the stream in a failed state, so it is turned down just
  // like a missing one.
  r.seconds = ec || !wav ? -1 : seconds_of(header, r.bytes);
  if (r.seconds < 0) {
    log_unsent("the recording " + id + " is missing or not a WAV file; it is left as it is");
    return std::nullopt;
  }
  return r;
}

// The speech is there without what the list needs: it is described from
// what is known, so that it can be sent or discarded like any other.
void describe_found(const std::filesystem::path& wav) {
  UnsentRecording r;
  r.id = wav.stem().string();
  struct stat st {};
  // The file's last change stands in for the end of the recording, and the present time does when
  // stat fails.
  const auto when = ::stat(wav.c_str(), &st) == 0 ? std::chrono::system_clock::from_time_t(st.st_mtime)
                                                  : std::chrono::system_clock::now();
  r.ended_at = rfc3339_utc(when);
  r.error = UNDESCRIBED;
  // After a failure here, read_one finds no description either and list_unsent leaves the
  // recording out this time.
  if (auto described = describe_unsent(r); !described) log_unsent(described.error());
}

}  // namespace

std::string rfc3339_utc(std::chrono::system_clock::time_point at) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(at.time_since_epoch()).count();
  // Division rounds toward zero, so a time before 1970 with a fraction needs one second less: -1
  // ms gives second -1 and 999 ms, which prints as 23:59:59.999.
  const std::time_t seconds = static_cast<std::time_t>(ms / 1000 - (ms % 1000 < 0 ? 1 : 0));
  const int millis = static_cast<int>(((ms % 1000) + 1000) % 1000);
  std::tm tm{};
  gmtime_r(&seconds, &tm);
  char out[80];
  std::snprintf(out, sizeof out, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, millis);
  return out;
}

std::filesystem::path unsent_dir() { return state_dir() / "unsent"; }

std::string new_unsent_id(const std::string& ended_at) {
  // "2027-01-04T21:37:00.123Z" gives "20270104T213700123Z", then a random
  // part for two recordings that end in the same millisecond.
  std::string id;
  for (char c : ended_at) {
    if (g_ascii_isalnum(c)) id += c;
  }
  char suffix[16];
  // A dash and eight hex digits: with the 19 characters of the example the id has 28, within what
  // is_unsent_id accepts.
  std::snprintf(suffix, sizeof suffix, "-%08x", g_random_int());
  return id + suffix;
}

// Neither a dot nor a slash passes, so an id cannot lead out of the folder or bring its own
// extension.
bool is_unsent_id(const std::string& id) {
  return !id.empty() && id.size() <= 64 &&
         std::all_of(id.begin(), id.end(), [](char c) { return g_ascii_isalnum(c) || c == '-'; });
}

std::vector<UnsentRecording> list_unsent() {
  // The ids are collected before any is described, since describe_found writes into the very
  // folder being walked.
  std::vector<std::string> ids;
  std::error_code ec;
  // A folder that does not exist yet sets ec and yields no items, so the list is empty.
  for (const auto& item : std::filesystem::directory_iterator(unsent_dir(), ec)) {
    const auto& path = item.path();
    if (path.extension() == ".wav" && is_unsent_id(path.stem().string())) ids.push_back(path.stem().string());
  }
  std::vector<UnsentRecording> found;
  for (const std::string& id : ids) {
    if (!std::filesystem::exists(description_path(id), ec)) describe_found(wav_path(id));
    if (auto r = read_one(id)) found.push_back(std::move(*r));
  }
  std::sort(found.begin(), found.end(), [](const UnsentRecording& a, const UnsentRecording& b) {
    // Oldest first: the fixed-width UTC text of rfc3339_utc sorts as time does, and the id decides
    // between equal times.
    return a.ended_at != b.ended_at ? a.ended_at < b.ended_at : a.id < b.id;
  });
  return found;
}

Result<void> write_unsent(UnsentRecording& recording, std::span<const std::uint8_t> wav) {
  if (!is_unsent_id(recording.id)) return err("keep recording: not a recording id: " + recording.id);
  const double seconds = seconds_of(wav.data(), wav.size());
  if (seconds < 0) return err("keep recording: not a WAV file");
  if (auto folder = ensure_folder(); !folder) return folder;
  // The description comes second: a recording is listed once both are there.
  if (auto written = write_private(wav_path(recording.id), wav.data(), wav.size(), "keep recording");
      !written)
    return written;
  recording.bytes = wav.size();
  recording.seconds = seconds;
  // The WAV is taken back when its description fails. Left alone, it would turn up in list_unsent
  // as a found recording, although the caller was told that it was not kept.
  if (auto described = describe_unsent(recording); !described) {
    (void)g_remove(wav_path(recording.id).c_str());
    return described;
  }
  return ok();
}

Result<void> describe_unsent(const UnsentRecording& recording) {
  if (!is_unsent_id(recording.id)) return err("keep recording: not a recording id: " + recording.id);
  // Bytes that are not valid UTF-8 are replaced, where dump would otherwise throw.
  const std::string text =
      Json{{"ended_at", recording.ended_at}, {"locale", recording.locale}, {"error", recording.error}}.dump(
          -1, ' ', false, Json::error_handler_t::replace);
  return write_private(description_path(recording.id), text.data(), text.size(), "keep recording");
}

Result<std::vector<std::uint8_t>> read_unsent_wav(const std::string& id) {
  if (!is_unsent_id(id)) return err("read recording: not a recording id: " + id);
  gchar* data = nullptr;
  gsize size = 0;
  GError* error = nullptr;
  if (!g_file_get_contents(wav_path(id).c_str(), &data, &size, &error)) {
    std::string text = std::string("read recording: ") + (error ? error->message : "unknown error");
    g_clear_error(&error);
    return err(std::move(text));
  }
  std::vector<std::uint8_t> bytes(reinterpret_cast<std::uint8_t*>(data),
                                  reinterpret_cast<std::uint8_t*>(data) + size);
  g_free(data);
  return bytes;
}

Result<void> remove_unsent(const std::string& id) {
  if (!is_unsent_id(id)) return err("remove recording: not a recording id: " + id);
  // The description goes first: if the WAV then cannot be removed, list_unsent still finds it and
  // describes it anew.
  for (const auto& path : {description_path(id), wav_path(id)}) {
    // A file that is already gone counts as removed, so a second call after a half-finished
    // removal can succeed.
    if (g_remove(path.c_str()) != 0 && errno != ENOENT)
      return err("remove recording: " + std::system_category().message(errno));
  }
  return ok();
}

}  // namespace kalvora
