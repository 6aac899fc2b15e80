#pragma once
// "kalvora --dictate start|stop|toggle": the dictation key for desktops whose
// own key bindings run a command (sway, Hyprland, GNOME, KDE). It reaches the
// running instance as a second launch. What both the program and the small
// launcher that answers a key binding (src/launcher.cpp) read from such a
// command line; nothing here may need more than the C++ library, so that the
// launcher stays free of GTK and WebKit.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "result.h"

namespace kalvora {

enum class DictateVerb { Start, Stop, Toggle };
// The verb of "--dictate VERB" (or "--dictate=VERB") among a launch's
// arguments, nothing when there is no "--dictate"; an unknown or missing
// verb is the error "--dictate takes start, stop or toggle".
Result<std::optional<DictateVerb>> dictate_verb(const std::vector<std::string>& argv);

// The argument a launch for a running instance adds: "--dictate-session=SID".
constexpr const char* kDictateSession = "--dictate-session=";
// The id of this process's session where the session was made for this one
// command (see dictate() in hotkey.h), else nothing.
std::optional<std::uint64_t> own_session();
std::optional<std::uint64_t> dictate_session(const std::vector<std::string>& argv);

constexpr const char* kDictateNotRunning =
    "kalvora: Kalvora is not running; --dictate reaches a running Kalvora";

// How long a --dictate waits for the running instance to take it: a key
// binding's command must not hang, nor pile up behind a program that does
// not answer.
constexpr std::uint64_t kDictateAnswerLimitMs = 5000;
constexpr const char* kDictateNoAnswer =
    "kalvora: Kalvora did not answer within 5 s; the command was not taken";

// The argument a launch for a running instance adds: "--dictate-sent=MS",
// when it was sent on the system's monotonic clock (CLOCK_MONOTONIC, the
// same for every process), so that the instance can leave out a command
// that reached it only after its sender had given up on it.
constexpr const char* kDictateSent = "--dictate-sent=";
std::uint64_t monotonic_ms();
// Whether a launch's --dictate was sent more than kDictateAnswerLimitMs
// before `now_ms`; false where it says nothing of when it was sent.
bool dictate_given_up(const std::vector<std::string>& argv, std::uint64_t now_ms);

// Refuses "--dictate" with an unknown verb, and "--dictate" where no
// instance runs to act on it (a key binding must not start the program).
// A "--dictate" for a running instance takes along its session id, which
// orders it among the others (see dictate()), and when it was sent.
std::optional<std::string> check_launch(std::vector<std::string>& argv, bool first_instance);

}  // namespace kalvora
