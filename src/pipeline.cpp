#include "pipeline.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <utility>

#include "api.h"
#include "dictations.h"
#include "log.h"
#include "shell/typing.h"
#include "token_store.h"
#include "wav.h"

namespace kalvora {
namespace {

constexpr std::chrono::seconds kHeldKeyLimit{30};

// One write per line, so lines of overlapping tasks never interleave.
TranscriptionResult failed(std::string message) {
  return TranscriptionResult{false, std::string(), std::move(message)};
}

// The order in which results are typed and announced. Each task takes a
// ticket when it is started and gives it back when it is done; its turn
// comes when every earlier ticket is back. A ticket can be given back before
// its turn (a task that never ran), so no task can hold up the later ones
// beyond its own end.
class Turns {
 public:
  std::uint64_t take() {
    std::lock_guard<std::mutex> guard(lock_);
    return next_++;
  }
  void wait_for(std::uint64_t ticket) {
    std::unique_lock<std::mutex> guard(lock_);
    changed_.wait(guard, [&] { return serving_ == ticket; });
  }
  void give_back(std::uint64_t ticket) {
    {
      std::lock_guard<std::mutex> guard(lock_);
      returned_.insert(ticket);
      while (returned_.erase(serving_) > 0) ++serving_;
    }
    changed_.notify_all();
  }

 private:
  std::mutex lock_;
  std::condition_variable changed_;
  std::uint64_t next_ = 0;
  std::uint64_t serving_ = 0;
  std::set<std::uint64_t> returned_;
};

// One per application, made by its first dictation.
std::shared_ptr<Turns> turns_of(const shell::AppHandle& app) {
  if (auto turns = app.try_state<Turns>()) return turns;
  (void)app.manage(std::make_shared<Turns>());  // a second maker loses and takes the first's
  return app.try_state<Turns>();
}

// The account read the latest successful dictation made ready, until the
// page's refresh takes it. A newer one replaces it, and the older is closed
// unsent.
struct AccountRefresh {
  std::mutex lock;
  std::shared_ptr<AccountRead> read;
};

std::shared_ptr<AccountRefresh> refresh_of(const shell::AppHandle& app) {
  if (auto refresh = app.try_state<AccountRefresh>()) return refresh;
  (void)app.manage(std::make_shared<AccountRefresh>());  // a second maker loses and takes the first's
  return app.try_state<AccountRefresh>();
}

struct KeyUp {
  KeyUpWait wait;
};

KeyUpWait key_up_wait_of(const shell::AppHandle& app) {
  auto key_up = app.try_state<KeyUp>();
  return key_up ? key_up->wait : nullptr;
}

void leave_for_refresh(const shell::AppHandle& app, std::shared_ptr<AccountRead> read) {
  auto refresh = refresh_of(app);
  std::shared_ptr<AccountRead> older;
  {
    std::lock_guard<std::mutex> guard(refresh->lock);
    older = std::exchange(refresh->read, std::move(read));
  }
  if (older) older->cancel();
}

// Everything the task owns, moved in when it is spawned.
struct Dictation {
  shell::AppHandle app;
  Service service;
  std::vector<std::int16_t> samples;
  std::uint32_t sample_rate;
  std::string locale;
  std::shared_ptr<Turns> turns;
  std::uint64_t ticket;
  std::shared_ptr<PreparedDictation> prepared;
  std::chrono::system_clock::time_point ended;  // when the key was let go
  // The account read prepared with it, until it is left for the page's
  // refresh; closed unsent however else the task ends.
  struct UnusedRead {
    std::shared_ptr<AccountRead> read;
    ~UnusedRead() {
      if (read) read->cancel();
    }
  } account;
};

// Gives the ticket back however the task ends.
class TicketHeld {
 public:
  TicketHeld(Turns& turns, std::uint64_t ticket) : turns_(turns), ticket_(ticket) {}
  ~TicketHeld() { turns_.give_back(ticket_); }
  TicketHeld(const TicketHeld&) = delete;
  TicketHeld& operator=(const TicketHeld&) = delete;

 private:
  Turns& turns_;
  std::uint64_t ticket_;
};

Result<std::string> transcribed(Dictation& d) {
  auto text = d.prepared ? d.prepared->finish(d.samples, d.sample_rate, d.locale)
                         : pipeline(d.service, d.samples, d.sample_rate, d.locale);
  if (d.prepared) d.account.read = d.prepared->take_account();
  d.prepared.reset();
  // The recent list gets the text; a failure keeps the recording for the
  // user to send again, as it is the user's speech. Neither may change the
  // result.
  try {
    if (text) {
      note_dictation_sent(d.app, *text, static_cast<double>(d.samples.size()) / d.sample_rate, d.ended);
    } else {
      note_dictation_failed(d.app, d.samples, d.sample_rate, d.locale, text.error(), d.ended);
    }
  } catch (const std::exception& e) {
    log_line(std::string("[unsent] the dictation could not be listed: ") + e.what());
  }
  // The samples are not needed any more; free them while the others wait.
  std::vector<std::int16_t>().swap(d.samples);
  return text;
}

TranscriptionResult typed(const shell::AppHandle& app, Result<std::string> text) {
  if (!text) return failed(std::move(text).error());
  // The injector's failure is only worth a log line: the text still reaches
  // the page through the event.
  auto injected = inject_text(*text, key_up_wait_of(app));
  if (!injected) log_line("[hotkey] inject failed: " + injected.error());
  return TranscriptionResult{true, std::move(text).value(), std::nullopt};
}

void run_task(Dictation& d) noexcept {
  // The page and the tray wait for this event to leave "Transcribing…", so
  // nothing may stop it from being sent: a throw becomes a failed result.
  TicketHeld held(*d.turns, d.ticket);
  TranscriptionResult result;
  try {
    auto text = transcribed(d);
    d.turns->wait_for(d.ticket);
    result = typed(d.app, std::move(text));
  } catch (const std::exception& e) {
    result = failed(std::string("dictation failed: ") + e.what());
  } catch (...) {
    result = failed("dictation failed: unknown error");
  }
  try {
    d.turns->wait_for(d.ticket);  // at once, unless the throw came before the turn
    // The page reads the account after a successful result; the read made
    // ready with this dictation is left for it before the event goes.
    if (result.success && d.account.read) leave_for_refresh(d.app, std::move(d.account.read));
    if (d.account.read) std::exchange(d.account.read, nullptr)->cancel();
    d.app.emit("transcription-result", to_json(result));
  } catch (...) {
    // A failed emit is not retried: a second event could reach some listeners twice.
  }
}

}  // namespace

shell::Json to_json(const TranscriptionResult& result) {
  shell::Json json = shell::Json::object();
  json["success"] = result.success;
  json["text"] = result.text;
  json["error"] = result.error ? shell::Json(*result.error) : shell::Json(nullptr);
  return json;
}

namespace {

Result<std::string> text_of(Result<TranscribeResponse> response) {
  if (!response) return err(std::move(response).error());
  if (!response->success) return err(response->error ? *response->error : "backend returned success=false");
  return std::move(response->text);
}

}  // namespace

Result<std::string> pipeline(const Service& service, const std::vector<std::int16_t>& samples,
                             std::uint32_t sample_rate, const std::string& locale) {
  if (samples.empty()) return err("no audio captured");

  // The WAV file is written into the request from the samples; only its
  // header can fail.
  if (auto header = wav_header(samples.size(), sample_rate); !header) return err("wav: " + header.error());

  auto token = load_token();
  if (!token) return err(std::move(token).error());
  if (!token->has_value()) return err("not signed in");

  return text_of(transcribe(service, **token, samples, sample_rate, locale));
}

struct PreparedDictation::Parts {
  std::mutex lock;
  std::condition_variable changed;
  bool ready = false;
  bool cancelled = false;
  std::optional<std::string> token_error;  // the token store's failure, or "not signed in"
  std::shared_ptr<TranscribeUpload> upload;
  std::shared_ptr<AccountRead> account;  // for the page's refresh after the result
};

std::shared_ptr<PreparedDictation> PreparedDictation::start(const shell::AppHandle& app) {
  auto parts = std::make_shared<Parts>();
  app.runtime().spawn([app, parts, service = service_of(app)] {
    std::shared_ptr<TranscribeUpload> upload;
    std::shared_ptr<AccountRead> account;
    std::optional<std::string> failure;
    try {
      auto token = load_token();
      if (!token) {
        failure = std::move(token).error();
      } else if (!token->has_value()) {
        failure = "not signed in";  // and no connection is made
      } else {
        // One token read serves both calls, each on a client of its own.
        account = std::make_shared<AccountRead>(service, **token);
        upload = std::make_shared<TranscribeUpload>(service, std::move(**token));
      }
    } catch (const std::exception& e) {
      failure = std::string("dictation failed: ") + e.what();
    }
    {
      std::lock_guard<std::mutex> guard(parts->lock);
      parts->token_error = std::move(failure);
      parts->upload = upload;
      parts->account = account;
      parts->ready = true;
      if (parts->cancelled && upload) upload->cancel();
      if (parts->cancelled && account) account->cancel();
    }
    parts->changed.notify_all();
    if (account) {
      try {
        app.runtime().spawn([account] { account->run(); });
      } catch (...) {
        // Never to run, so never to answer: the refresh reads anew.
        std::lock_guard<std::mutex> guard(parts->lock);
        parts->account.reset();
      }
    }
    if (upload) upload->run();
  });
  return std::make_shared<PreparedDictation>(parts);
}

PreparedDictation::~PreparedDictation() { cancel(); }

void PreparedDictation::cancel() {
  std::lock_guard<std::mutex> guard(parts_->lock);
  parts_->cancelled = true;
  if (parts_->upload) parts_->upload->cancel();
  if (parts_->account) parts_->account->cancel();
}

std::shared_ptr<AccountRead> PreparedDictation::take_account() {
  std::lock_guard<std::mutex> guard(parts_->lock);
  return std::move(parts_->account);
}

Result<std::string> PreparedDictation::finish(const std::vector<std::int16_t>& samples,
                                              std::uint32_t sample_rate, const std::string& locale) {
  // The same order of failures as pipeline(): the recording's own first.
  if (samples.empty()) {
    cancel();
    return err("no audio captured");
  }
  if (auto header = wav_header(samples.size(), sample_rate); !header) {
    cancel();
    return err("wav: " + header.error());
  }
  std::shared_ptr<TranscribeUpload> upload;
  {
    std::unique_lock<std::mutex> guard(parts_->lock);
    parts_->changed.wait(guard, [this] { return parts_->ready; });
    if (parts_->token_error) return err(*parts_->token_error);
    upload = std::move(parts_->upload);  // dropped with this dictation
  }
  return text_of(upload->send(samples, sample_rate, locale));
}

void set_key_up_wait(const shell::AppHandle& app, KeyUpWait wait) {
  (void)app.manage(std::make_shared<KeyUp>(KeyUp{std::move(wait)}));
}

Result<void> inject_text(const std::string& text, const KeyUpWait& key_up) {
  auto typer = shell::open_text_typer();
  // Where typing cannot reach every application the text stays in the
  // window; the typer's reason says why (no display, no XTEST, ...).
  if (!typer) return err(std::move(typer).error());
  // The dictation key, still held or pressed again for the next dictation,
  // would modify what is typed; typing waits until it is up.
  if (key_up && !key_up(kHeldKeyLimit)) return err("the dictation key is still held after 30 s");
  return (*typer)->type(text);
}

std::shared_ptr<AccountRead> take_prepared_account(const shell::AppHandle& app) {
  auto refresh = refresh_of(app);
  std::lock_guard<std::mutex> guard(refresh->lock);
  return std::move(refresh->read);
}

void spawn_dictation(const shell::AppHandle& app, std::vector<std::int16_t> samples,
                     std::uint32_t sample_rate, std::string locale,
                     std::shared_ptr<PreparedDictation> prepared) {
  auto turns = turns_of(app);
  const std::uint64_t ticket = turns->take();
  // shared_ptr because std::function needs a copyable callable.
  auto task = std::make_shared<Dictation>(Dictation{app,
                                                    service_of(app),
                                                    std::move(samples),
                                                    sample_rate,
                                                    std::move(locale),
                                                    turns,
                                                    ticket,
                                                    std::move(prepared),
                                                    std::chrono::system_clock::now(),
                                                    {}});
  try {
    app.runtime().spawn([task] { run_task(*task); });
  } catch (...) {
    turns->give_back(ticket);                      // never to run: the later ones must not wait for it
    if (task->prepared) task->prepared->cancel();  // the upload and the account read
    throw;
  }
}

}  // namespace kalvora
