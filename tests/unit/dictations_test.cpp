// The recent dictations and the kept recordings of failed ones, through the
// page's commands of a headless application, against the real token store
// (a private gnome-keyring, tests/fixtures/with-secret-service) and the local
// HTTPS service. Each test has a state folder of its own.
#include "dictations.h"

#include <glib.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "api.h"
#include "lib.h"
#include "local_service.h"
#include "pipeline.h"
#include "test_support.h"
#include "token_store.h"
#include "unsent.h"
#include "wav.h"

namespace kalvora {
namespace {

using Json = shell::Json;
using Plain = nlohmann::json;  // the local service's records
using kalvora::testing::local_service;
using namespace std::chrono_literals;

::testing::Environment* const service_env =
    ::testing::AddGlobalTestEnvironment(new kalvora::testing::LocalServiceEnvironment);

// No display: nothing the tests dictate is typed anywhere.
const bool no_display = [] { return unsetenv("DISPLAY") == 0 && unsetenv("WAYLAND_DISPLAY") == 0; }();

std::vector<std::int16_t> tone(std::size_t count, int seed = 0) {
  std::vector<std::int16_t> samples(count);
  for (std::size_t i = 0; i < count; ++i)
    samples[i] = static_cast<std::int16_t>(((i + seed) % 64) * 512 - 16384);
  return samples;
}

std::string file_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::string wav_text(const std::vector<std::int16_t>& samples) {
  auto wav = encode_wav(samples, 16000);
  return std::string(wav->begin(), wav->end());
}

Plain uploads() {
  Plain found = Plain::array();
  for (const Plain& request : local_service().requests()) {
    if (request.value("path", "") == "/api/ai/transcribe") found.push_back(request);
  }
  return found;
}

const Plain& part(const Plain& request, const std::string& name) {
  for (const Plain& p : request.at("form").at("parts")) {
    if (p.at("name") == name) return p;
  }
  throw std::runtime_error("no part " + name);
}

std::string sha256_of(const std::string& bytes) {
  gchar* hex = g_compute_checksum_for_data(G_CHECKSUM_SHA256, reinterpret_cast<const guchar*>(bytes.data()),
                                           bytes.size());
  std::string out(hex);
  g_free(hex);
  return out;
}

// An address where nothing listens: a port this process held a moment ago.
std::string closed_port_url() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  close(fd);
  return "https://127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
}

mode_t mode_of(const std::filesystem::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// Counts the events of one name that an application emits.
class EventCount {
 public:
  EventCount(const shell::AppHandle& app, const std::string& name)
      : app_(app), state_(std::make_shared<State>()) {
    id_ = app.listen(name, [state = state_](const Json&) {
      std::lock_guard<std::mutex> guard(state->lock);
      ++state->count;
      state->changed.notify_all();
    });
  }
  ~EventCount() { app_.unlisten(id_); }
  int now() {
    std::lock_guard<std::mutex> guard(state_->lock);
    return state_->count;
  }
  bool wait_for(int count) {
    std::unique_lock<std::mutex> guard(state_->lock);
    return state_->changed.wait_for(guard, 30s, [&] { return state_->count >= count; });
  }

 private:
  struct State {
    std::mutex lock;
    std::condition_variable changed;
    int count = 0;
  };
  shell::AppHandle app_;
  std::shared_ptr<State> state_;
  shell::ListenerId id_ = 0;
};

class Recent : public ::testing::Test {
 protected:
  using Invoke = shell::Invoke;

  void SetUp() override {
    ASSERT_EQ(kalvora::testing::fixture_mode(), "keyring")
        << "run this suite under tests/fixtures/with-secret-service (see tests/unit/secrets.cmake)";
    char dir[] = "/tmp/kalvora-recent-test-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    root_ = dir;
    ::setenv("XDG_STATE_HOME", root_.c_str(), 1);
    local_service().reset();
    auto saved = save_token("tok-recent");
    ASSERT_TRUE(saved.has_value()) << saved.error();
  }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }

  // A new application, as after a restart: nothing of the last one's memory.
  // Handles are never dropped: a task drops its copy on a runtime thread, and
  // a handle whose last copy went there would end the runtime from inside.
  static shell::AppHandle start_app(const std::string& url = local_service().url()) {
    static auto* apps = new std::vector<shell::AppHandle>();
    auto app = shell::AppHandle::headless(shell::Settings{});
    app.manage(std::make_shared<Service>(Service{url, "https://site.test"}));
    apps->push_back(app);
    return app;
  }

  // A command through the dispatcher; waits for an answer from the runtime.
  static Invoke::Reply call(const shell::AppHandle& app, const std::string& cmd, Json args = Json::object()) {
    struct Box {
      std::mutex lock;
      std::condition_variable changed;
      std::optional<Invoke::Reply> reply;
    };
    auto box = std::make_shared<Box>();
    Invoke invoke(app, cmd, std::move(args), [box](Invoke::Reply r) {
      std::lock_guard<std::mutex> guard(box->lock);
      box->reply = std::move(r);
      box->changed.notify_all();
    });
    if (!dispatch(invoke)) return Invoke::Reply{false, nullptr, "not dispatched"};
    std::unique_lock<std::mutex> guard(box->lock);
    box->changed.wait_for(guard, 60s, [&] { return box->reply.has_value(); });
    return box->reply ? *box->reply : Invoke::Reply{false, nullptr, "no answer"};
  }
  Json list(const shell::AppHandle& app) {
    auto reply = call(app, "get_dictations");
    EXPECT_TRUE(reply.ok) << reply.error;
    return reply.value;
  }

  // One dictation of `samples` as the key's release starts it; waits for its
  // result.
  void dictate(const shell::AppHandle& app, const std::vector<std::int16_t>& samples,
               const std::string& locale) {
    EventCount results(app, "transcription-result");
    spawn_dictation(app, samples, 16000, locale);
    ASSERT_TRUE(results.wait_for(1));
  }

  std::filesystem::path folder() const { return std::filesystem::path(root_) / "kalvora" / "unsent"; }
  std::filesystem::path wav_of(const std::string& id) const { return folder() / (id + ".wav"); }

  std::string root_;
  shell::AppHandle app_ = start_app();
};

// Every way a dictation fails after its recording keeps the recording, as
// the WAV file that was uploaded, private to the user, listed with the
// failure's text; a recording with no samples has nothing to keep.
TEST_F(Recent, AFailedDictationKeepsItsRecording) {
  struct Case {
    const char* name;
    Plain script;  // the service's answer, or null
    bool signed_in;
    bool no_service;
    std::string error;  // a prefix of the listed error
  };
  const Case cases[] = {
      {"500",
       {{"path", "/api/ai/transcribe"}, {"status", 500}, {"body", "down"}},
       true,
       false,
       "HTTP 500 Internal Server Error: down"},
      {"401",
       {{"path", "/api/ai/transcribe"}, {"status", 401}},
       true,
       false,
       "unauthorized \u2014 please re-enter your token"},
      {"402",
       {{"path", "/api/ai/transcribe"}, {"status", 402}},
       true,
       false,
       "quota exhausted \u2014 please upgrade"},
      {"success false",
       {{"path", "/api/ai/transcribe"},
        {"status", 200},
        {"body", R"({"success":false,"error":"no speech"})"}},
       true,
       false,
       "no speech"},
      {"not signed in", nullptr, false, false, "not signed in"},
      {"no network", nullptr, true, true, "request failed: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    local_service().reset();
    if (!c.script.is_null()) local_service().control("POST", "/__control/script", c.script);
    if (!c.signed_in) {
      ASSERT_TRUE(clear_token().has_value());
    }
    const auto app = c.no_service ? start_app(closed_port_url()) : start_app();
    const auto samples = tone(3200, static_cast<int>(c.error.size()));
    const std::size_t sent_before = uploads().size();
    dictate(app, samples, "de");

    const Json entries = list(app);
    ASSERT_EQ(entries.size(), 1u) << entries.dump();
    const Json& e = entries[0];
    EXPECT_EQ(e["state"], "failed");
    EXPECT_EQ(e["text"], "");
    EXPECT_EQ(e["seconds"], 0.2);
    EXPECT_EQ(e["error"].get<std::string>().rfind(c.error, 0), 0u) << e["error"];
    EXPECT_EQ(e["ended_at"].get<std::string>().size(), std::string("2027-01-04T21:37:00.123Z").size());
    const auto wav = wav_of(e["id"]);
    EXPECT_EQ(file_text(wav), wav_text(samples));
    EXPECT_EQ(mode_of(wav), 0600u);
    EXPECT_EQ(mode_of(folder()), 0700u);
    if (c.signed_in && !c.no_service) {
      ASSERT_EQ(uploads().size(), sent_before + 1);
      EXPECT_EQ(part(uploads().back(), "audio")["sha256"], sha256_of(file_text(wav)))
          << "the file is what was sent";
    }
    const std::string description = file_text(folder() / (e["id"].get<std::string>() + ".json"));
    EXPECT_EQ(description.find("tok-recent"), std::string::npos) << "the token is never kept";
    EXPECT_EQ(mode_of(folder() / (e["id"].get<std::string>() + ".json")), 0600u);

    ASSERT_TRUE(call(app, "discard_dictation", {{"id", e["id"]}}).ok);
    ASSERT_TRUE(save_token("tok-recent").has_value());
  }

  local_service().reset();
  dictate(app_, {}, "en");
  EXPECT_EQ(list(app_), Json::array()) << "no samples, nothing kept";
}

// A kept recording is listed again after a restart; sent again with the
// service healthy it goes as the same WAV bytes in the language of its first
// attempt, becomes a sent entry with its text, and its file is gone. A retry
// that fails keeps it, with the new failure.
TEST_F(Recent, ARetrySendsTheSameRecordingAgainAndListsItsText) {
  local_service().control("POST", "/__control/script",
                          {{"path", "/api/ai/transcribe"}, {"status", 503}, {"body", "redeploying"}});
  const auto samples = tone(8000, 7);
  dictate(app_, samples, "fr");
  const Json first = list(app_);
  ASSERT_EQ(first.size(), 1u);
  const std::string id = first[0]["id"];

  const auto restarted = start_app();
  EXPECT_EQ(list(restarted), first) << "listed as it was";

  // Failing again: the entry stays, with this attempt's failure.
  local_service().control("POST", "/__control/script", {{"path", "/api/ai/transcribe"}, {"status", 402}});
  auto again = call(restarted, "retry_dictation", {{"id", id}});
  ASSERT_TRUE(again.ok) << again.error;
  EXPECT_EQ(again.value["state"], "failed");
  EXPECT_EQ(again.value["error"], "quota exhausted \u2014 please upgrade");
  EXPECT_TRUE(std::filesystem::exists(wav_of(id)));
  EXPECT_EQ(list(start_app())[0]["error"], "quota exhausted \u2014 please upgrade")
      << "the last error is kept";

  local_service().control("POST", "/__control/text", {{"text", "Bonjour"}});
  EventCount changes(restarted, "dictations-changed");
  auto sent = call(restarted, "retry_dictation", {{"id", id}});
  ASSERT_TRUE(sent.ok) << sent.error;
  EXPECT_EQ(sent.value, (Json{{"id", id},
                              {"ended_at", first[0]["ended_at"]},
                              {"seconds", 0.5},
                              {"state", "sent"},
                              {"text", "Bonjour"},
                              {"error", nullptr}}));
  EXPECT_EQ(list(restarted), Json::array({sent.value}));
  EXPECT_GE(changes.now(), 2) << "one as it went, one as it ended";
  EXPECT_FALSE(std::filesystem::exists(wav_of(id)));
  EXPECT_TRUE(std::filesystem::is_empty(folder()));

  const Plain up = uploads();
  ASSERT_EQ(up.size(), 3u);
  for (const Plain& u : up) {
    EXPECT_EQ(part(u, "audio")["base64"], part(up[0], "audio")["base64"]);
    EXPECT_EQ(part(u, "language")["text"], "fr");
  }
  EXPECT_EQ(part(up[0], "audio")["size"], wav_text(samples).size());

  // Sent already, or never there: refused with a clear text.
  const struct {
    const char* cmd;
    const char* id;
    const char* error;
  } refusals[] = {
      {"retry_dictation", id.c_str(), "already"},
      {"retry_dictation", "nope", "no dictation with the id \"nope\""},
      {"discard_dictation", "../../etc/passwd", "no dictation with the id \"../../etc/passwd\""},
  };
  for (const auto& r : refusals) {
    SCOPED_TRACE(std::string(r.cmd) + " " + r.id);
    auto reply = call(restarted, r.cmd, {{"id", r.id}});
    EXPECT_FALSE(reply.ok);
    EXPECT_NE(reply.error.find(r.error), std::string::npos) << reply.error;
  }
  auto no_id = call(restarted, "retry_dictation");
  EXPECT_FALSE(no_id.ok);
  EXPECT_EQ(no_id.error.rfind("invalid args `id` for command `retry_dictation`", 0), 0u) << no_id.error;
}

// At most ten recordings and 50 MB are kept: each one past that pushes out
// the oldest, with a log line; the texts of this session are the last twenty,
// newest first.
TEST_F(Recent, TheOldestGoFirstPastTheLimits) {
  const auto t0 = std::chrono::system_clock::now();
  std::vector<std::string> ends;
  for (int i = 0; i < 11; ++i) {
    note_dictation_failed(app_, tone(160, i), 16000, "en", "HTTP 500 Internal Server Error: ", t0 + i * 1s);
    ends.push_back(rfc3339_utc(t0 + i * 1s));
  }
  Json kept = list(app_);
  ASSERT_EQ(kept.size(), 10u);
  EXPECT_EQ(kept.front()["ended_at"], ends.back());
  EXPECT_EQ(kept.back()["ended_at"], ends[1]) << "the first one went";
  EXPECT_EQ(
      std::distance(std::filesystem::directory_iterator(folder()), std::filesystem::directory_iterator()),
      20);
  EXPECT_EQ(list(start_app()), kept) << "and is gone from the folder";

  // 8.75 M samples make a WAV file of 17.5 MB: the third of them is over 50 MB
  // with the first two, so the oldest recordings go until it fits.
  for (int i = 0; i < 3; ++i)
    note_dictation_failed(app_, std::vector<std::int16_t>(8'750'000, static_cast<std::int16_t>(i)), 16000,
                          "en", "big", t0 + (20 + i) * 1s);
  kept = list(app_);
  std::uintmax_t bytes = 0;
  for (const auto& item : std::filesystem::directory_iterator(folder())) bytes += item.file_size();
  EXPECT_LE(bytes, MAX_UNSENT_BYTES);
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(kept[0]["error"], "big");
  EXPECT_EQ(kept[1]["error"], "big");
  EXPECT_EQ(kept[0]["seconds"], 546.875);
  for (const Json& e : kept) EXPECT_NE(e["ended_at"], rfc3339_utc(t0 + 20s)) << "the first big one went";

  for (int i = 0; i < 21; ++i)
    note_dictation_sent(app_, "text " + std::to_string(i), 1.5, t0 + (100 + i) * 1s);
  const Json all = list(app_);
  std::vector<std::string> texts;
  for (const Json& e : all) {
    if (e["state"] == "sent") texts.push_back(e["text"]);
  }
  ASSERT_EQ(texts.size(), MAX_SESSION_TEXTS);
  EXPECT_EQ(texts.front(), "text 20");
  EXPECT_EQ(texts.back(), "text 1");
}

// What a crash between the two writes can leave: a WAV file without its
// description is listed (from its file's time, without a language) and can
// be sent; a description that cannot be read leaves its recording untouched
// and unlisted.
TEST_F(Recent, ARecordingFoundWithoutItsDescriptionCanStillBeSent) {
  std::filesystem::create_directories(folder());
  const auto samples = tone(4000, 3);
  const std::string orphan = "20270104T100000000Z-0000000a";
  const std::string damaged = "20270104T100000000Z-0000000b";
  std::ofstream(wav_of(orphan), std::ios::binary) << wav_text(samples);
  std::ofstream(wav_of(damaged), std::ios::binary) << wav_text(samples);
  std::ofstream(folder() / (damaged + ".json")) << "{\"ended_at\": 5";

  const Json entries = list(app_);
  ASSERT_EQ(entries.size(), 1u) << entries.dump();
  EXPECT_EQ(entries[0]["id"], orphan);
  EXPECT_EQ(entries[0]["error"], UNDESCRIBED);
  EXPECT_EQ(entries[0]["seconds"], 0.25);
  EXPECT_EQ(file_text(folder() / (damaged + ".json")), "{\"ended_at\": 5") << "left as it is";

  local_service().control("POST", "/__control/text", {{"text", "found"}});
  auto sent = call(app_, "retry_dictation", {{"id", orphan}});
  ASSERT_TRUE(sent.ok) << sent.error;
  EXPECT_EQ(sent.value["text"], "found");
  const Plain up = uploads();
  ASSERT_EQ(up.size(), 1u);
  EXPECT_EQ(part(up[0], "audio")["sha256"], sha256_of(wav_text(samples)));
  EXPECT_EQ(up[0]["form"]["parts"].size(), 1u) << "no language field";
  EXPECT_TRUE(std::filesystem::exists(wav_of(damaged)));
}

// Sign-out forgets the session's texts but keeps the recordings, which a
// dictation made while signed out adds to; discarding removes entry and file.
TEST_F(Recent, SignOutKeepsTheRecordingsAndDiscardRemovesThem) {
  const auto t0 = std::chrono::system_clock::now();
  note_dictation_sent(app_, "kept in memory", 1, t0);
  note_dictation_failed(app_, tone(1600), 16000, "en", "not signed in", t0 + 1s);
  ASSERT_EQ(list(app_).size(), 2u);

  EventCount changes(app_, "dictations-changed");
  ASSERT_TRUE(call(app_, "auth_sign_out").ok);
  EXPECT_EQ(changes.now(), 1);
  Json left = list(app_);
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0]["state"], "failed");

  const std::string id = left[0]["id"];
  ASSERT_TRUE(call(app_, "discard_dictation", {{"id", id}}).ok);
  EXPECT_EQ(changes.now(), 2);
  EXPECT_EQ(list(app_), Json::array());
  EXPECT_FALSE(std::filesystem::exists(wav_of(id)));
  EXPECT_TRUE(std::filesystem::is_empty(folder()));
  auto twice = call(app_, "discard_dictation", {{"id", id}});
  EXPECT_FALSE(twice.ok);
}

}  // namespace
}  // namespace kalvora
