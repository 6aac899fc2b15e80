#pragma once
// The service's HTTP interface: the transcription upload and the account read.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "result.h"
#include "shell/app.h"

namespace kalvora {

struct TranscribeResponse {
  bool success = false;
  std::string text;
  std::optional<std::string> error;

  bool operator==(const TranscribeResponse&) const = default;
};

struct RawUser {
  std::optional<std::string> email;
  std::optional<std::string> name;

  bool operator==(const RawUser&) const = default;
};

struct RawUsage {
  double minutesUsed = 0;
  double minuteLimit = 0;

  bool operator==(const RawUsage&) const = default;
};

struct RawSubscription {
  std::string plan;

  bool operator==(const RawSubscription&) const = default;
};

struct RawAccountResponse {
  bool success = false;
  std::optional<RawUser> user;
  std::optional<RawUsage> usage;
  std::optional<RawSubscription> subscription;

  bool operator==(const RawAccountResponse&) const = default;
};

// The whole exchange, from connecting until the body has been read.
inline constexpr std::chrono::milliseconds REQUEST_TIMEOUT{30'000};
// Answers are small records; anything longer is refused instead of buffered.
inline constexpr std::size_t MAX_RESPONSE_BYTES = 4u << 20;

// Strict JSON readers for the service's answers. The error reads
// "error decoding response body: " followed by what was wrong.
Result<TranscribeResponse> parse_transcribe_response(std::string_view body);
Result<RawAccountResponse> parse_account_response(std::string_view body);

// The reason phrase registered for an HTTP status code, or
// "<unknown status code>".
std::string_view reason_phrase(long status);

// Where the service is: production builds one from the deployment values
// (deployed_service()), a test builds its own against a local service. Kept in
// the application's state store, so every dictation and account read of one
// application talks to the same place.
struct Service {
  std::string base_url;  // an origin without a trailing slash
  std::string site_url;  // the product web site, for the plans page
  std::chrono::milliseconds timeout = REQUEST_TIMEOUT;
};
Service deployed_service();
// The service the application was given, or the deployed one. Any thread.
Service service_of(const shell::AppHandle& app);

// Blocking calls (run them on the runtime); callable from any thread. Each
// makes one exchange on a client of its own.
Result<TranscribeResponse> transcribe(const Service& service, const std::string& token,
                                      std::vector<std::uint8_t> wav, const std::string& language);
Result<RawAccountResponse> fetch_account(const Service& service, const std::string& token);

}  // namespace kalvora
