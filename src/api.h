#pragma once
// The service's HTTP interface: the transcription upload and the account read.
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
};

struct RawUser {
  std::optional<std::string> email;
  std::optional<std::string> name;
};

struct RawUsage {
  double minutesUsed = 0;
  double minuteLimit = 0;
};

struct RawSubscription {
  std::string plan;
};

struct RawAccountResponse {
  bool success = false;
  std::optional<RawUser> user;
  std::optional<RawUsage> usage;
  std::optional<RawSubscription> subscription;
};

// Strict JSON readers for the service's answers; the error is the reader's text.
Result<TranscribeResponse> parse_transcribe_response(std::string_view body);
Result<RawAccountResponse> parse_account_response(std::string_view body);

// Blocking calls (run them on the runtime). `base_url` is the service origin;
// the overloads without it use the deployment's service URL.
Result<TranscribeResponse> transcribe(const std::string& token, std::vector<std::uint8_t> wav,
                                      const std::string& language);
Result<RawAccountResponse> fetch_account(const std::string& token);
Result<TranscribeResponse> transcribe_at(std::string_view base_url, const std::string& token,
                                         std::vector<std::uint8_t> wav, const std::string& language);
Result<RawAccountResponse> fetch_account_at(std::string_view base_url, const std::string& token);

}  // namespace kalvora
