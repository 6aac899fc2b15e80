// The dictation pipeline and its task against the real token store (a private
// gnome-keyring, see tests/fixtures/with-secret-service) and the local HTTPS
// service. Suites and their environments (tests/unit/secrets.cmake):
//   Pipeline.*, DictationTask.*   keyring on a private bus
//   PipelineNoStore.*             a private bus without any secret service
#include "pipeline.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "account.h"
#include "local_service.h"
#include "shell/typing.h"
#include "test_support.h"
#include "token_store.h"
#include "wav.h"

namespace kalvora {
namespace {

using Json = nlohmann::json;
using kalvora::testing::local_service;

::testing::Environment* const service_env =
    ::testing::AddGlobalTestEnvironment(new kalvora::testing::LocalServiceEnvironment);

// No X or Wayland display, even on a developer's desktop, whose focused window would
// otherwise get the tests' texts typed into it.
const bool no_display = [] { return unsetenv("DISPLAY") == 0 && unsetenv("WAYLAND_DISPLAY") == 0; }();

// Without a display no typer opens; the log line gives its reason.
const std::string kInjectLine = [] {
  auto typer = shell::open_text_typer();
  return "[hotkey] inject failed: " + (typer ? std::string("a typer opened") : typer.error()) + "\n";
}();

using kalvora::testing::fixture_mode;

#define EXPECT_FIXTURE(mode)                                                                    \
  ASSERT_EQ(fixture_mode(), mode) << "run this suite under tests/fixtures/with-secret-service " \
                                     "(see tests/unit/secrets.cmake)"

std::vector<std::int16_t> tone(std::size_t count) {
  std::vector<std::int16_t> samples(count);
  for (std::size_t i = 0; i < count; ++i) samples[i] = static_cast<std::int16_t>((i % 64) * 512 - 16384);
  return samples;
}

Json transcribe_requests() {
  Json found = Json::array();
  for (const Json& request : local_service().requests()) {
    if (request.value("path", "") == "/api/ai/transcribe") found.push_back(request);
  }
  return found;
}

std::string header(const Json& request, const std::string& name) {
  for (const Json& pair : request.at("headers")) {
    if (strcasecmp(pair.at(0).get<std::string>().c_str(), name.c_str()) == 0)
      return pair.at(1).get<std::string>();
  }
  return "<absent>";
}

size_t count_of(const std::string& haystack, const std::string& needle) {
  size_t count = 0;
  for (size_t at = haystack.find(needle); at != std::string::npos; at = haystack.find(needle, at + 1))
    ++count;
  return count;
}

void save(const std::string& token) {
  auto saved = save_token(token);
  ASSERT_TRUE(saved.has_value()) << saved.error();
}

class Pipeline : public ::testing::Test {
 protected:
  void SetUp() override {
    EXPECT_FIXTURE("keyring");
    auto cleared = clear_token();
    ASSERT_TRUE(cleared.has_value()) << cleared.error();
    local_service().reset();
  }
  Service service() { return Service{local_service().url(), "https://site.test"}; }
};

TEST_F(Pipeline, NoTokenMeansNotSignedInAndNoUpload) {
  auto text = pipeline(service(), tone(1600), 16000, "en");
  ASSERT_FALSE(text.has_value());
  EXPECT_EQ(text.error(), "not signed in");
  EXPECT_EQ(transcribe_requests().size(), 0u);
}

TEST_F(Pipeline, UploadsTheRecordingWithTheStoredToken) {
  save("tok-123");
  struct Case {
    std::size_t samples;
    const char* locale;
  };
  // A single sample is uploaded like any other recording; an empty locale
  // leaves the language field out.
  for (const Case& c : {Case{1, ""}, Case{1600, "de"}}) {
    SCOPED_TRACE(std::to_string(c.samples) + " samples, locale '" + c.locale + "'");
    local_service().reset();
    local_service().control("POST", "/__control/text", {{"text", "Guten Tag"}});
    auto text = pipeline(service(), tone(c.samples), 16000, c.locale);
    ASSERT_TRUE(text.has_value()) << text.error();
    EXPECT_EQ(*text, "Guten Tag");

    const Json requests = transcribe_requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(header(requests[0], "Authorization"), "Bearer tok-123");
    const Json& parts = requests[0].at("form").at("parts");
    ASSERT_GE(parts.size(), 1u);
    EXPECT_EQ(parts[0].at("name"), "audio");
    auto wav = encode_wav(tone(c.samples), 16000);
    ASSERT_TRUE(wav.has_value());
    EXPECT_EQ(parts[0].at("size"), wav->size());
    if (*c.locale) {
      ASSERT_EQ(parts.size(), 2u);
      EXPECT_EQ(parts[1].at("name"), "language");
      EXPECT_EQ(parts[1].at("text"), c.locale);
    } else {
      EXPECT_EQ(parts.size(), 1u);
    }
  }
}

TEST_F(Pipeline, ServiceAnswersBecomeTheResult) {
  save("tok");
  struct Case {
    const char* name;
    Json script;
    bool success;
    const char* expected;  // the text on success, the error otherwise
  };
  const Case cases[] = {
      {"success with empty text", {{"body", {{"success", true}, {"text", ""}}}}, true, ""},
      {"success without text", {{"body", {{"success", true}}}}, true, ""},
      {"failure with the service's error",
       {{"body", {{"success", false}, {"error", "audio too short"}}}},
       false,
       "audio too short"},
      {"failure without error", {{"body", {{"success", false}}}}, false, "backend returned success=false"},
      {"failure with null error",
       {{"body", {{"success", false}, {"error", nullptr}}}},
       false,
       "backend returned success=false"},
      {"quota",
       {{"status", 402}, {"body", {{"success", false}}}},
       false,
       "quota exhausted \u2014 please upgrade"},
      {"rejected token", {{"status", 401}}, false, "unauthorized \u2014 please re-enter your token"},
      {"server error", {{"status", 500}, {"body", "boom"}}, false, "HTTP 500 Internal Server Error: boom"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Json script = c.script;
    script["path"] = "/api/ai/transcribe";
    local_service().script(script);
    auto text = pipeline(service(), tone(160), 16000, "en");
    ASSERT_EQ(text.has_value(), c.success) << (text.has_value() ? *text : text.error());
    EXPECT_EQ(text.has_value() ? *text : text.error(), c.expected);
  }
}

// Without a reachable store, the steps before the token read still decide the
// result, and a store failure is passed on as it is, not as "not signed in".
TEST(PipelineNoStore, StepsStopAtTheFirstFailure) {
  EXPECT_FIXTURE("no-service");
  local_service().reset();
  struct Case {
    const char* name;
    std::vector<std::int16_t> samples;
    std::uint32_t rate;
    std::string expected;
  };
  const Case cases[] = {
      {"no samples", {}, 16000, "no audio captured"},
      {"encoder refuses", tone(16), 0, "wav: " + encode_wav(tone(16), 0).error()},
      {"store unreachable", tone(16), 16000,
       "keyring entry: The name org.freedesktop.secrets was not provided by any .service files"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto text = pipeline(Service{local_service().url(), "https://site.test"}, c.samples, c.rate, "en");
    ASSERT_FALSE(text.has_value());
    EXPECT_EQ(text.error(), c.expected);
  }
  EXPECT_EQ(transcribe_requests().size(), 0u);
}

// Standard error of this process, redirected into a file that can be read at
// any moment (a listener reads it to see what was written before its event).
class StderrCapture {
 public:
  StderrCapture() {
    char path[] = "/tmp/kalvora-stderr-XXXXXX";
    fd_ = mkstemp(path);
    unlink(path);
    std::fflush(stderr);
    saved_ = dup(2);
    dup2(fd_, 2);
  }
  ~StderrCapture() {
    std::fflush(stderr);
    dup2(saved_, 2);
    close(saved_);
    close(fd_);
  }
  std::string text() const {
    std::string out;
    char buf[4096];
    off_t at = 0;
    for (ssize_t n; (n = pread(fd_, buf, sizeof buf, at)) > 0; at += n)
      out.append(buf, static_cast<size_t>(n));
    return out;
  }

 private:
  int fd_ = -1;
  int saved_ = -1;
};

struct Seen {
  std::string payload;     // the event's JSON text
  std::string stderr_now;  // what standard error held when it arrived
};

// Every "transcription-result" of one application handle.
class Events {
 public:
  Events(const shell::AppHandle& app, const StderrCapture& capture)
      : app_(app), state_(std::make_shared<State>()) {
    id_ = app.listen("transcription-result", [state = state_, &capture](const shell::Json& payload) {
      Seen seen{payload.dump(), capture.text()};
      std::lock_guard<std::mutex> guard(state->lock);
      state->seen.push_back(std::move(seen));
      state->changed.notify_all();
    });
  }
  ~Events() { app_.unlisten(id_); }

  // Waits until `count` events arrived, then a little longer so that an extra
  // one would be seen too.
  std::vector<Seen> wait_for(std::size_t count) {
    std::unique_lock<std::mutex> guard(state_->lock);
    state_->changed.wait_for(guard, std::chrono::seconds(30), [&] { return state_->seen.size() >= count; });
    state_->changed.wait_for(guard, std::chrono::milliseconds(300),
                             [&] { return state_->seen.size() > count; });
    return state_->seen;
  }

 private:
  struct State {
    std::mutex lock;
    std::condition_variable changed;
    std::vector<Seen> seen;
  };
  shell::AppHandle app_;
  std::shared_ptr<State> state_;
  shell::ListenerId id_ = 0;
};

class DictationTask : public Pipeline {
 protected:
  // One handle for the whole program: a task drops its copy on a runtime
  // thread after its event, and a handle whose last copy went there would
  // tear down the runtime from one of its own threads.
  static const shell::AppHandle& app() {
    static const shell::AppHandle handle = [] {
      auto app = shell::AppHandle::headless(shell::Settings{});
      app.manage(std::make_shared<Service>(Service{local_service().url(), "https://site.test"}));
      return app;
    }();
    return handle;
  }
  const shell::AppHandle& app_ = app();
};

// A dictation prepared at key down gives what pipeline() gives, in the same
// order of failures: a recording without samples or a missing token sends
// nothing, and a missing token opens no connection either.
TEST_F(DictationTask, APreparedDictationEndsAsThePipelineWould) {
  struct Case {
    const char* name;
    bool signed_in;
    std::size_t samples;
    std::optional<std::string> error;
  };
  for (const Case& c :
       {Case{"recorded", true, 1600, std::nullopt}, Case{"not signed in", false, 1600, "not signed in"},
        Case{"nothing recorded", true, 0, "no audio captured"}}) {
    SCOPED_TRACE(c.name);
    local_service().reset();
    if (c.signed_in) {
      save("tok-prepared");
    } else {
      auto cleared = clear_token();
      ASSERT_TRUE(cleared.has_value()) << cleared.error();
    }
    local_service().control("POST", "/__control/text", {{"text", "prepared"}});
    auto prepared = PreparedDictation::start(app_);
    auto text = prepared->finish(tone(c.samples), 16000, "en");
    const Json requests = transcribe_requests();
    if (c.error) {
      ASSERT_FALSE(text.has_value());
      EXPECT_EQ(text.error(), *c.error);
      EXPECT_EQ(requests.size(), 0u);
      continue;
    }
    ASSERT_TRUE(text.has_value()) << text.error();
    EXPECT_EQ(*text, "prepared");
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(header(requests[0], "Authorization"), "Bearer tok-prepared");
    auto wav = encode_wav(tone(c.samples), 16000);
    ASSERT_TRUE(wav.has_value());
    EXPECT_EQ(requests[0].at("form").at("parts")[0].at("size"), wav->size());
  }
}

// The account read that follows a result is made ready with the dictation
// (one token read, a client of its own): after a successful result the
// page's refresh reads on the connection made at key down; a failed or
// empty dictation leaves nothing behind and closes that connection unsent.
TEST_F(DictationTask, TheAccountReadAfterAResultGoesOnTheConnectionMadeAtKeyDown) {
  using kalvora::testing::connections_to;
  using kalvora::testing::eventually;
  using kalvora::testing::port_of;
  struct Case {
    const char* name;
    std::size_t samples;
    int transcribe_status;
    bool success;
  };
  for (const Case& c : {Case{"success", 1600, 200, true}, Case{"service error", 1600, 500, false},
                        Case{"nothing recorded", 0, 200, false}}) {
    SCOPED_TRACE(c.name);
    local_service().reset();
    save("tok-account");
    if (c.transcribe_status != 200) {
      local_service().script(
          {{"path", "/api/ai/transcribe"}, {"status", c.transcribe_status}, {"body", "busy"}});
    }
    StderrCapture capture;
    Events events(app_, capture);
    const int port = port_of(local_service().url());

    auto prepared = PreparedDictation::start(app_);
    std::set<int> ahead;
    EXPECT_TRUE(eventually([&] {
      ahead = connections_to(port);
      return ahead.size() == 2;
    })) << "the upload's and the account read's connections: "
        << ahead.size();
    spawn_dictation(app_, tone(c.samples), 16000, "en", prepared);
    prepared.reset();
    const auto seen = events.wait_for(1);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(Json::parse(seen[0].payload).at("success"), c.success);

    auto read = take_prepared_account(app_);
    if (!c.success) {
      EXPECT_EQ(read, nullptr);
      EXPECT_TRUE(eventually([&] { return connections_to(port).empty(); })) << "closed, not kept";
      for (const Json& request : local_service().requests()) EXPECT_NE(request.at("path"), "/api/account");
      continue;
    }
    ASSERT_NE(read, nullptr);
    EXPECT_EQ(take_prepared_account(app_), nullptr) << "taken once";
    auto account = get_account(Service{local_service().url(), "https://site.test"}, read.get());
    ASSERT_TRUE(account.has_value()) << account.error();
    EXPECT_EQ(account->email, "demo@kalvora.test");
    Json reads = Json::array();
    for (const Json& request : local_service().requests()) {
      if (request.at("path") == "/api/account") reads.push_back(request);
    }
    ASSERT_EQ(reads.size(), 1u);
    EXPECT_EQ(header(reads[0], "Authorization"), "Bearer tok-account");
    const int upload_port = transcribe_requests().at(0).at("clientPort").get<int>();
    const int read_port = reads[0].at("clientPort").get<int>();
    EXPECT_EQ(ahead.count(read_port), 1u) << "on a connection made at key down";
    EXPECT_NE(read_port, upload_port) << "on a client of its own";
  }
}

TEST_F(DictationTask, SuccessLogsTheInjectFailureBeforeItsOneEvent) {
  const std::string token = "  secret-token-4711 ";
  save(token);
  local_service().script({{"path", "/api/ai/transcribe"}, {"body", {{"success", true}, {"text", ""}}}});
  StderrCapture capture;
  Events events(app_, capture);

  spawn_dictation(app_, tone(1600), 16000, "en");
  const auto seen = events.wait_for(1);

  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].payload, R"({"success":true,"text":"","error":null})");
  EXPECT_EQ(count_of(seen[0].stderr_now, kInjectLine), 1u) << seen[0].stderr_now;
  EXPECT_EQ(count_of(capture.text(), "[hotkey]"), 1u) << capture.text();
  EXPECT_EQ(capture.text().find("secret-token-4711"), std::string::npos) << "the token was logged";
  EXPECT_EQ(transcribe_requests().size(), 1u);
}

TEST_F(DictationTask, FailureEmitsItsMessageAndLogsNothing) {
  StderrCapture capture;
  Events events(app_, capture);

  spawn_dictation(app_, tone(1600), 16000, "en");
  const auto seen = events.wait_for(1);

  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].payload, R"({"success":false,"text":"","error":"not signed in"})");
  EXPECT_EQ(capture.text().find("[hotkey]"), std::string::npos) << capture.text();
}

// The first upload is answered late, the second at once: the second result
// still waits, and is neither typed nor announced before the first.
TEST_F(DictationTask, OverlappingDictationsAreTypedAndAnnouncedInTheOrderTheyEnded) {
  save("tok");
  struct Case {
    const char* name;
    Json first;  // how the first upload is answered, after 1.5 s
    const char* first_event;
    std::size_t typed_before_first;  // inject lines written when the first event arrives
  };
  const Case cases[] = {
      {"both succeed",
       {{"body", {{"success", true}, {"text", "slow"}}}},
       R"({"success":true,"text":"slow","error":null})",
       1},
      {"the first fails",
       {{"status", 500}, {"body", "down"}},
       R"({"success":false,"text":"","error":"HTTP 500 Internal Server Error: down"})",
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    local_service().reset();
    Json first = c.first;
    first["path"] = "/api/ai/transcribe";
    first["delayMs"] = 1500;
    local_service().script(Json::array({
        first,
        {{"path", "/api/ai/transcribe"}, {"body", {{"success", true}, {"text", "fast"}}}},
    }));
    StderrCapture capture;
    Events events(app_, capture);

    spawn_dictation(app_, tone(1600), 16000, "en");
    // The service answers in the order uploads arrive: the first must be in.
    ASSERT_TRUE(kalvora::testing::eventually([] { return transcribe_requests().size() == 1; }));
    spawn_dictation(app_, tone(800), 16000, "en");
    const auto seen = events.wait_for(2);

    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].payload, c.first_event);
    EXPECT_EQ(seen[1].payload, R"({"success":true,"text":"fast","error":null})");
    EXPECT_EQ(count_of(seen[0].stderr_now, kInjectLine), c.typed_before_first) << seen[0].stderr_now;
    EXPECT_EQ(count_of(seen[1].stderr_now, kInjectLine), c.typed_before_first + 1) << seen[1].stderr_now;
    EXPECT_EQ(transcribe_requests().size(), 2u);
  }
}

}  // namespace
}  // namespace kalvora
