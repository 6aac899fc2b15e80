#include "dictate_command.h"

#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <utility>

namespace kalvora {

Result<std::optional<DictateVerb>> dictate_verb(const std::vector<std::string>& argv) {
  static const std::pair<const char*, DictateVerb> verbs[] = {
      {"start", DictateVerb::Start}, {"stop", DictateVerb::Stop}, {"toggle", DictateVerb::Toggle}};
  for (std::size_t i = 0; i < argv.size(); ++i) {
    std::string verb;
    // As the last argument it leaves the verb empty, which matches no name and ends in the error.
    if (argv[i] == "--dictate")
      verb = i + 1 < argv.size() ? argv[i + 1] : "";
    else if (argv[i].rfind("--dictate=", 0) == 0)
      verb = argv[i].substr(10);
    else
      continue;
    for (const auto& [name, value] : verbs)
      if (verb == name) return std::optional<DictateVerb>(value);
    // The first --dictate decides; later ones are not looked at.
    return err("--dictate takes start, stop or toggle");
  }
  return std::optional<DictateVerb>();
}

std::optional<std::uint64_t> own_session() {
  const pid_t sid = getsid(0);
  // Signal 0 below delivers nothing, it only probes: EPERM still means the leader exists.
  if (sid <= 0) return std::nullopt;
  // Only a session made for this command orders it: its leader, the process
  // the desktop forked for the key, has gone. A terminal's session outlives
  // many commands and says nothing of their order.
  if (kill(sid, 0) == 0 || errno == EPERM) return std::nullopt;
  return static_cast<std::uint64_t>(sid);
}

std::optional<std::uint64_t> dictate_session(const std::vector<std::string>& argv) {
  const std::string prefix = kDictateSession;
  for (const auto& arg : argv) {
    if (arg.rfind(prefix, 0) != 0) continue;
    char* end = nullptr;
    const unsigned long long sid = std::strtoull(arg.c_str() + prefix.size(), &end, 10);
    // "12x" stops at the x and is skipped; the size check rejects an empty number.
    if (end && *end == '\0' && arg.size() > prefix.size()) return sid;
  }
  return std::nullopt;
}

std::uint64_t monotonic_ms() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::uint64_t>(now.tv_sec) * 1000 + static_cast<std::uint64_t>(now.tv_nsec) / 1000000;
}

bool dictate_given_up(const std::vector<std::string>& argv, std::uint64_t now_ms) {
  const std::string prefix = kDictateSent;
  for (const auto& arg : argv) {
    if (arg.rfind(prefix, 0) != 0 || arg.size() == prefix.size()) continue;
    char* end = nullptr;
    const unsigned long long sent = std::strtoull(arg.c_str() + prefix.size(), &end, 10);
    if (!end || *end != '\0') continue;
    return now_ms > sent && now_ms - sent > kDictateAnswerLimitMs;
  }
  return false;
}

std::optional<std::string> check_launch(std::vector<std::string>& argv, bool first_instance) {
  auto verb = dictate_verb(argv);
  if (!verb) return "kalvora: " + verb.error();
  if (*verb && first_instance) return std::string(kDictateNotRunning);
  if (*verb) {
    if (auto session = own_session()) argv.push_back(std::string(kDictateSession) + std::to_string(*session));
    argv.push_back(std::string(kDictateSent) + std::to_string(monotonic_ms()));
  }
  return std::nullopt;
}

}  // namespace kalvora
