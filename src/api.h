#pragma once
// The service's HTTP interface: the transcription upload and the account read.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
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
// makes one exchange on a client of its own. The upload is the WAV file of
// `samples` (mono, 16-bit) at `sample_rate`, written into the request as it
// goes out: the samples are not copied into a file first.
Result<TranscribeResponse> transcribe(const Service& service, const std::string& token,
                                      std::span<const std::int16_t> samples, std::uint32_t sample_rate,
                                      const std::string& language);
Result<RawAccountResponse> fetch_account(const Service& service, const std::string& token);

// A transcription upload whose client is built and connected (DNS, TCP, TLS
// with the certificate store) before its recording exists, so that once the
// recording is there only the request itself remains. Nothing is sent before
// send(). One exchange, as transcribe() makes; the object is used for one
// dictation and dropped.
//
// A connection kept without a request for `idle_limit` may have been closed
// by the service's end (servers give a new connection a minute or less to
// send its request): it is closed unsent, and the recording goes on a fresh
// connection once it is there. So does a recording whose connection, made
// before it, failed before it came up: the service never saw that request.
inline constexpr std::chrono::milliseconds IDLE_CONNECTION_LIMIT{20'000};
class TranscribeUpload {
 public:
  TranscribeUpload(Service service, std::string token,
                   std::chrono::milliseconds idle_limit = IDLE_CONNECTION_LIMIT);
  ~TranscribeUpload();
  TranscribeUpload(const TranscribeUpload&) = delete;
  TranscribeUpload& operator=(const TranscribeUpload&) = delete;

  // Connects, then waits until send() or cancel(); after send() makes the
  // exchange. Blocking; on a thread of its own (the runtime), once.
  void run();
  // Hands over the recording (which must stay alive until the answer) and
  // waits for the answer; a failed connection gives the failure transcribe()
  // would give. Any thread, once.
  Result<TranscribeResponse> send(std::span<const std::int16_t> samples, std::uint32_t sample_rate,
                                  std::string language);
  // No recording comes: the connection is closed without a request. Any thread.
  void cancel();

  struct State;

 private:
  friend Result<TranscribeResponse> transcribe(const Service&, const std::string&,
                                               std::span<const std::int16_t>, std::uint32_t,
                                               const std::string&);
  Result<void> provide(std::span<const std::int16_t> samples, std::uint32_t sample_rate,
                       std::string language);
  Result<TranscribeResponse> answer();
  std::unique_ptr<State> state_;
};

// The account read made ready ahead as a TranscribeUpload is: client built,
// connected, nothing sent before send(). Once cancelled, or when its
// connection has waited past `idle_limit`, it is closed unsent and forgets
// its token; send() then gives nothing and the account is to be read anew.
class AccountRead {
 public:
  AccountRead(Service service, std::string token,
              std::chrono::milliseconds idle_limit = IDLE_CONNECTION_LIMIT);
  ~AccountRead();
  AccountRead(const AccountRead&) = delete;
  AccountRead& operator=(const AccountRead&) = delete;

  // Connects, waits for send() or cancel() (or the idle limit), and after
  // send() reads. Blocking; on a thread of its own, once.
  void run();
  // Lets the read go and waits for its answer; nothing when the read was
  // given up. Any thread, once.
  std::optional<Result<RawAccountResponse>> send();
  // The read is not wanted. Any thread.
  void cancel();

  struct State;

 private:
  std::unique_ptr<State> state_;
};

}  // namespace kalvora
