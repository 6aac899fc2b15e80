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

// Blocking calls (run them on the runtime); callable from any thread. The
// overloads without `base_url` use the deployment's service URL; `base_url`
// is an origin without a trailing slash.
Result<TranscribeResponse> transcribe(const std::string& token, std::vector<std::uint8_t> wav,
                                      const std::string& language);
Result<RawAccountResponse> fetch_account(const std::string& token);
Result<TranscribeResponse> transcribe_at(std::string_view base_url, const std::string& token,
                                         std::vector<std::uint8_t> wav, const std::string& language,
                                         std::chrono::milliseconds timeout = REQUEST_TIMEOUT);
Result<RawAccountResponse> fetch_account_at(std::string_view base_url, const std::string& token,
                                            std::chrono::milliseconds timeout = REQUEST_TIMEOUT);

}  // namespace kalvora
