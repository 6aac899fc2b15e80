#pragma once
// The dictations the page lists as recent: the texts of this session's
// successful dictations (in memory only) and the kept recordings of failed
// ones (unsent.h), which the user sends again or discards. Every change of
// the list is followed by the event "dictations-changed" (payload null).
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "shell/app.h"

namespace kalvora {

// Texts of this session kept for the list; older ones drop out.
inline constexpr std::size_t MAX_SESSION_TEXTS = 20;

// A dictation's outcome, from its task. The failed one's recording is kept
// (when it is there to keep: a recording that cannot be written as WAV is
// not). Any thread; blocking (a file is written).
void note_dictation_sent(const shell::AppHandle& app, const std::string& text, double seconds,
                         std::chrono::system_clock::time_point ended);
void note_dictation_failed(const shell::AppHandle& app, std::span<const std::int16_t> samples,
                           std::uint32_t sample_rate, const std::string& locale, const std::string& error,
                           std::chrono::system_clock::time_point ended);

// Sign-out: the texts of the session go; the recordings stay (they are the
// desktop user's speech, not the account's). Any thread.
void forget_session_texts(const shell::AppHandle& app);

// The page's commands. get_dictations answers at once; retry_dictation
// answers from the runtime when its attempt has ended, with the entry as it
// is then; discard_dictation removes the entry and its file.
void get_dictations(shell::Invoke& call);
void retry_dictation(shell::Invoke& call);
void discard_dictation(shell::Invoke& call);

}  // namespace kalvora
