#include "pipeline.h"

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <memory>
#include <utility>

#include "api.h"
#include "hotkey.h"
#include "shell/typing.h"
#include "token_store.h"
#include "wav.h"

namespace kalvora {
namespace {

constexpr std::chrono::seconds kHeldKeyLimit{30};

// One write per line, so lines of overlapping tasks never interleave.
void log_line(std::string line) {
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stderr);
}

TranscriptionResult failed(std::string message) {
  return TranscriptionResult{false, std::string(), std::move(message)};
}

// Everything the task owns, moved in when it is spawned.
struct Dictation {
  shell::AppHandle app;
  Service service;
  std::vector<std::int16_t> samples;
  std::uint32_t sample_rate;
  std::string locale;
};

Result<std::string> transcribed(Dictation& d) {
  auto text = pipeline(d.service, d.samples, d.sample_rate, d.locale);
  // The samples are not needed any more; free them before the listeners run.
  std::vector<std::int16_t>().swap(d.samples);
  return text;
}

TranscriptionResult typed(Result<std::string> text) {
  if (!text) return failed(std::move(text).error());
  // The injector's failure is only worth a log line: the text still reaches
  // the page through the event.
  auto injected = inject_text(*text);
  if (!injected) log_line("[hotkey] inject failed: " + injected.error());
  return TranscriptionResult{true, std::move(text).value(), std::nullopt};
}

void run_task(Dictation& d) noexcept {
  // The page and the tray wait for this event to leave "Transcribing…", so
  // nothing may stop it from being sent: a throw becomes a failed result.
  TranscriptionResult result;
  try {
    auto text = transcribed(d);
    result = typed(std::move(text));
  } catch (const std::exception& e) {
    result = failed(std::string("dictation failed: ") + e.what());
  } catch (...) {
    result = failed("dictation failed: unknown error");
  }
  try {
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

Result<std::string> pipeline(const Service& service, const std::vector<std::int16_t>& samples,
                             std::uint32_t sample_rate, const std::string& locale) {
  if (samples.empty()) return err("no audio captured");

  auto wav = encode_wav(samples, sample_rate);
  if (!wav) return err("wav: " + wav.error());

  auto token = load_token();
  if (!token) return err(std::move(token).error());
  if (!token->has_value()) return err("not signed in");

  auto response = transcribe(service, **token, std::move(wav).value(), locale);
  if (!response) return err(std::move(response).error());
  if (!response->success) return err(response->error ? *response->error : "backend returned success=false");
  return std::move(response->text);
}

Result<void> inject_text(const std::string& text) {
  auto typer = shell::open_text_typer();
  // Where typing cannot reach every application (no X11 session, no XTEST)
  // the text stays in the window, as it always has.
  if (!typer) return err("text injection not supported on this platform yet");
  // The dictation key, still held or pressed again for the next dictation,
  // would modify what is typed; typing waits until it is up.
  if (!wait_for_hotkey_up(kHeldKeyLimit)) return err("the dictation key is still held after 30 s");
  return (*typer)->type(text);
}

void spawn_dictation(const shell::AppHandle& app, std::vector<std::int16_t> samples,
                     std::uint32_t sample_rate, std::string locale) {
  // shared_ptr because std::function needs a copyable callable.
  auto task = std::make_shared<Dictation>(
      Dictation{app, service_of(app), std::move(samples), sample_rate, std::move(locale)});
  app.runtime().spawn([task] { run_task(*task); });
}

}  // namespace kalvora
