/*
 * Tests the client for the account and transcription endpoints in two ways: tables of JSON text go
 * straight to the parsers, and real HTTPS requests go to a local service whose request log is then
 * read back. A fixture resets that service before each test; a test scripts an answer where it
 * needs one, makes its call and compares both the result and the log. Recordings come from one
 * formula, as samples for the client and as a finished WAV file for the expectation. Prepared
 * uploads and account reads block in run() on a second thread while the test thread watches their
 * connections, then sends or cancels, then joins. Two socket relays make a chosen connection fail
 * between client and service.
 */
#include "api.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sodium.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "local_service.h"
#include "test_support.h"

namespace kalvora {
namespace {

// curl's connection errors say how long the attempt took ("after 3 ms"),
// which differs between two attempts that fail alike.
std::string without_elapsed(const std::string& error) {
  // Both sides of a comparison must go through this: "after 3 ms" and "after 12 ms" become the
  // same text, while a message without such a phrase comes back unchanged.
  return std::regex_replace(error, std::regex(" after [0-9]+ ms"), " after some ms");
}

using nlohmann::json;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using namespace std::chrono_literals;

// The parse errors expected below start with this; when the body came over HTTP, "parse response:
// " stands in front of it as well.
const std::string DECODE = "error decoding response body: ";

// ---------------------------------------------------------------------------
// The records, read from text.

struct TranscribeCase {
  // Shown through SCOPED_TRACE, so that a failure in the loop names its row.
  const char* name;
  std::string body;
  // Expected record, or the expected error (a prefix when `prefix_only`).
  bool ok;
  // `success`, `text` and `error` are compared only when `ok` is true. Rows are filled by
  // position, so failing rows carry placeholders here to reach `failure`.
  bool success = false;
  std::string text;
  std::optional<std::string> error;
  std::string failure = {};
  // For rows where the text goes on in the JSON library's own words, which are not pinned here.
  bool prefix_only = false;
};

// The table fixes what is optional: `success` must be there and be a boolean, a missing `text`
// reads as empty but a null one is refused, and `error` may be missing or null. Unknown keys may
// have any shape and repeat; a repeated known key is an error.
TEST(TranscribeRecord, ReadsTheTable) {
  // The NUL rows give their length, since a string built from a plain literal would end at the
  // NUL. `{"success":true}` is 16 bytes, so the NUL is byte 17 counted from one, and six more for
  // `<html>` make 23. The literal with the umlauts is split after \x9f because the "e" that
  // follows would be read as another hex digit.
  const std::vector<TranscribeCase> cases = {
      {"text", R"({"success":true,"text":"hello"})", true, true, "hello", std::nullopt},
      {"success only", R"({"success": true})", true, true, "", std::nullopt},
      {"error null", R"({"success":false,"error":null})", true, false, "", std::nullopt},
      {"error text", R"({"success":false,"error":"boom"})", true, false, "", "boom"},
      {"unknown keys, nested and repeated",
       R"({"x":1,"success":true,"meta":{"a":[1,{"b":null}],"a":2},"x":2,"text":"t"})", true, true, "t",
       std::nullopt},
      {"unicode escapes", R"({"success":true,"text":"Gr\u00fc\u00dfe \ud83d\ude00"})", true, true,
       "Gr\xc3\xbc\xc3\x9f"
       "e \xf0\x9f\x98\x80",
       std::nullopt},
      {"missing success", R"({"text":"hi"})", false, false, "", std::nullopt,
       DECODE + "missing field `success`"},
      {"success null", R"({"success":null})", false, false, "", std::nullopt,
       DECODE + "invalid type: null at `success`, expected a boolean"},
      {"success as text", R"({"success":"true"})", false, false, "", std::nullopt,
       DECODE + "invalid type: string at `success`, expected a boolean"},
      {"text null", R"({"success":true,"text":null})", false, false, "", std::nullopt,
       DECODE + "invalid type: null at `text`, expected a string"},
      {"text number", R"({"success":true,"text":5})", false, false, "", std::nullopt,
       DECODE + "invalid type: number at `text`, expected a string"},
      {"error number", R"({"success":false,"error":5})", false, false, "", std::nullopt,
       DECODE + "invalid type: number at `error`, expected a string or null"},
      {"duplicate success", R"({"success":true,"success":false})", false, false, "", std::nullopt,
       DECODE + "duplicate field `success`"},
      {"duplicate text", R"({"success":true,"text":"a","text":"b"})", false, false, "", std::nullopt,
       DECODE + "duplicate field `text`"},
      {"array", "[]", false, false, "", std::nullopt, DECODE + "invalid type: array, expected an object"},
      {"string", R"("hello")", false, false, "", std::nullopt,
       DECODE + "invalid type: string, expected an object"},
      {"empty body", "", false, false, "", std::nullopt, DECODE + "parse error", true},
      {"not json", "<html>502</html>", false, false, "", std::nullopt, DECODE + "parse error", true},
      {"trailing text", R"({"success":true} {})", false, false, "", std::nullopt, DECODE + "parse error",
       true},
      {"cut short", R"({"success":true,"te)", false, false, "", std::nullopt, DECODE + "parse error", true},
      // The JSON reader stops at a NUL byte; what follows it must not go unread.
      {"text after a NUL byte", std::string("{\"success\":true}\0<html>", 23), false, false, "", std::nullopt,
       DECODE + "parse error at byte 17: NUL byte in the JSON text"},
      {"NUL byte at the end", std::string("{\"success\":true}\0", 17), false, false, "", std::nullopt,
       DECODE + "parse error at byte 17: NUL byte in the JSON text"},
      {"lone surrogate", R"({"success":true,"text":"\ud800"})", false, false, "", std::nullopt,
       DECODE + "parse error", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = parse_transcribe_response(c.body);
    // An ASSERT, because the lines below read the record or the error and need the one they read
    // to exist. Its failure ends the whole test, so later rows are not run.
    ASSERT_EQ(r.has_value(), c.ok) << (r ? "" : r.error());
    if (c.ok) {
      EXPECT_EQ(r->success, c.success);
      EXPECT_EQ(r->text, c.text);
      EXPECT_EQ(r->error, c.error);
    } else if (c.prefix_only) {
      EXPECT_THAT(r.error(), StartsWith(c.failure));
    } else {
      EXPECT_EQ(r.error(), c.failure);
    }
  }
}

struct AccountCase {
  const char* name;
  std::string body;
  // Expected record as JSON ({"success", "user":{email,name}|null, "usage":
  // {used,limit}|null, "plan": text|null}), or the expected error.
  json expected;
  // Empty means that the body must parse: the loop picks its branch by this, so a failing row has
  // to give its full text here.
  std::string failure = {};
};

// Turns the record into one JSON value, so that a single comparison covers it and a mismatch
// prints whole. Null keeps an absent object apart from an empty one: `"user":null` gives null,
// `"user":{}` gives an object with a null e-mail and a null name.
json describe(const RawAccountResponse& r) {
  json out;
  out["success"] = r.success;
  // Both arms of each conditional are wrapped in json, since ?: needs one common type for a text
  // and a null.
  out["user"] = r.user ? json{{"email", r.user->email ? json(*r.user->email) : json(nullptr)},
                              {"name", r.user->name ? json(*r.user->name) : json(nullptr)}}
                       : json(nullptr);
  out["usage"] =
      r.usage ? json{{"used", r.usage->minutesUsed}, {"limit", r.usage->minuteLimit}} : json(nullptr);
  // A subscription without a plan gives "", no subscription gives null.
  out["plan"] = r.subscription ? json(r.subscription->plan) : json(nullptr);
  return out;
}

TEST(AccountRecord, ReadsTheTable) {
  // Stands for an absent part inside `expected`, and fills that place in rows that must fail.
  const json none = nullptr;
  // The nested braces become JSON objects because each inner list is a pair that starts with a
  // string. Type errors name the path from the root, such as `usage.minutesUsed`, while duplicate
  // errors name the key alone. A key counts as repeated even if its first value was null or both
  // values are equal. In the last row the two bytes of `{}` come first, so the first NUL is byte
  // 3.
  const std::vector<AccountCase> cases = {
      {"empty object", "{}", {{"success", false}, {"user", none}, {"usage", none}, {"plan", none}}},
      {"all null",
       R"({"success":true,"user":null,"usage":null,"subscription":null})",
       {{"success", true}, {"user", none}, {"usage", none}, {"plan", none}}},
      {"full",
       R"({"success":true,"user":{"email":"a@b.c","name":"Ann"},"usage":{"minutesUsed":12.5,"minuteLimit":60},"subscription":{"plan":"premium"}})",
       {{"success", true},
        {"user", {{"email", "a@b.c"}, {"name", "Ann"}}},
        {"usage", {{"used", 12.5}, {"limit", 60.0}}},
        {"plan", "premium"}}},
      {"usage without limit",
       R"({"usage":{"minutesUsed":12.5}})",
       {{"success", false}, {"user", none}, {"usage", {{"used", 12.5}, {"limit", 0.0}}}, {"plan", none}}},
      {"empty usage and user",
       R"({"usage":{},"user":{}})",
       {{"success", false},
        {"user", {{"email", none}, {"name", none}}},
        {"usage", {{"used", 0.0}, {"limit", 0.0}}},
        {"plan", none}}},
      {"numbers of every form",
       R"({"usage":{"minutesUsed":-1.5e3,"minuteLimit":18446744073709551615}})",
       {{"success", false},
        {"user", none},
        {"usage", {{"used", -1500.0}, {"limit", 18446744073709551615.0}}},
        {"plan", none}}},
      {"integer beyond 64 bits",
       R"({"usage":{"minutesUsed":100000000000000000000000}})",
       {{"success", false}, {"user", none}, {"usage", {{"used", 1e23}, {"limit", 0.0}}}, {"plan", none}}},
      {"null e-mail",
       R"({"user":{"email":null,"name":"A"}})",
       {{"success", false}, {"user", {{"email", none}, {"name", "A"}}}, {"usage", none}, {"plan", none}}},
      {"empty subscription",
       R"({"subscription":{}})",
       {{"success", false}, {"user", none}, {"usage", none}, {"plan", ""}}},
      {"unknown keys at every level",
       R"({"extra":[{"a":1,"a":1}],"subscription":{"plan":"pro","tier":{"x":1,"x":2}},"user":{"id":7,"name":"N"},"usage":{"period":"2026-01"}})",
       {{"success", false},
        {"user", {{"email", none}, {"name", "N"}}},
        {"usage", {{"used", 0.0}, {"limit", 0.0}}},
        {"plan", "pro"}}},
      {"success null", R"({"success":null})", none,
       DECODE + "invalid type: null at `success`, expected a boolean"},
      {"user as text", R"({"user":"bob"})", none,
       DECODE + "invalid type: string at `user`, expected an object or null"},
      {"usage as array", R"({"usage":[]})", none,
       DECODE + "invalid type: array at `usage`, expected an object or null"},
      {"minutes null", R"({"usage":{"minutesUsed":null}})", none,
       DECODE + "invalid type: null at `usage.minutesUsed`, expected a number"},
      {"limit as text", R"({"usage":{"minuteLimit":"30"}})", none,
       DECODE + "invalid type: string at `usage.minuteLimit`, expected a number"},
      {"plan null", R"({"subscription":{"plan":null}})", none,
       DECODE + "invalid type: null at `subscription.plan`, expected a string"},
      {"e-mail number", R"({"user":{"email":5}})", none,
       DECODE + "invalid type: number at `user.email`, expected a string or null"},
      {"duplicate subscription", R"({"subscription":null,"subscription":{}})", none,
       DECODE + "duplicate field `subscription`"},
      {"duplicate nested name", R"({"user":{"name":"a","name":"b"}})", none,
       DECODE + "duplicate field `name`"},
      {"duplicate minutes", R"({"usage":{"minutesUsed":1,"minutesUsed":1}})", none,
       DECODE + "duplicate field `minutesUsed`"},
      {"text after a NUL byte", std::string("{}\0\0{\"success\":", 15), none,
       DECODE + "parse error at byte 3: NUL byte in the JSON text"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = parse_account_response(c.body);
    // The row's own failure text decides which outcome is required, so a body that parses when it
    // should not is caught as well.
    if (c.failure.empty()) {
      ASSERT_TRUE(r.has_value()) << r.error();
      // Numbers are compared as doubles, which is why the table writes 60 as 60.0 and the largest
      // unsigned 64-bit integer with a decimal point.
      EXPECT_EQ(describe(*r), c.expected);
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error(), c.failure);
    }
  }
  // A number too large for a 64-bit float is refused, not read as infinity.
  const auto huge = parse_account_response(R"({"usage":{"minutesUsed":1e400}})");
  // 1e400 lies beyond the largest double, about 1.8e308. Only the common prefix is checked, not
  // the wording after it.
  ASSERT_FALSE(huge.has_value());
  EXPECT_THAT(huge.error(), StartsWith(DECODE));
}

TEST(ReasonPhrase, UsesTheRegisteredPhrases) {
  // 413 and 422 are pinned to their newer registered names, not to "Payload Too Large" and
  // "Unprocessable Entity". Of the last four, 306 and 418 are marked unused in the registry, and
  // 509 and 599 are unassigned.
  const std::vector<std::pair<long, std::string>> cases = {
      {100, "Continue"},
      {200, "OK"},
      {203, "Non-Authoritative Information"},
      {226, "IM Used"},
      {302, "Found"},
      {308, "Permanent Redirect"},
      {401, "Unauthorized"},
      {402, "Payment Required"},
      {413, "Content Too Large"},
      {421, "Misdirected Request"},
      {422, "Unprocessable Content"},
      {451, "Unavailable For Legal Reasons"},
      {500, "Internal Server Error"},
      {511, "Network Authentication Required"},
      // Unused or unassigned in the registry.
      {306, "<unknown status code>"},
      {418, "<unknown status code>"},
      {509, "<unknown status code>"},
      {599, "<unknown status code>"},
  };
  // The code is streamed after the check because a mismatch would otherwise show the two phrases
  // without saying which status they belong to.
  for (const auto& [code, phrase] : cases) EXPECT_EQ(reason_phrase(code), phrase) << code;
}

// ---------------------------------------------------------------------------
// Over HTTPS, against the local service.

::testing::Environment* const service_env =
    ::testing::AddGlobalTestEnvironment(new kalvora::testing::LocalServiceEnvironment);

// A WAV file as the service expects it: 44-byte header, mono, 16-bit, 16 kHz.
std::vector<std::uint8_t> make_wav(std::size_t samples) {
  std::vector<std::uint8_t> out;
  // WAV numbers are little-endian, so the lowest byte goes first whatever the machine's own order:
  // 16000 is 0x3E80 and goes out as 80 3E 00 00.
  auto u32 = [&out](std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  };
  auto u16 = [&out](std::uint16_t v) {
    out.push_back(static_cast<std::uint8_t>(v));
    out.push_back(static_cast<std::uint8_t>(v >> 8));
  };
  // Takes exactly four characters and writes no terminator; this is why "fmt " below needs its
  // trailing space.
  auto tag = [&out](const char* t) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(t[i]));
  };
  // Two bytes for each sample: 1600 samples give 3200 bytes.
  const auto data = static_cast<std::uint32_t>(samples * 2);
  tag("RIFF");
  // The RIFF size leaves out its own eight-byte start: 44 - 8 = 36 header bytes plus the data, so
  // 3236 for 1600 samples.
  u32(36 + data);
  tag("WAVE");
  tag("fmt ");
  // Length of the format block that follows, from the format code to the bits per sample: 2 + 2 +
  // 4 + 4 + 2 + 2 = 16.
  u32(16);
  // Format code 1 is uncompressed PCM; the next 1 is the channel count.
  u16(1);
  u16(1);
  u32(16000);
  // Bytes per second: 16000 samples of two bytes. This, the block size of 2 and the 16 bits below
  // depend on each other and must change together.
  u32(32000);
  u16(2);
  u16(16);
  tag("data");
  u32(data);
  // The cast keeps the low 16 bits: sample 9 is 71271 - 65536 = 5735. As 7919 is odd, the first
  // 65536 samples all differ, so a lost or swapped sample in that stretch changes the bytes.
  for (std::size_t i = 0; i < samples; ++i) u16(static_cast<std::uint16_t>(i * 7919u));
  return out;
}

// The samples of make_wav(samples), for the upload to turn into that file.
std::vector<std::int16_t> samples_of(std::size_t samples) {
  std::vector<std::int16_t> out;
  // The formula must stay the one in make_wav(), or the uploads no longer match their expected
  // files. Signed or not, the 16 bits are the same: sample 5 is 39595 there and -25941 here.
  for (std::size_t i = 0; i < samples; ++i) out.push_back(static_cast<std::int16_t>(i * 7919u));
  return out;
}

std::string base64(const std::vector<std::uint8_t>& bytes) {
  // The length macro counts a terminating NUL. A file of 10 samples has 64 bytes, which take 88
  // characters, so the buffer gets 89.
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), bytes.data(), bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  // Drops the NUL that libsodium wrote, which would otherwise count as part of the string and
  // break the comparison with the service's text.
  out.resize(out.size() - 1);
  return out;
}

std::string sha256_hex(const std::vector<std::uint8_t>& bytes) {
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, bytes.data(), bytes.size());
  // Two digits for each of the 32 digest bytes, and one place for the NUL that ends the text.
  char hex[2 * crypto_hash_sha256_BYTES + 1];
  sodium_bin2hex(hex, sizeof hex, digest, sizeof digest);
  return hex;
}

// Header names (lower case) and the value of each, as the service saw them.
std::map<std::string, std::string> headers_of(const json& request) {
  // The log keeps headers as a list of name and value pairs, so a header sent twice is still
  // visible here; a map alone would hide it.
  std::map<std::string, std::string> out;
  for (const auto& pair : request.at("headers")) {
    std::string name = pair.at(0).get<std::string>();
    // Header names do not depend on case, so the tests look them up in lower case. The cast to
    // unsigned char is needed because tolower() is undefined for negative values other than EOF.
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // A repeat is reported without stopping the test; the later value then replaces the earlier
    // one.
    EXPECT_EQ(out.count(name), 0u) << "header sent twice: " << name;
    out[name] = pair.at(1).get<std::string>();
  }
  return out;
}

// Lets a test pin the exact set of headers while leaving out values that change, such as the host
// with its port.
std::set<std::string> names_of(const std::map<std::string, std::string>& headers) {
  std::set<std::string> out;
  for (const auto& [name, value] : headers) out.insert(name);
  return out;
}

// The local service in place of the deployed one.
Service at(const std::string& base_url, std::chrono::milliseconds timeout = REQUEST_TIMEOUT) {
  return Service{base_url, "https://site.test", timeout};
}

class ApiOverHttps : public ::testing::Test {
 protected:
  // The tests count logged requests from zero and expect the service's usual answers, so neither a
  // log entry nor a script may be left from the test before.
  void SetUp() override { service().reset(); }
  static kalvora::testing::LocalService& service() { return kalvora::testing::local_service(); }
  static const std::string& base() { return service().url(); }
};

TEST_F(ApiOverHttps, FetchAccountSendsTheTokenAndOnlyItsTwoHeaders) {
  const auto r = fetch_account(at(base()), "tok-123");
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_TRUE(r->success);
  // An ASSERT before each optional is read: going on with an empty one would be undefined
  // behaviour rather than a failed test.
  ASSERT_TRUE(r->user && r->user->email);
  EXPECT_EQ(*r->user->email, "demo@kalvora.test");
  ASSERT_TRUE(r->usage);
  EXPECT_EQ(r->usage->minutesUsed, 12.5);
  ASSERT_TRUE(r->subscription);
  EXPECT_EQ(r->subscription->plan, "free");

  // A copy taken after the call, so the references into it stay valid for the rest of the test.
  const json log = service().requests();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0]["method"], "GET");
  EXPECT_EQ(log[0]["path"], "/api/account");
  EXPECT_EQ(log[0]["query"], "");
  const auto headers = headers_of(log[0]);
  // The whole set is compared, so a header that the HTTP library adds by itself fails the test
  // just as a missing one does.
  EXPECT_EQ(names_of(headers), (std::set<std::string>{"host", "accept", "authorization", "x-client-app"}));
  EXPECT_EQ(headers.at("authorization"), "Bearer tok-123");
  EXPECT_EQ(headers.at("x-client-app"), "kalvora");
  EXPECT_EQ(headers.at("accept"), "*/*");
}

TEST_F(ApiOverHttps, TranscribeSendsTheFormInOrderWithTheWavUnchanged) {
  // Built apart from the upload: the client gets bare samples and has to produce these very bytes,
  // header included.
  const auto wav = make_wav(1600);
  const auto r = transcribe(at(base()), "tok-9", samples_of(1600), 16000, "de");
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_TRUE(r->success);
  EXPECT_EQ(r->text, "Hello from the local Kalvora service.");
  EXPECT_FALSE(r->error.has_value());

  const json log = service().requests();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0]["method"], "POST");
  EXPECT_EQ(log[0]["path"], "/api/ai/transcribe");
  const auto headers = headers_of(log[0]);
  // A content length among the headers means the size of the form is known before sending. Below
  // it is checked against the number of body bytes that arrived.
  EXPECT_EQ(names_of(headers), (std::set<std::string>{"host", "accept", "authorization", "x-client-app",
                                                      "content-type", "content-length"}));
  EXPECT_EQ(headers.at("authorization"), "Bearer tok-9");
  EXPECT_EQ(headers.at("x-client-app"), "kalvora");
  EXPECT_THAT(headers.at("content-type"), StartsWith("multipart/form-data; boundary="));
  EXPECT_EQ(headers.at("content-length"), std::to_string(log[0]["bodyLength"].get<long>()));

  const json& parts = log[0]["form"]["parts"];
  // Must hold before the parts are read by index; the form is printed if it does not.
  ASSERT_EQ(parts.size(), 2u) << log[0]["form"].dump();
  EXPECT_EQ(parts[0]["name"], "audio");
  EXPECT_EQ(parts[0]["filename"], "audio.wav");
  EXPECT_EQ(parts[0]["contentType"], "audio/wav");
  // Exactly two headers in the part, so an extra one fails here even if the named values are
  // right.
  EXPECT_EQ(parts[0]["headers"].size(), 2u) << parts[0]["headers"].dump();
  EXPECT_EQ(parts[0]["base64"], base64(wav));
  EXPECT_EQ(parts[0]["wav"]["valid"], true);
  EXPECT_EQ(parts[1]["name"], "language");
  // JSON null: the language is a plain form field, without the file name and content type that the
  // audio part has.
  EXPECT_EQ(parts[1]["filename"], nullptr);
  EXPECT_EQ(parts[1]["contentType"], nullptr);
  EXPECT_EQ(parts[1]["text"], "de");
}

TEST_F(ApiOverHttps, EmptyLanguageSendsTheAudioPartOnly) {
  const auto wav = make_wav(10);
  // With an empty language the part is left out altogether, not sent with an empty value.
  const auto r = transcribe(at(base()), "tok", samples_of(10), 16000, "");
  ASSERT_TRUE(r.has_value()) << r.error();
  const json log = service().requests();
  ASSERT_EQ(log.size(), 1u);
  const json& parts = log[0]["form"]["parts"];
  ASSERT_EQ(parts.size(), 1u);
  EXPECT_EQ(parts[0]["name"], "audio");
  EXPECT_EQ(parts[0]["base64"], base64(wav));
}

TEST_F(ApiOverHttps, LargeUploadArrivesWholeWithoutAnExpectHeader) {
  // Over a mebibyte curl would otherwise ask for "100-continue" first.
  const auto wav = make_wav(1'500'000);
  // 1,500,000 samples make a file of 3,000,044 bytes, well above the 1,048,576 of a mebibyte.
  const auto r = transcribe(at(base()), "tok", samples_of(1'500'000), 16000, "en");
  ASSERT_TRUE(r.has_value()) << r.error();
  const json log = service().requests();
  ASSERT_EQ(log.size(), 1u);
  const auto headers = headers_of(log[0]);
  EXPECT_EQ(headers.count("expect"), 0u);
  // The body is not chunked; its length was announced ahead.
  EXPECT_EQ(headers.count("transfer-encoding"), 0u);
  const json& audio = log[0]["form"]["parts"][0];
  // Size and digest say whether the file arrived whole; a mismatch then prints two short texts,
  // not some four million characters of base64.
  EXPECT_EQ(audio["size"], wav.size());
  EXPECT_EQ(audio["sha256"], sha256_hex(wav));
}

using kalvora::testing::connections_to;
using kalvora::testing::port_of;

// A prepared upload's answer and what the service got: the one request,
// with the token, the 1600-sample recording and the language.
template <class Answer>
void expect_sent_once(const Answer& r, const json& log, const std::string& token,
                      const std::string& language) {
  // A failed ASSERT in a helper ends the helper alone; the calling test goes on with its next
  // step.
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(r->text, "Hello from the local Kalvora service.");
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(headers_of(log[0]).at("authorization"), "Bearer " + token);
  const json& parts = log[0]["form"]["parts"];
  ASSERT_EQ(parts.size(), 2u);
  // The sample count is fixed here, so callers must upload samples_of(1600).
  EXPECT_EQ(parts[0]["base64"], base64(make_wav(1600)));
  EXPECT_EQ(parts[1]["text"], language);
}

// An upload made ready before its recording: connected, nothing sent until
// the recording comes (then exactly the request transcribe() sends), nothing
// at all when it is cancelled; its time-out counts from the recording, not
// from the wait before it.
TEST_F(ApiOverHttps, APreparedUploadConnectsFirstAndSendsOnlyWithItsRecording) {
  struct Case {
    const char* name;
    bool cancel;
    std::chrono::milliseconds timeout;
  };
  // In the last row the 500 ms wait below is longer than the 300 ms time-out. If the time-out ran
  // from the start of run(), the upload would already have failed when its recording comes.
  for (const Case& c : {Case{"sent", false, REQUEST_TIMEOUT}, Case{"cancelled", true, REQUEST_TIMEOUT},
                        Case{"held longer than the time-out", false, 300ms}}) {
    SCOPED_TRACE(c.name);
    // The fixture resets once per test, but each row counts its requests from zero.
    service().reset();
    TranscribeUpload upload(at(base(), c.timeout), "tok-5");
    // run() stays busy until the upload is sent or cancelled, so it needs its own thread. It works
    // on `upload`, which therefore has to outlive the join.
    std::thread runner([&upload] { upload.run(); });
    EXPECT_TRUE(kalvora::testing::eventually([&] { return connections_to(port_of(base())).size() == 1; }));
    // Gives a request sent too early the time to show up in the log; checking at once could miss
    // it.
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(service().requests().size(), 0u) << "nothing is sent before the recording";
    if (c.cancel) {
      // Cancel first, then join: without a recording or a cancel, nothing here would end run().
      upload.cancel();
      runner.join();
      EXPECT_EQ(service().requests().size(), 0u);
      // Checked after the join, so a connection still open now would have outlived its upload.
      EXPECT_TRUE(connections_to(port_of(base())).empty());
      continue;
    }
    // Hands over the recording and returns the answer to this thread; the runner is joined
    // afterwards only to end it.
    const auto r = upload.send(samples_of(1600), 16000, "de");
    runner.join();
    expect_sent_once(r, service().requests(), "tok-5", "de");
  }
}

// A loopback port that takes one connection and relays it to `target`, then
// listens no more: the next connection to it is refused.
class OneConnectionRelay {
 public:
  // Binds to port 0, so the kernel picks a free port, and getsockname() then writes the chosen one
  // back into `addr`. The thread starts last because run() uses the listener and the stop
  // descriptor.
  explicit OneConnectionRelay(int target) : target_(target) {
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr = loopback(0);
    socklen_t len = sizeof addr;
    if (listener_ < 0 || bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        listen(listener_, 1) != 0 || getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
      throw std::runtime_error("the relay cannot listen");
    port_ = ntohs(addr.sin_port);
    // Becomes readable with the destructor's write and stays so, since nobody reads it. The stop
    // is therefore seen by whichever poll comes next.
    stop_ = eventfd(0, EFD_CLOEXEC);
    thread_ = std::thread([this] { run(); });
  }
  // The order matters: signal, join, then close. Closing the descriptor first could leave the
  // thread polling one that is gone. The listener is not closed here because run() does that
  // itself.
  ~OneConnectionRelay() {
    // An eventfd takes writes of eight bytes, hence the 64-bit type.
    const std::uint64_t one = 1;
    [[maybe_unused]] auto n = write(stop_, &one, sizeof one);
    thread_.join();
    close(stop_);
  }
  std::string url() const { return "https://127.0.0.1:" + std::to_string(port_); }
  // The one connection has come and gone.
  bool done() const { return done_.load(); }

 private:
  static sockaddr_in loopback(int port) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    return addr;
  }

  // Waits for `fd` or for the stop; false on the stop.
  bool wait(int fd) const {
    // No time limit: it ends with the connection or with the stop. When both are ready the stop
    // wins.
    pollfd fds[] = {{fd, POLLIN, 0}, {stop_, POLLIN, 0}};
    return poll(fds, 2, -1) > 0 && fds[1].revents == 0;
  }

  void run() {
    const bool came = wait(listener_);
    const int client = came ? accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC) : -1;
    // Closed straight after the one accept: this is what gets the next connection refused. It is
    // closed on a stop as well.
    close(listener_);
    // Stopped before a connection came, so done_ stays false.
    if (client < 0) return;
    const int server = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_in addr = loopback(target_);
    // If the target cannot be reached, the client is simply closed below and the relay still
    // counts as done.
    if (server >= 0 && connect(server, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) {
      char buf[16384];
      for (bool open = true; open;) {
        // Client and server sit at 0 and 1, so `1 - from` is the other side; the stop comes third
        // and is not relayed.
        pollfd fds[] = {{client, POLLIN, 0}, {server, POLLIN, 0}, {stop_, POLLIN, 0}};
        if (poll(fds, 3, -1) <= 0 || fds[2].revents != 0) break;
        for (int from = 0; from < 2 && open; ++from) {
          if (fds[from].revents == 0) continue;
          const ssize_t got = read(fds[from].fd, buf, sizeof buf);
          // End of stream gives 0 and an error -1; either one, or a write that took fewer bytes
          // than were read, ends the relay in both directions.
          open = got > 0 && write(fds[1 - from].fd, buf, static_cast<size_t>(got)) == got;
        }
      }
    }
    if (server >= 0) close(server);
    close(client);
    // Set last, so a test that sees done() knows that both sockets are closed and the port no
    // longer listens.
    done_.store(true);
  }

  int target_;
  int listener_ = -1;
  int port_ = 0;
  int stop_ = -1;
  // Written by the relay's thread and read by the test's, hence atomic.
  std::atomic<bool> done_{false};
  std::thread thread_;
};

// A prepared connection that has waited past its idle limit is closed without
// a request, and the recording goes on a fresh connection once it is there:
// whole and answered, or, where the fresh connection cannot be made, failed
// with the text transcribe() gives.
TEST_F(ApiOverHttps, AnIdlePreparedConnectionIsClosedUnsentAndTheRecordingGoesOnAFreshOne) {
  for (const bool fresh_refused : {false, true}) {
    SCOPED_TRACE(fresh_refused ? "the fresh connection is refused" : "the fresh connection answers");
    service().reset();
    // Declared before the upload and so destroyed after it: the relay outlasts the client that
    // uses it. Without a relay the client talks to the service directly.
    std::optional<OneConnectionRelay> relay;
    if (fresh_refused) relay.emplace(port_of(base()));
    const std::string url = relay ? relay->url() : base();

    // The 400 ms is the idle limit of the prepared connection; the request time-out from at()
    // keeps its default.
    TranscribeUpload upload(at(url), "tok-7", 400ms);
    std::thread runner([&upload] { upload.run(); });
    // Ports on the client's side of the connection, kept to compare with the port the service logs
    // for the request.
    std::set<int> first;
    EXPECT_TRUE(kalvora::testing::eventually([&] {
      first = connections_to(port_of(url));
      return first.size() == 1;
    }));
    EXPECT_TRUE(kalvora::testing::eventually([&] { return connections_to(port_of(url)).empty(); }))
        << "the idle connection is closed";
    if (relay) {
      // Makes sure that the relay has finished before the recording is sent, so the fresh
      // connection meets a closed port.
      EXPECT_TRUE(kalvora::testing::eventually([&] { return relay->done(); }));
    }
    // Time for a request sent by mistake to reach the log.
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(service().requests().size(), 0u) << "nothing was sent on it";

    const auto r = upload.send(samples_of(1600), 16000, "de");
    runner.join();
    if (fresh_refused) {
      ASSERT_FALSE(r.has_value());
      // The reference text comes from a plain call to the same closed port, so the test does not
      // spell out libcurl's wording.
      const auto direct = transcribe(at(url), "tok-7", samples_of(1600), 16000, "de");
      ASSERT_FALSE(direct.has_value());
      EXPECT_EQ(without_elapsed(r.error()), without_elapsed(direct.error()));
      EXPECT_EQ(service().requests().size(), 0u);
      continue;
    }
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(r->text, "Hello from the local Kalvora service.");
    const json log = service().requests();
    ASSERT_EQ(log.size(), 1u);
    // Holds in this round alone: through the relay, the service would log the relay's port and not
    // the client's.
    EXPECT_EQ(first.count(log[0]["clientPort"].get<int>()), 0u) << "it came on a second connection";
    EXPECT_EQ(headers_of(log[0]).at("authorization"), "Bearer tok-7");
    const json& parts = log[0]["form"]["parts"];
    ASSERT_EQ(parts.size(), 2u);
    EXPECT_EQ(parts[0]["base64"], base64(make_wav(1600)));
    EXPECT_EQ(parts[1]["text"], "de");
  }
}

// A loopback port where the service is not up yet: bound but not listening,
// so connections are refused, until listen_now(); from then on the first
// `drop` connections are closed as soon as they are taken (a TLS handshake
// that fails) and the others are relayed to `target`, one at a time.
class ServiceComingUp {
 public:
  // The first `drop` connections are closed, so 0 relays from the start. The bind reserves the
  // port at once, so url() is known and stays the same before and after listening begins.
  ServiceComingUp(int target, int drop) : target_(target), drop_(drop) {
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (listener_ < 0 || bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
      throw std::runtime_error("the port cannot be bound");
    port_ = ntohs(addr.sin_port);
    stop_ = eventfd(0, EFD_CLOEXEC);
  }
  // The thread exists only if listen_now() was called, hence the joinable() check. Both
  // descriptors are closed after the join because run() uses them until it returns.
  ~ServiceComingUp() {
    const std::uint64_t one = 1;
    [[maybe_unused]] auto n = write(stop_, &one, sizeof one);
    if (thread_.joinable()) thread_.join();
    close(listener_);
    close(stop_);
  }
  std::string url() const { return "https://127.0.0.1:" + std::to_string(port_); }
  // To be called at most once for each object: assigning to a thread_ that is still running would
  // end the program.
  void listen_now() {
    if (listen(listener_, 8) != 0) throw std::runtime_error("the port cannot listen");
    thread_ = std::thread([this] { run(); });
  }
  int dropped() const { return dropped_.load(); }

 private:
  void run() {
    char buf[16384];
    for (;;) {
      pollfd wait[] = {{listener_, POLLIN, 0}, {stop_, POLLIN, 0}};
      if (poll(wait, 2, -1) <= 0 || wait[1].revents != 0) return;
      const int client = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      // With drop_ at 1, the first connection finds 0 < 1 and is closed, the second finds 1 < 1
      // false and is relayed. Reading and adding need not be one atomic step, since this thread is
      // the only one that changes the count.
      if (dropped_.load() < drop_) {
        close(client);
        // Counted after the close, so a test that sees the count knows that the connection is
        // already gone.
        dropped_.fetch_add(1);
        continue;
      }
      const int server = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      addr.sin_port = htons(static_cast<std::uint16_t>(target_));
      if (server >= 0 && connect(server, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) {
        // Runs inside the accept loop, so a further connection waits in the listen queue until
        // this one ends.
        for (bool open = true; open;) {
          pollfd fds[] = {{client, POLLIN, 0}, {server, POLLIN, 0}, {stop_, POLLIN, 0}};
          // A stop ends only this inner loop. The descriptor stays readable, so the outer poll
          // sees it next and returns.
          if (poll(fds, 3, -1) <= 0 || fds[2].revents != 0) open = false;
          for (int from = 0; from < 2 && open; ++from) {
            if (fds[from].revents == 0) continue;
            const ssize_t got = read(fds[from].fd, buf, sizeof buf);
            open = got > 0 && write(fds[1 - from].fd, buf, static_cast<size_t>(got)) == got;
          }
        }
      }
      if (server >= 0) close(server);
      close(client);
    }
  }

  int target_;
  int drop_;
  int listener_ = -1;
  int port_ = 0;
  int stop_ = -1;
  // Written by the relay's thread while the test polls dropped().
  std::atomic<int> dropped_{0};
  std::thread thread_;
};

// The kernel's count of TCP connection attempts that failed (refused among
// them), in this network namespace.
long failed_attempts() {
  // The file holds pairs of lines, first the column names and then the values, both starting with
  // the protocol. The two are walked in step: "Tcp: A AttemptFails" over "Tcp: 4 7" gives 7.
  std::ifstream in("/proc/net/snmp");
  std::string names;
  std::string values;
  while (std::getline(in, names) && std::getline(in, values)) {
    // A test for "starts with": rfind() from position 0 can match only there.
    if (names.rfind("Tcp:", 0) != 0) continue;
    std::istringstream n(names);
    std::istringstream v(values);
    std::string name;
    std::string value;
    while (n >> name && v >> value) {
      if (name == "AttemptFails") return std::stol(value);
    }
  }
  // No such counter or no such file. The wait for a higher count would then fail its check, as -1
  // is not above -1.
  return -1;
}

// The connection made while the key is held fails before anything of the
// request went out: refused (nothing listens yet), or closed during the TLS
// handshake. The service is there by key up, and the recording goes to it on
// a fresh connection, once; without the recording nothing goes at all.
TEST_F(ApiOverHttps, AConnectionThatFailedBeforeTheRecordingIsMadeAgainForIt) {
  struct Case {
    const char* name;
    bool refused;  // else listening, the first connection dropped
    bool cancel;
  };
  for (const Case& c :
       {Case{"refused at key down", true, false}, Case{"dropped during the handshake", false, false},
        Case{"dropped, then no recording", false, true}}) {
    SCOPED_TRACE(c.name);
    service().reset();
    ServiceComingUp port(port_of(base()), c.refused ? 0 : 1);
    // A port meant to drop the first connection must listen before the upload starts, or that
    // attempt would be refused instead.
    if (!c.refused) port.listen_now();
    // Taken before the upload starts, so that a quick refusal is not already part of the count.
    const long fails_before = failed_attempts();
    TranscribeUpload upload(at(port.url()), "tok-11");
    std::thread runner([&upload] { upload.run(); });
    if (c.refused) {
      // The service comes up once the attempt was refused, before the key is
      // let go. The kernel counts refused attempts for all the machine's
      // programs, so another's may let it come up early: the case then only
      // shows less, never fails for it.
      EXPECT_TRUE(kalvora::testing::eventually([&] { return failed_attempts() > fails_before; }));
      port.listen_now();
    } else {
      // Waits until the first connection has been taken and closed, so the recording cannot go out
      // on it.
      EXPECT_TRUE(kalvora::testing::eventually([&] { return port.dropped() == 1; }));
    }
    if (c.cancel) {
      upload.cancel();
      runner.join();
      // A failed connection alone must not lead to a request: without a recording nothing is sent
      // again.
      EXPECT_EQ(service().requests().size(), 0u);
      continue;
    }
    const auto r = upload.send(samples_of(1600), 16000, "fr");
    runner.join();
    expect_sent_once(r, service().requests(), "tok-11", "fr");
  }
}

// The account read made ready ahead: connected first, the read goes on that
// very connection when asked; cancelled or idle past its limit, it is closed
// unsent and gives nothing, so the caller reads anew.
TEST_F(ApiOverHttps, APreparedAccountReadGoesOnItsConnectionOrNotAtAll) {
  enum class End { Sent, Cancelled, Idle };
  struct Case {
    const char* name;
    End end;
  };
  for (const Case& c :
       {Case{"sent", End::Sent}, Case{"cancelled", End::Cancelled}, Case{"idle", End::Idle}}) {
    SCOPED_TRACE(c.name);
    service().reset();
    // The third argument is the idle limit, short only in the case that is meant to run into it.
    AccountRead read(at(base()), "tok-8", c.end == End::Idle ? 400ms : REQUEST_TIMEOUT);
    std::thread runner([&read] { read.run(); });
    std::set<int> first;
    EXPECT_TRUE(kalvora::testing::eventually([&] {
      first = connections_to(port_of(base()));
      return first.size() == 1;
    }));
    if (c.end == End::Cancelled) read.cancel();
    if (c.end != End::Sent) {
      // The connection has to be gone before send() is called, so that send() meets a read that is
      // already over.
      EXPECT_TRUE(kalvora::testing::eventually([&] { return connections_to(port_of(base())).empty(); }));
    } else {
      // Shorter than any limit in force here; it only gives an early request the time to show up.
      std::this_thread::sleep_for(300ms);
    }
    EXPECT_EQ(service().requests().size(), 0u) << "nothing before send()";
    // Called in all three cases. After a cancel or an idle close it must return empty at once,
    // with no request made.
    const auto r = read.send();
    runner.join();
    const json log = service().requests();
    if (c.end != End::Sent) {
      EXPECT_FALSE(r.has_value());
      EXPECT_EQ(log.size(), 0u);
      continue;
    }
    ASSERT_TRUE(r.has_value());
    // Two layers: the outer optional says whether the read took place, the inner result holds the
    // record or the error text.
    ASSERT_TRUE(r->has_value()) << r->error();
    ASSERT_TRUE((*r)->usage);
    EXPECT_EQ((*r)->usage->minutesUsed, 12.5);
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0]["path"], "/api/account");
    EXPECT_EQ(headers_of(log[0]).at("authorization"), "Bearer tok-8");
    // The reverse of the idle upload: the logged port must be one seen before send(), which shows
    // that no second connection was made.
    EXPECT_EQ(first.count(log[0]["clientPort"].get<int>()), 1u) << "on the connection made ahead";
  }
}

TEST_F(ApiOverHttps, TokenThatWouldBreakTheHeaderIsNotSent) {
  // A line break would end the Authorization header, and in the first case start another one; 0x7f
  // is a control character that has no place in a header value either.
  for (const std::string& token :
       {std::string("abc\r\nX-Injected: 1"), std::string("abc\ndef"), std::string("a\x7f")}) {
    const auto account = fetch_account(at(base()), token);
    ASSERT_FALSE(account.has_value());
    EXPECT_THAT(account.error(), StartsWith("request failed: "));
    const auto upload = transcribe(at(base()), token, samples_of(4), 16000, "en");
    ASSERT_FALSE(upload.has_value());
    EXPECT_THAT(upload.error(), StartsWith("request failed: "));
    // The error must not repeat the token. This can fail only for the first two tokens, as the
    // third has no "abc" in it.
    EXPECT_THAT(upload.error(), ::testing::Not(HasSubstr("abc")));
  }
  // Refused before anything was sent, for both calls and each token.
  EXPECT_EQ(service().requests().size(), 0u);
}

enum class Which { Account, Transcribe };

// Brings both calls to one result type, so that the tables can mix them. A success becomes a
// marker, "account" or "text:" with the transcript, which the tables compare in the same way as an
// error text.
Result<std::string> call(Which which, std::chrono::milliseconds timeout = REQUEST_TIMEOUT) {
  const std::string& base = kalvora::testing::local_service().url();
  if (which == Which::Account) {
    auto r = fetch_account(at(base, timeout), "tok");
    if (!r) return err(std::move(r).error());
    return std::string("account");
  }
  auto r = transcribe(at(base, timeout), "tok", samples_of(160), 16000, "en");
  if (!r) return err(std::move(r).error());
  return "text:" + r->text;
}

std::string path_of(Which which) { return which == Which::Account ? "/api/account" : "/api/ai/transcribe"; }

struct StatusCase {
  const char* name;
  Which which;
  json script;           // the scripted answer (path added)
  std::string expected;  // the error text, or the success marker
};

TEST_F(ApiOverHttps, StatusCodesBecomeTheirTexts) {
  // The bytes E2 80 94 are an em dash in UTF-8, written out so that the expectation does not
  // depend on the source file's encoding.
  const std::string quota = "quota exhausted \xE2\x80\x94 please upgrade";
  const std::string unauthorized = "unauthorized \xE2\x80\x94 please re-enter your token";
  // 401 and 402 have fixed messages for a transcription only; for the account they read like other
  // failures, with code, phrase and body. Statuses 200, 201 and 204 go on to the parser, whatever
  // the content type. A byte that is not UTF-8 becomes U+FFFD; its literal is split because the
  // "ab" after \xBD would be taken for hex digits.
  const std::vector<StatusCase> cases = {
      {"402 on transcribe",
       Which::Transcribe,
       {{"status", 402}, {"body", {{"success", false}, {"error", "pay"}}}},
       quota},
      {"401 on transcribe", Which::Transcribe, {{"status", 401}, {"body", "who?"}}, unauthorized},
      {"402 with an endless body", Which::Transcribe, {{"status", 402}, {"endlessBody", true}}, quota},
      {"401 on the account",
       Which::Account,
       {{"status", 401}, {"body", R"({"error":"expired"})"}},
       R"(HTTP 401 Unauthorized: {"error":"expired"})"},
      {"402 on the account",
       Which::Account,
       {{"status", 402}, {"body", "pay"}},
       "HTTP 402 Payment Required: pay"},
      {"500 on transcribe",
       Which::Transcribe,
       {{"status", 500}, {"body", "boom"}},
       "HTTP 500 Internal Server Error: boom"},
      {"503 with no body", Which::Account, {{"status", 503}}, "HTTP 503 Service Unavailable: "},
      {"404", Which::Account, {{"status", 404}, {"body", "nope"}}, "HTTP 404 Not Found: nope"},
      {"599", Which::Account, {{"status", 599}, {"body", "odd"}}, "HTTP 599 <unknown status code>: odd"},
      {"418", Which::Transcribe, {{"status", 418}, {"body", "tea"}}, "HTTP 418 <unknown status code>: tea"},
      {"redirect is not followed",
       Which::Account,
       {{"status", 302}, {"body", "moved"}, {"headers", {{"Location", "/elsewhere"}}}},
       "HTTP 302 Found: moved"},
      {"body that is not UTF-8",
       Which::Account,
       {{"status", 500}, {"bodyBase64", "/2Fi"}},
       "HTTP 500 Internal Server Error: \xEF\xBF\xBD"
       "ab"},
      {"201 is a success",
       Which::Transcribe,
       {{"status", 201}, {"body", {{"success", true}, {"text", "ok"}}}},
       "text:ok"},
      {"success flag only", Which::Transcribe, {{"status", 200}, {"body", {{"success", true}}}}, "text:"},
      {"wrong content type",
       Which::Transcribe,
       {{"status", 200}, {"contentType", "text/html"}, {"body", R"({"success":true,"text":"html?"})"}},
       "text:html?"},
      {"body without success",
       Which::Transcribe,
       {{"status", 200}, {"body", {{"text", "hi"}}}},
       "parse response: " + DECODE + "missing field `success`"},
      {"204 without a body",
       Which::Account,
       {{"status", 204}},
       "parse response: " + DECODE +
           "parse error at line 1, column 1: syntax error while parsing value - "
           "unexpected end of input; expected '[', '{', or a literal"},
      {"account of the wrong shape",
       Which::Account,
       {{"status", 200}, {"body", {{"user", "bob"}}}},
       "parse response: " + DECODE + "invalid type: string at `user`, expected an object or null"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    json script = c.script;
    // The path follows from the call, so a row cannot script one endpoint and call the other.
    script["path"] = path_of(c.which);
    service().script(script);
    const auto started = std::chrono::steady_clock::now();
    const auto r = call(c.which);
    // Matters for the endless body: its status alone decides the text, so the call must not keep
    // reading.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
    // Compares the success marker or the error text, whichever there is; a success where an error
    // was due shows up as a different text.
    EXPECT_EQ(r ? *r : r.error(), c.expected);
  }
}

TEST_F(ApiOverHttps, FixedMessagesDoNotWaitForTheBody) {
  // The head says 402 or 401; the body would take five seconds more.
  for (const int status : {402, 401}) {
    SCOPED_TRACE(status);
    service().script(
        {{"path", "/api/ai/transcribe"}, {"status", status}, {"bodyDelayMs", 5000}, {"body", "{}"}});
    const auto started = std::chrono::steady_clock::now();
    const auto r = call(Which::Transcribe);
    // Well under the five seconds the body is held back, so a call that waited for it cannot pass.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
    ASSERT_FALSE(r.has_value());
    // The part that both fixed messages have in common, dash included.
    EXPECT_THAT(r.error(), HasSubstr(" \xE2\x80\x94 please "));
  }
}

struct HostileCase {
  const char* name;
  Which which;
  json script;
  std::string prefix;  // the whole text when `exact`
  bool exact = false;
  // Rows with a shorter value also get their duration checked in the loop below.
  std::chrono::milliseconds timeout = REQUEST_TIMEOUT;
};

TEST_F(ApiOverHttps, HostileAnswersGiveDefinedTextsAndTheNextCallWorks) {
  // Built from the client's own constant, so the expected text follows a change of the limit.
  const std::string too_long =
      "parse response: the response body is longer than " + std::to_string(MAX_RESPONSE_BYTES) + " bytes";
  // The prefix shows how far the answer got: "request failed: " if no head arrived, "parse
  // response: " if the head came but the body broke off, was late or too long. The late rows wait
  // 3000 ms against a time-out of 400 ms.
  const std::vector<HostileCase> cases = {
      {"endless body", Which::Account, {{"endlessBody", true}}, too_long, true},
      {"endless body on upload", Which::Transcribe, {{"endlessBody", true}}, too_long, true},
      // The body cannot be read whole, so the text has none of it.
      {"endless error body",
       Which::Account,
       {{"status", 500}, {"endlessBody", true}},
       "HTTP 500 Internal Server Error: ",
       true},
      {"connection dropped", Which::Account, {{"dropConnection", true}}, "request failed: "},
      {"connection dropped on upload", Which::Transcribe, {{"dropConnection", true}}, "request failed: "},
      {"body cut short",
       Which::Transcribe,
       {{"truncateBody", true}, {"body", R"({"success":true,"text":"abc"})"}},
       "parse response: "},
      {"no head in time",
       Which::Account,
       {{"delayMs", 3000}, {"body", "{}"}},
       "request failed: ",
       false,
       400ms},
      {"no head in time on upload",
       Which::Transcribe,
       {{"delayMs", 3000}, {"body", "{}"}},
       "request failed: ",
       false,
       400ms},
      {"body not in time",
       Which::Account,
       {{"bodyDelayMs", 3000}, {"body", "{}"}},
       "parse response: ",
       false,
       400ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    json script = c.script;
    script["path"] = path_of(c.which);
    service().script(script);
    const auto started = std::chrono::steady_clock::now();
    const auto r = call(c.which, c.timeout);
    const auto took = std::chrono::steady_clock::now() - started;
    ASSERT_FALSE(r.has_value()) << *r;
    if (c.exact) {
      EXPECT_EQ(r.error(), c.prefix);
    } else {
      // The client's description follows the prefix.
      EXPECT_THAT(r.error(), StartsWith(c.prefix));
      // Something must follow the prefix: a bare "request failed: " would not tell the user what
      // went wrong.
      EXPECT_GT(r.error().size(), c.prefix.size());
    }
    if (c.timeout < REQUEST_TIMEOUT) {
      // libcurl counts whole milliseconds on its own clock, so its time-out
      // may end a fraction of one early by ours (seen: 399.7 ms of 400).
      EXPECT_GE(took, c.timeout - 5ms);
      // With 400 ms this allows 2.4 seconds, still less than the scripted three, so a call that
      // waited for the answer fails here.
      EXPECT_LT(took, c.timeout + 2s);
    }
    // Nothing carries over: the next calls are answered normally.
    const auto account = call(Which::Account);
    EXPECT_TRUE(account.has_value()) << account.error();
    const auto upload = call(Which::Transcribe);
    EXPECT_TRUE(upload.has_value()) << upload.error();
  }
}

TEST_F(ApiOverHttps, TimeoutDescriptionFollowsThePrefix) {
  // Ten times the client's time-out of 200 ms, so the head cannot arrive in time.
  service().script({{"path", "/api/account"}, {"delayMs", 2000}, {"body", "{}"}});
  const auto r = fetch_account(at(base(), 200ms), "tok");
  ASSERT_FALSE(r.has_value());
  EXPECT_THAT(r.error(), StartsWith("request failed: "));
  EXPECT_THAT(r.error(), HasSubstr("timed out"));
}

TEST_F(ApiOverHttps, UntrustedCertificateIsRefused) {
  // The system's store does not know the service's test CA.
  const char* system_bundle = "/etc/ssl/certs/ca-certificates.crt";
  // Without this file the refusal could come from an unreadable store and not from an unknown CA.
  if (access(system_bundle, R_OK) != 0) GTEST_SKIP() << "no system CA bundle";
  // Changes the environment of the whole process, so both calls are made while it is in force and
  // no other client runs meanwhile.
  setenv("SSL_CERT_FILE", system_bundle, 1);
  const auto account = fetch_account(at(base()), "tok");
  const auto upload = transcribe(at(base()), "tok", samples_of(4), 16000, "en");
  // Put back before the first ASSERT: a failing one returns from the test and would leave later
  // tests with a store that refuses the service.
  setenv("SSL_CERT_FILE", service().ca_file().c_str(), 1);
  ASSERT_FALSE(account.has_value());
  EXPECT_THAT(account.error(), StartsWith("request failed: "));
  EXPECT_THAT(account.error(), HasSubstr("certificate"));
  ASSERT_FALSE(upload.has_value());
  EXPECT_THAT(upload.error(), StartsWith("request failed: "));
  // The handshake failed, so no request and no token reached the service.
  EXPECT_EQ(service().requests().size(), 0u);
}

TEST_F(ApiOverHttps, NoServiceListening) {
  // A port that was just free: nothing accepts there.
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // Port 0 lets the kernel choose, and getsockname() then tells which one it was.
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  // The socket never listened, and closing it gives the port back, so a connection there is
  // refused at once.
  close(fd);
  const std::string url = "https://127.0.0.1:" + std::to_string(ntohs(addr.sin_port));

  const auto account = fetch_account(at(url), "tok");
  ASSERT_FALSE(account.has_value());
  EXPECT_THAT(account.error(), StartsWith("request failed: "));
  const auto upload = transcribe(at(url), "tok", samples_of(4), 16000, "en");
  ASSERT_FALSE(upload.has_value());
  EXPECT_THAT(upload.error(), StartsWith("request failed: "));

  // Prepared ahead, the failed connection is reported with its recording.
  TranscribeUpload prepared(at(url), "tok");
  std::thread runner([&prepared] { prepared.run(); });
  // The connection may fail before or after this call, depending on the threads; either way the
  // error has to come back from send().
  const auto sent = prepared.send(samples_of(4), 16000, "en");
  runner.join();
  ASSERT_FALSE(sent.has_value());
  // Same failure, same text as the direct upload, apart from the time the attempt took.
  EXPECT_EQ(without_elapsed(sent.error()), without_elapsed(upload.error()));
}

}  // namespace
}  // namespace kalvora
