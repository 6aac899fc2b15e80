/*
 * Keeps the list of recent dictations, built from texts held in memory and failed recordings held
 * as files, and answers the page's commands on it. A failed dictation is written to disk, then
 * listed; sending it again moves it to the texts on success and leaves it listed with the new
 * error otherwise. One mutex guards the shared state, and the files on disk are read into it once,
 * before the recordings are first used. Uploads run outside the lock, so a set of ids marks the
 * recordings in use meanwhile. The change event goes out after the lock is released.
 */
#include "dictations.h"

#include <glib.h>

#include <algorithm>
#include <cstdio>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "api.h"
#include "log.h"
#include "pipeline.h"
#include "unsent.h"
#include "wav.h"

namespace kalvora {
namespace {

using shell::Json;

constexpr const char* CHANGED = "dictations-changed";

void log_unsent(const std::string& line) { log_line("[unsent] " + line); }

// A dictation whose text arrived. One that succeeded only when sent again keeps its recording's id
// and end time, so it holds its place in the list.
struct Sent {
  std::string id;
  std::string ended_at;
  double seconds;
  std::string text;
};

// One per application. Lock order: only this lock; no event is emitted and
// no network call made while it is held.
struct Dictations {
  std::mutex lock;
  bool loaded = false;
  std::deque<Sent> sent;              // newest first
  std::vector<UnsentRecording> kept;  // oldest first
  std::set<std::string> sending;      // ids of kept recordings being sent again

  // The caller holds the lock. Later calls do nothing, so from then on each change to the files
  // must be made to `kept` as well.
  void load_once() {
    if (loaded) return;
    kept = list_unsent();
    loaded = true;
  }

  // The pointer goes into the vector: use it only under the lock and before `kept` changes.
  UnsentRecording* find_kept(const std::string& id) {
    auto it = std::find_if(kept.begin(), kept.end(), [&](const UnsentRecording& r) { return r.id == id; });
    return it == kept.end() ? nullptr : &*it;
  }

  // The text added longest ago drops out, which need not be the dictation that ended first: an old
  // recording sent again enters at the front.
  void add_sent(Sent entry) {
    sent.push_front(std::move(entry));
    if (sent.size() > MAX_SESSION_TEXTS) sent.pop_back();
  }
};

// Two threads may both find no state and make one; reading it back afterwards gives both the same
// object, and so the same lock.
std::shared_ptr<Dictations> dictations_of(const shell::AppHandle& app) {
  if (auto d = app.try_state<Dictations>()) return d;
  (void)app.manage(std::make_shared<Dictations>());  // a second maker loses and takes the first's
  return app.try_state<Dictations>();
}

void changed(const shell::AppHandle& app) {
  try {
    app.emit(CHANGED, nullptr);
  } catch (...) {
    // A failed emit leaves the page's list behind until the next change.
  }
}

Json entry_json(const Sent& s) {
  return Json{{"id", s.id},      {"ended_at", s.ended_at}, {"seconds", s.seconds},
              {"state", "sent"}, {"text", s.text},         {"error", nullptr}};
}

// While a new attempt runs, the error of the last one is withheld, though `r` still holds it.
Json entry_json(const UnsentRecording& r, bool sending) {
  return Json{{"id", r.id},           {"ended_at", r.ended_at},
              {"seconds", r.seconds}, {"state", sending ? "sending" : "failed"},
              {"text", ""},           {"error", sending ? Json(nullptr) : Json(r.error)}};
}

// Newest first. The lock is held.
Json list_json(Dictations& d) {
  // The key is the end time followed by the id, so entries with equal end times still have a fixed
  // order.
  std::vector<std::pair<std::string, Json>> all;
  for (const Sent& s : d.sent) all.emplace_back(s.ended_at + s.id, entry_json(s));
  for (const UnsentRecording& r : d.kept)
    all.emplace_back(r.ended_at + r.id, entry_json(r, d.sending.count(r.id) > 0));
  std::stable_sort(all.begin(), all.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  Json out = Json::array();
  for (auto& [key, entry] : all) out.push_back(std::move(entry));
  return out;
}

// The oldest recordings beyond the limits go, never `newest` and never one
// being sent. The lock is held.
void push_out_oldest(Dictations& d, const std::string& newest) {
  // Summed afresh at each pass, as every removal lowers it.
  auto total = [&d] {
    std::uintmax_t bytes = 0;
    for (const UnsentRecording& r : d.kept) bytes += r.bytes;
    return bytes;
  };
  // Walks from the oldest and stops once both limits hold. With one recording too many and the
  // oldest being sent, the second oldest goes instead. Where the remaining ones are all passed
  // over, the list stays above the limit.
  for (auto it = d.kept.begin();
       it != d.kept.end() && (d.kept.size() > MAX_UNSENT || total() > MAX_UNSENT_BYTES);) {
    if (it->id == newest || d.sending.count(it->id) > 0) {
      ++it;
      continue;
    }
    // The file goes before the entry: if it cannot be removed, the recording stays listed and the
    // next one is tried.
    if (auto removed = remove_unsent(it->id); !removed) {
      log_unsent("could not remove the oldest recording " + it->id + ": " + removed.error());
      ++it;
      continue;
    }
    char seconds[32];
    std::snprintf(seconds, sizeof seconds, "%.1f", it->seconds);
    log_unsent("removed the oldest kept recording (ended " + it->ended_at + ", " + seconds + " s): at most " +
             std::to_string(MAX_UNSENT) + " recordings and " + std::to_string(MAX_UNSENT_BYTES / 1'000'000) +
             " MB are kept");
    it = d.kept.erase(it);
  }
}

// The samples of a WAV file as encode_wav writes it, and its rate; nothing
// for any other file, so that what is sent again is the same bytes.
std::optional<std::pair<std::vector<std::int16_t>, std::uint32_t>> samples_of(
    const std::vector<std::uint8_t>& wav) {
  if (wav.size() < WAV_HEADER_BYTES || (wav.size() - WAV_HEADER_BYTES) % 2 != 0) return std::nullopt;
  // The rate is stored low byte first: 0x80 0x3E 0 0 gives 128 + 62 * 256 = 16000.
  const std::uint32_t rate = static_cast<std::uint32_t>(wav[24]) | static_cast<std::uint32_t>(wav[25]) << 8 |
                             static_cast<std::uint32_t>(wav[26]) << 16 |
                             static_cast<std::uint32_t>(wav[27]) << 24;
  const std::size_t count = (wav.size() - WAV_HEADER_BYTES) / 2;
  // Rebuilding the header from the length and rate and comparing it whole refuses a file that
  // differs in any header byte, such as one cut short.
  auto header = wav_header(count, rate);
  if (!header || !std::equal(header->begin(), header->end(), wav.begin())) return std::nullopt;
  std::vector<std::int16_t> samples(count);
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t at = WAV_HEADER_BYTES + 2 * i;
    // Low byte first, then read as signed: 0xFE 0xFF becomes 0xFFFE, which is -2.
    samples[i] = static_cast<std::int16_t>(static_cast<std::uint16_t>(wav[at] | wav[at + 1] << 8));
  }
  return std::make_pair(std::move(samples), rate);
}

std::string unknown_id(const std::string& id) { return "no dictation with the id \"" + id + "\""; }

}  // namespace

void note_dictation_sent(const shell::AppHandle& app, const std::string& text, double seconds,
                         std::chrono::system_clock::time_point ended) {
  auto d = dictations_of(app);
  const std::string ended_at = rfc3339_utc(ended);
  {
    std::lock_guard<std::mutex> guard(d->lock);
    d->add_sent(Sent{new_unsent_id(ended_at), ended_at, seconds, text});
  }
  changed(app);
}

void note_dictation_failed(const shell::AppHandle& app, std::span<const std::int16_t> samples,
                           std::uint32_t sample_rate, const std::string& locale, const std::string& error,
                           std::chrono::system_clock::time_point ended) {
  if (samples.empty()) return;
  auto wav = encode_wav(samples, sample_rate);
  if (!wav) return;  // a recording that cannot be a WAV file cannot be sent either
  auto d = dictations_of(app);
  {
    // Loaded before the new file is written, so that it is not listed twice.
    std::lock_guard<std::mutex> guard(d->lock);
    d->load_once();
  }
  UnsentRecording r;
  r.ended_at = rfc3339_utc(ended);
  r.id = new_unsent_id(r.ended_at);
  r.locale = locale;
  r.error = error;
  // Written outside the lock, so the list stays usable during the disk write. On failure nothing
  // is listed and no event is sent.
  if (auto written = write_unsent(r, *wav); !written) {
    log_unsent("the recording could not be kept: " + written.error());
    return;
  }
  {
    std::lock_guard<std::mutex> guard(d->lock);
    d->kept.push_back(r);
    // Dictations may fail in another order than they ended, and push_out_oldest relies on the
    // oldest being first.
    std::sort(d->kept.begin(), d->kept.end(), [](const UnsentRecording& a, const UnsentRecording& b) {
      return a.ended_at != b.ended_at ? a.ended_at < b.ended_at : a.id < b.id;
    });
    push_out_oldest(*d, r.id);
  }
  changed(app);
}

void forget_session_texts(const shell::AppHandle& app) {
  auto d = dictations_of(app);
  {
    std::lock_guard<std::mutex> guard(d->lock);
    // Nothing changed, so no event.
    if (d->sent.empty()) return;
    d->sent.clear();
  }
  changed(app);
}

void get_dictations(shell::Invoke& call) {
  auto d = dictations_of(call.app());
  std::lock_guard<std::mutex> guard(d->lock);
  d->load_once();
  call.resolve(list_json(*d));
}

void retry_dictation(shell::Invoke& call) {
  auto id = shell::arg_string(call, "id");
  if (!id) return call.reject(id.error());
  const shell::AppHandle app = call.app();
  auto d = dictations_of(app);
  UnsentRecording recording;
  {
    std::lock_guard<std::mutex> guard(d->lock);
    d->load_once();
    UnsentRecording* found = d->find_kept(*id);
    if (found == nullptr) {
      const bool sent =
          std::any_of(d->sent.begin(), d->sent.end(), [&](const Sent& s) { return s.id == *id; });
      return call.reject(sent ? "the dictation \"" + *id + "\" was sent already" : unknown_id(*id));
    }
    // The insert is the claim on the recording: until the id is erased, a second retry and a
    // discard are refused and push_out_oldest passes it over.
    if (!d->sending.insert(*id).second)
      return call.reject("the dictation \"" + *id + "\" is being sent already");
    // A copy, because `found` may dangle once the lock is released and `kept` changes.
    recording = *found;
  }
  changed(app);
  // The upload waits on the network: it runs on the runtime, and the call
  // answers when it has ended.
  auto attempt = [call, app, d, recording]() mutable {
    // Stays as the result when something other than a std::exception is thrown.
    Result<std::string> text = err("dictation failed: unknown error");
    try {
      auto wav = read_unsent_wav(recording.id);
      auto samples = wav ? samples_of(*wav) : std::nullopt;
      if (!wav) {
        text = err(wav.error());
      } else if (!samples) {
        text = err("read recording: the kept file is not the recording's WAV file");
      } else {
        text = pipeline(service_of(app), samples->first, samples->second, recording.locale);
      }
    } catch (const std::exception& e) {
      text = err(std::string("dictation failed: ") + e.what());
    } catch (...) {
    }
    Json entry;
    {
      std::lock_guard<std::mutex> guard(d->lock);
      // Released under the same lock that records the outcome, so no list shows the recording as
      // failed between the two.
      d->sending.erase(recording.id);
      // Looked up again, since entries may have moved during the upload.
      auto it = std::find_if(d->kept.begin(), d->kept.end(),
                             [&](const UnsentRecording& r) { return r.id == recording.id; });
      if (text) {
        // Sent: the text is the user's now, shown in the list to copy; it is
        // not typed, as the focus has moved on since the recording was made.
        if (auto removed = remove_unsent(recording.id); !removed) log_unsent(removed.error());
        if (it != d->kept.end()) d->kept.erase(it);
        Sent sent{recording.id, recording.ended_at, recording.seconds, *text};
        entry = entry_json(sent);
        d->add_sent(std::move(sent));
      } else {
        recording.error = text.error();
        if (it != d->kept.end()) it->error = recording.error;
        if (auto described = describe_unsent(recording); !described) log_unsent(described.error());
        entry = entry_json(recording, false);
      }
    }
    changed(app);
    // A failed attempt resolves too, with an entry in state "failed"; rejection is for attempts
    // that never ran.
    call.resolve(std::move(entry));
  };
  try {
    app.runtime().spawn(std::move(attempt));
  } catch (...) {
    {
      std::lock_guard<std::mutex> guard(d->lock);
      // Without this the recording would count as being sent until exit, and could be neither
      // retried nor discarded.
      d->sending.erase(recording.id);
    }
    changed(app);
    call.reject("dictation failed: the attempt could not be started");
  }
}

void discard_dictation(shell::Invoke& call) {
  auto id = shell::arg_string(call, "id");
  if (!id) return call.reject(id.error());
  auto d = dictations_of(call.app());
  {
    std::lock_guard<std::mutex> guard(d->lock);
    d->load_once();
    auto sent = std::find_if(d->sent.begin(), d->sent.end(), [&](const Sent& s) { return s.id == *id; });
    if (sent != d->sent.end()) {
      d->sent.erase(sent);
    } else {
      auto it =
          std::find_if(d->kept.begin(), d->kept.end(), [&](const UnsentRecording& r) { return r.id == *id; });
      if (it == d->kept.end()) return call.reject(unknown_id(*id));
      // The running attempt still needs the file, and its success would list the discarded
      // dictation again.
      if (d->sending.count(*id) > 0) return call.reject("the dictation \"" + *id + "\" is being sent");
      // On failure the entry stays, so the user can try again.
      if (auto removed = remove_unsent(*id); !removed) return call.reject(removed.error());
      d->kept.erase(it);
    }
  }
  changed(call.app());
  call.resolve(nullptr);
}

}  // namespace kalvora
