#include "api.h"

#include <glib.h>

#include <algorithm>
#include <array>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include "deployment.h"
#include "shell/http.h"
#include "wav.h"

namespace kalvora {
namespace {

using nlohmann::json;

constexpr const char* ACCOUNT_PATH = "/api/account";
constexpr const char* TRANSCRIBE_PATH = "/api/ai/transcribe";
constexpr const char* QUOTA_EXHAUSTED = "quota exhausted \u2014 please upgrade";
constexpr const char* UNAUTHORIZED = "unauthorized \u2014 please re-enter your token";
constexpr const char* DECODE_ERROR = "error decoding response body";

// ---------------------------------------------------------------------------
// Strict reading. The SAX reader keeps only the keys a record knows, so
// unknown keys (and whatever they hold) are never looked at, while a known
// key that repeats is caught before the parser could quietly keep one of the
// two values. Types and nulls are checked afterwards on the small tree that
// is left.

struct Shape {
  struct Field {
    std::string_view key;
    const Shape* nested;  // the record's shape when the value is an object of ours
  };
  std::vector<Field> fields;

  const Field* find(std::string_view key) const {
    for (const Field& f : fields) {
      if (f.key == key) return &f;
    }
    return nullptr;
  }
};

const Shape TRANSCRIBE_SHAPE{{{"success", nullptr}, {"text", nullptr}, {"error", nullptr}}};
const Shape USER_SHAPE{{{"email", nullptr}, {"name", nullptr}}};
const Shape USAGE_SHAPE{{{"minutesUsed", nullptr}, {"minuteLimit", nullptr}}};
const Shape SUBSCRIPTION_SHAPE{{{"plan", nullptr}}};
const Shape ACCOUNT_SHAPE{{{"success", nullptr},
                           {"user", &USER_SHAPE},
                           {"usage", &USAGE_SHAPE},
                           {"subscription", &SUBSCRIPTION_SHAPE}}};

// Builds the tree from the parser's events. frames_ is the stack of containers that are open and
// kept; skip_next_ and skip_depth_ discard the value of an unknown key. Returning false from an
// event stops the parse, and error_ then holds the reason.
class ShapedReader final : public nlohmann::json_sax<json> {
 public:
  explicit ShapedReader(const Shape* root) : root_shape_(root) {}

  json& tree() { return root_; }
  const std::string& error() const { return error_; }

  bool null() override { return scalar(json(nullptr)); }
  bool boolean(bool v) override { return scalar(json(v)); }
  bool number_integer(number_integer_t v) override { return scalar(json(v)); }
  bool number_unsigned(number_unsigned_t v) override { return scalar(json(v)); }
  bool number_float(number_float_t v, const string_t&) override { return scalar(json(v)); }
  bool string(string_t& v) override { return scalar(json(std::move(v))); }
  bool binary(binary_t&) override { return scalar(json(nullptr)); }  // not produced by JSON text
  bool start_object(std::size_t) override { return open(json::object()); }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(json::array()); }
  bool end_array() override { return close(); }

  bool key(string_t& k) override {
    if (skip_depth_ > 0) return true;
    Frame& f = frames_.back();
    // Cleared first, or an object under this key could take over the shape of the key before it.
    f.key_shape = nullptr;
    // An object where no record belongs, such as one under "text", is kept without a key check;
    // the readers refuse it later by its type.
    if (f.shape == nullptr) {
      f.key = k;
      return true;
    }
    const Shape::Field* field = f.shape->find(k);
    if (field == nullptr) {
      // The value of this key is the next event, so one flag is enough: scalar() uses it up, and
      // open() turns it into a depth.
      skip_next_ = true;
      return true;
    }
    if (std::find(f.seen.begin(), f.seen.end(), k) != f.seen.end()) {
      error_ = "duplicate field `" + k + "`";
      return false;
    }
    f.seen.push_back(k);
    f.key = k;
    f.key_shape = field->nested;
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) override {
    // Drop the library's "[json.exception.parse_error.101] " tag.
    std::string what = ex.what();
    const auto tag_end = what.find("] ");
    error_ = tag_end == std::string::npos ? what : what.substr(tag_end + 2);
    return false;
  }

 private:
  struct Frame {
    json* value;
    const Shape* shape;  // null for containers that are plain values
    std::vector<std::string> seen;
    std::string key;
    const Shape* key_shape = nullptr;
  };

  bool scalar(json v) {
    if (skip_depth_ > 0) return true;
    if (skip_next_) {
      skip_next_ = false;
      return true;
    }
    place(std::move(v));
    return true;
  }

  // While something is skipped, each start adds one and each end takes one away. For an unknown
  // key holding {"a":[1]} the depth goes 1, 2, 1, 0, and the key after it is read normally again.
  bool open(json container) {
    if (skip_depth_ > 0) {
      ++skip_depth_;
      return true;
    }
    if (skip_next_) {
      skip_next_ = false;
      skip_depth_ = 1;
      return true;
    }
    const bool is_object = container.is_object();
    const Shape* shape = nullptr;
    // Only the root and a key marked as nested give an object a shape. Array frames never get a
    // key_shape, so objects inside arrays are plain values.
    if (is_object) shape = frames_.empty() ? root_shape_ : frames_.back().key_shape;
    json* slot = place(std::move(container));
    frames_.push_back(Frame{slot, shape, {}, {}, nullptr});
    return true;
  }

  bool close() {
    if (skip_depth_ > 0) {
      --skip_depth_;
      return true;
    }
    frames_.pop_back();
    return true;
  }

  // A child container is finished before its parent changes again, so the
  // pointers kept in frames_ stay valid.
  json* place(json v) {
    if (frames_.empty()) {
      root_ = std::move(v);
      return &root_;
    }
    Frame& f = frames_.back();
    if (f.value->is_array()) {
      f.value->push_back(std::move(v));
      return &f.value->back();
    }
    json& slot = (*f.value)[f.key];
    slot = std::move(v);
    return &slot;
  }

  const Shape* root_shape_;
  json root_;
  std::vector<Frame> frames_;
  int skip_depth_ = 0;
  bool skip_next_ = false;
  std::string error_;
};

Result<json> read_shaped(std::string_view body, const Shape& shape) {
  // nlohmann's lexer takes a NUL byte for the end of the input, so whatever
  // followed one would go unread and "{}\0<html>" pass as JSON. No JSON text
  // holds a raw NUL: it is no white space, and inside strings control
  // characters must be escaped.
  if (const auto nul = body.find('\0'); nul != std::string_view::npos) {
    return err(std::string(DECODE_ERROR) + ": parse error at byte " + std::to_string(nul + 1) +
               ": NUL byte in the JSON text");
  }
  ShapedReader reader(&shape);
  bool parsed = false;
  try {
    // The last argument asks for the end of the input after the value, so trailing text is an
    // error.
    parsed = json::sax_parse(body.begin(), body.end(), &reader, json::input_format_t::json, true);
  } catch (const std::exception& e) {
    return err(std::string(DECODE_ERROR) + ": " + e.what());
  }
  if (!parsed) return err(std::string(DECODE_ERROR) + ": " + reader.error());
  return std::move(reader.tree());
}

const char* type_name(const json& v) {
  switch (v.type()) {
    case json::value_t::null:
      return "null";
    case json::value_t::boolean:
      return "boolean";
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
    case json::value_t::number_float:
      return "number";
    case json::value_t::string:
      return "string";
    case json::value_t::array:
      return "array";
    case json::value_t::object:
      return "object";
    default:
      return "value";
  }
}

shell::Unexpected wrong_type(const json& v, const std::string& path, const char* expected) {
  return err(std::string(DECODE_ERROR) + ": invalid type: " + type_name(v) + " at `" + path + "`, expected " +
             expected);
}

shell::Unexpected missing(const std::string& path) {
  return err(std::string(DECODE_ERROR) + ": missing field `" + path + "`");
}

// A null value is returned, not treated as absent. That is what lets read_bool, read_string and
// read_number refuse null while read_optional_string takes it for none.
const json* member(const json& object, const char* key) {
  const auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

std::string join(const std::string& prefix, const char* key) {
  return prefix.empty() ? std::string(key) : prefix + "." + key;
}

// Each reader leaves `out` as it is when the key is absent.
Result<void> read_bool(const json& object, const char* key, const std::string& at, bool& out) {
  const json* v = member(object, key);
  if (v == nullptr) return ok();
  if (!v->is_boolean()) return wrong_type(*v, join(at, key), "a boolean");
  out = v->get<bool>();
  return ok();
}

Result<void> read_string(const json& object, const char* key, const std::string& at, std::string& out) {
  const json* v = member(object, key);
  if (v == nullptr) return ok();
  if (!v->is_string()) return wrong_type(*v, join(at, key), "a string");
  out = v->get<std::string>();
  return ok();
}

Result<void> read_optional_string(const json& object, const char* key, const std::string& at,
                                  std::optional<std::string>& out) {
  const json* v = member(object, key);
  if (v == nullptr || v->is_null()) return ok();
  if (!v->is_string()) return wrong_type(*v, join(at, key), "a string or null");
  out = v->get<std::string>();
  return ok();
}

Result<void> read_number(const json& object, const char* key, const std::string& at, double& out) {
  const json* v = member(object, key);
  if (v == nullptr) return ok();
  if (!v->is_number()) return wrong_type(*v, join(at, key), "a number");
  out = v->get<double>();
  return ok();
}

// The value of a nested record: absent and null both mean "none".
Result<const json*> nested_object(const json& object, const char* key, const std::string& at) {
  const json* v = member(object, key);
  // The cast gives the Result its pointer type. A pointer returned from here leads into the
  // caller's tree, which has to outlive it.
  if (v == nullptr || v->is_null()) return static_cast<const json*>(nullptr);
  if (!v->is_object()) return wrong_type(*v, join(at, key), "an object or null");
  return v;
}

Result<void> check_root(const json& root) {
  if (!root.is_object()) {
    return err(std::string(DECODE_ERROR) + ": invalid type: " + type_name(root) + ", expected an object");
  }
  return ok();
}

// Leaves the enclosing function with the error when `expr` fails, so it fits functions that return
// a Result. `expr` is evaluated once, and the do-while makes the macro one statement.
#define KALVORA_TRY(expr)                                \
  do {                                                   \
    auto kalvora_try_result = (expr);                    \
    if (!kalvora_try_result) {                           \
      return err(std::move(kalvora_try_result).error()); \
    }                                                    \
  } while (false)

// ---------------------------------------------------------------------------
// Transport.

using shell::http::CurlPtr;

enum class Call { Account, Transcribe };

// What one exchange collects from curl's callbacks.
struct Exchange {
  CURL* handle = nullptr;
  Call call = Call::Account;
  long status = 0;
  // Separates a failure before an answer from one while its body is read; send() words the two
  // differently.
  bool head_done = false;
  bool body_too_long = false;
  // A C++ exception must not pass through curl's C code, so the callbacks catch it and leave their
  // message here.
  std::string callback_error;
  std::string body;
};

bool has_fixed_message(Call call, long status) {
  return call == Call::Transcribe && (status == 401 || status == 402);
}

// curl passes the head line by line, and a blank line ends it. A return value other than the
// length makes curl stop the transfer, which is how a fixed message skips the body; send() looks
// at the status before curl's result code for this reason.
size_t on_header(char* data, size_t size, size_t count, void* user) noexcept {
  auto* ex = static_cast<Exchange*>(user);
  const size_t length = size * count;
  try {
    const std::string_view line(data, length);
    // After the final head this test is off, so trailers behind a chunked body cannot change the
    // status.
    if (!ex->head_done && (line == "\r\n" || line == "\n")) {
      long code = 0;
      curl_easy_getinfo(ex->handle, CURLINFO_RESPONSE_CODE, &code);
      // Interim 1xx answers end with a blank line too; only a final one counts.
      if (code >= 200) {
        ex->status = code;
        ex->head_done = true;
        // The fixed messages do not depend on the body, so it is not read.
        if (has_fixed_message(ex->call, code)) return 0;
      }
    }
    return length;
  } catch (...) {
    ex->callback_error = "reading the response head failed";
    return 0;
  }
}

size_t on_body(char* data, size_t size, size_t count, void* user) noexcept {
  auto* ex = static_cast<Exchange*>(user);
  const size_t length = size * count;
  try {
    // body.size() never exceeds the limit, so the subtraction cannot wrap, while a sum of the two
    // lengths might. A body of exactly the limit is accepted.
    if (length > MAX_RESPONSE_BYTES - ex->body.size()) {
      ex->body_too_long = true;
      return 0;
    }
    ex->body.append(data, length);
    return length;
  } catch (...) {
    ex->callback_error = "reading the response body failed";
    return 0;
  }
}

// The WAV file of a recording as curl reads it: the header, then each sample
// as two little-endian bytes, taken from the samples where they are.
struct WavSource {
  std::array<std::uint8_t, WAV_HEADER_BYTES> header{};
  std::span<const std::int16_t> samples;
  size_t offset = 0;  // in the file

  size_t size() const { return WAV_HEADER_BYTES + samples.size() * 2; }
};

// Fills curl's buffer from the header and then the samples, going on from `offset`, so the file is
// never built in memory. A return of 0 tells curl that the data is at its end.
size_t read_wav(char* buffer, size_t size, size_t count, void* arg) noexcept {
  auto* src = static_cast<WavSource*>(arg);
  const size_t room = size * count;
  size_t n = 0;
  if (src->offset < WAV_HEADER_BYTES) {
    n = std::min(room, WAV_HEADER_BYTES - src->offset);
    std::memcpy(buffer, src->header.data() + src->offset, n);
    src->offset += n;
  }
  while (n < room && src->offset < src->size()) {
    const size_t byte = src->offset - WAV_HEADER_BYTES;
    // As an unsigned value the shift brings in no sign bits: -2 is 0xFFFE and goes out as FE, FF.
    const auto sample = static_cast<std::uint16_t>(src->samples[byte / 2]);
    if (byte % 2 == 0 && room - n >= 2) {
      buffer[n++] = static_cast<char>(sample & 0xff);
      buffer[n++] = static_cast<char>(sample >> 8);
      src->offset += 2;
    } else {
      // One byte at a time when the buffer has a single byte left or the last call ended inside a
      // sample. With the header sent and room for 3 bytes, sample 0 goes out whole and the low
      // byte of sample 1 follows; the next call starts with its high byte.
      buffer[n++] = static_cast<char>(byte % 2 == 0 ? sample & 0xff : sample >> 8);
      src->offset += 1;
    }
  }
  return n;
}

// curl rewinds through this when it has to send the body again. The end of the file is a valid
// target; a negative offset is ruled out before the cast, which would turn -1 into a huge number.
int seek_wav(void* arg, curl_off_t offset, int origin) noexcept {
  auto* src = static_cast<WavSource*>(arg);
  if (origin != SEEK_SET || offset < 0 || static_cast<std::uint64_t>(offset) > src->size()) {
    return CURL_SEEKFUNC_CANTSEEK;
  }
  src->offset = static_cast<size_t>(offset);
  return CURL_SEEKFUNC_OK;
}

// A header line is sent as given, so a line break in the token would start a
// header of its own; such a token is refused instead.
bool fits_header_value(const std::string& value) {
  return std::none_of(value.begin(), value.end(), [](char c) {
    // Bytes above 0x7f would be negative as plain char on some platforms and count as control
    // characters, so the test is on the unsigned value.
    const auto u = static_cast<unsigned char>(c);
    return (u < 0x20 && u != '\t') || u == 0x7f;
  });
}

std::string body_as_text(const std::string& body) {
  // The text travels on to the page as JSON, which needs valid UTF-8.
  gchar* valid = g_utf8_make_valid(body.data(), static_cast<gssize>(body.size()));
  std::string text(valid);
  g_free(valid);
  return text;
}

// One exchange on a fresh curl handle.
class Client {
 public:
  static Result<std::unique_ptr<Client>> create(Call call, std::chrono::milliseconds timeout) {
    auto easy = shell::http::Easy::create(timeout);
    if (!easy) return err("client build: " + easy.error());
    // The client is on the heap before curl is given the address of its ex_, which therefore stays
    // the same when the pointer is returned.
    std::unique_ptr<Client> client(new Client(call, std::move(*easy)));
    CURL* h = client->handle();
    Exchange& ex = client->ex_;
    ex.handle = h;
    CURLcode rc = CURLE_OK;
    auto set = [&rc](CURLcode result) {
      if (rc == CURLE_OK) rc = result;
    };
    set(curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header));
    set(curl_easy_setopt(h, CURLOPT_HEADERDATA, &ex));
    set(curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body));
    set(curl_easy_setopt(h, CURLOPT_WRITEDATA, &ex));
    if (rc != CURLE_OK) return err("client build: " + client->easy_->describe(rc));
    return client;
  }

  CURL* handle() const { return easy_->get(); }

  // Sends the request and classifies the answer. On success the body of the
  // 2xx answer is returned; every failure comes back as its final text.
  Result<std::string> send(const std::string& url, const std::string& token, curl_mime* form) {
    CURL* h = handle();
    if (!fits_header_value(token)) {
      return err("request failed: the token contains a control character and cannot be sent in a header");
    }
    std::vector<std::string> lines = {"Authorization: Bearer " + token, "X-Client-App: kalvora"};
    // curl would announce larger uploads with "Expect: 100-continue"; no
    // header beyond our two and the usual ones goes out.
    if (form != nullptr) lines.emplace_back("Expect:");
    auto headers = shell::http::header_list(lines);
    if (!headers) return err("request failed: " + headers.error());

    CURLcode rc = curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    if (rc == CURLE_OK) rc = curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers->get());
    if (rc == CURLE_OK && form != nullptr) rc = curl_easy_setopt(h, CURLOPT_MIMEPOST, form);
    if (rc != CURLE_OK) return err("request failed: " + easy_->describe(rc));

    rc = curl_easy_perform(h);
    // curl must not keep the list after it is freed.
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);

    // The order of these tests matters. Without a complete head there is no status to report. With
    // one, the status comes before rc, because on_header stops a 401 or 402 transcription on
    // purpose and rc then holds an error.
    if (!ex_.head_done) {
      if (!ex_.callback_error.empty()) return err("request failed: " + ex_.callback_error);
      if (rc == CURLE_OK) return err("request failed: no response head received");
      return err("request failed: " + easy_->describe(rc));
    }
    if (ex_.call == Call::Transcribe && ex_.status == 402) return err(QUOTA_EXHAUSTED);
    if (ex_.call == Call::Transcribe && ex_.status == 401) return err(UNAUTHORIZED);

    const bool body_read = rc == CURLE_OK;
    if (ex_.status < 200 || ex_.status > 299) {
      // An error status is reported even when its body broke off; the text is then empty, as in
      // "HTTP 503 Service Unavailable: ".
      const std::string text = body_read ? body_as_text(ex_.body) : std::string();
      return err("HTTP " + std::to_string(ex_.status) + " " + std::string(reason_phrase(ex_.status)) + ": " +
                 text);
    }
    if (!body_read) {
      if (ex_.body_too_long) {
        return err("parse response: the response body is longer than " + std::to_string(MAX_RESPONSE_BYTES) +
                   " bytes");
      }
      if (!ex_.callback_error.empty()) return err("parse response: " + ex_.callback_error);
      return err("parse response: " + easy_->describe(rc));
    }
    return std::move(ex_.body);
  }

 private:
  Client(Call call, std::unique_ptr<shell::http::Easy> easy) : easy_(std::move(easy)) { ex_.call = call; }

  std::unique_ptr<shell::http::Easy> easy_;
  Exchange ex_;
};

}  // namespace

// ---------------------------------------------------------------------------

Result<TranscribeResponse> parse_transcribe_response(std::string_view body) {
  auto tree = read_shaped(body, TRANSCRIBE_SHAPE);
  if (!tree) return err(std::move(tree).error());
  const json& root = *tree;
  KALVORA_TRY(check_root(root));
  TranscribeResponse out;
  // `success` is the one required field. A null counts as present here and is then refused by
  // read_bool as a wrong type.
  const json* success = member(root, "success");
  if (success == nullptr) return missing("success");
  KALVORA_TRY(read_bool(root, "success", "", out.success));
  KALVORA_TRY(read_string(root, "text", "", out.text));
  KALVORA_TRY(read_optional_string(root, "error", "", out.error));
  return out;
}

// No field is required: {} is accepted, and absent records stay unset for the caller to fill in.
// {"usage":{"minutesUsed":12}} sets `usage` with 12 and leaves minuteLimit at its initial value.
Result<RawAccountResponse> parse_account_response(std::string_view body) {
  auto tree = read_shaped(body, ACCOUNT_SHAPE);
  if (!tree) return err(std::move(tree).error());
  const json& root = *tree;
  KALVORA_TRY(check_root(root));
  RawAccountResponse out;
  KALVORA_TRY(read_bool(root, "success", "", out.success));

  auto user = nested_object(root, "user", "");
  if (!user) return err(std::move(user).error());
  if (*user != nullptr) {
    RawUser u;
    KALVORA_TRY(read_optional_string(**user, "email", "user", u.email));
    KALVORA_TRY(read_optional_string(**user, "name", "user", u.name));
    out.user = std::move(u);
  }

  auto usage = nested_object(root, "usage", "");
  if (!usage) return err(std::move(usage).error());
  if (*usage != nullptr) {
    RawUsage u;
    KALVORA_TRY(read_number(**usage, "minutesUsed", "usage", u.minutesUsed));
    KALVORA_TRY(read_number(**usage, "minuteLimit", "usage", u.minuteLimit));
    out.usage = u;
  }

  auto subscription = nested_object(root, "subscription", "");
  if (!subscription) return err(std::move(subscription).error());
  if (*subscription != nullptr) {
    RawSubscription s;
    KALVORA_TRY(read_string(**subscription, "plan", "subscription", s.plan));
    out.subscription = std::move(s);
  }
  return out;
}

std::string_view reason_phrase(long status) {
  // The IANA HTTP status code registry; codes marked unused or unassigned
  // there have no phrase.
  struct Phrase {
    long code;
    std::string_view text;
  };
  static constexpr Phrase PHRASES[] = {
      {100, "Continue"},
      {101, "Switching Protocols"},
      {102, "Processing"},
      {103, "Early Hints"},
      {200, "OK"},
      {201, "Created"},
      {202, "Accepted"},
      {203, "Non-Authoritative Information"},
      {204, "No Content"},
      {205, "Reset Content"},
      {206, "Partial Content"},
      {207, "Multi-Status"},
      {208, "Already Reported"},
      {226, "IM Used"},
      {300, "Multiple Choices"},
      {301, "Moved Permanently"},
      {302, "Found"},
      {303, "See Other"},
      {304, "Not Modified"},
      {305, "Use Proxy"},
      {307, "Temporary Redirect"},
      {308, "Permanent Redirect"},
      {400, "Bad Request"},
      {401, "Unauthorized"},
      {402, "Payment Required"},
      {403, "Forbidden"},
      {404, "Not Found"},
      {405, "Method Not Allowed"},
      {406, "Not Acceptable"},
      {407, "Proxy Authentication Required"},
      {408, "Request Timeout"},
      {409, "Conflict"},
      {410, "Gone"},
      {411, "Length Required"},
      {412, "Precondition Failed"},
      {413, "Content Too Large"},
      {414, "URI Too Long"},
      {415, "Unsupported Media Type"},
      {416, "Range Not Satisfiable"},
      {417, "Expectation Failed"},
      {421, "Misdirected Request"},
      {422, "Unprocessable Content"},
      {423, "Locked"},
      {424, "Failed Dependency"},
      {425, "Too Early"},
      {426, "Upgrade Required"},
      {428, "Precondition Required"},
      {429, "Too Many Requests"},
      {431, "Request Header Fields Too Large"},
      {451, "Unavailable For Legal Reasons"},
      {500, "Internal Server Error"},
      {501, "Not Implemented"},
      {502, "Bad Gateway"},
      {503, "Service Unavailable"},
      {504, "Gateway Timeout"},
      {505, "HTTP Version Not Supported"},
      {506, "Variant Also Negotiates"},
      {507, "Insufficient Storage"},
      {508, "Loop Detected"},
      {510, "Not Extended"},
      {511, "Network Authentication Required"},
  };
  for (const Phrase& p : PHRASES) {
    if (p.code == status) return p.text;
  }
  // Never empty, so an unlisted code still reads clearly: "HTTP 599 <unknown status code>: ".
  return "<unknown status code>";
}

Service deployed_service() { return Service{deployment::SERVICE_URL, deployment::SITE_URL, REQUEST_TIMEOUT}; }

Service service_of(const shell::AppHandle& app) {
  if (auto given = app.try_state<Service>()) return *given;
  return deployed_service();
}

namespace {

// A connection made ahead of its request: it waits in curl's pre-request
// callback until the request may go, is called off, or has waited past the
// idle limit, and is then closed unsent.
struct HeldConnection {
  enum class Phase { Waiting, Sending, Cancelled };

  virtual ~HeldConnection() = default;

  Service service;
  std::string token;
  std::chrono::milliseconds idle_limit = IDLE_CONNECTION_LIMIT;
  std::mutex lock;
  std::condition_variable changed;
  Phase phase = Phase::Waiting;
  bool idle_too_long = false;
  // The connection came up (curl only asks whether the request may go once
  // it has): until then nothing of the request can have been sent.
  bool connected = false;
  // Start of the current exchange; the idle limit and the extended time-out both count from it, so
  // it must be set before the transfer begins.
  std::chrono::steady_clock::time_point started;
  // Borrowed from the client for the time-out change in on_connected and cleared once send() has
  // returned.
  CURL* handle = nullptr;

  // The request's last parts, with the lock held, once it may go; false
  // stops it.
  virtual bool complete_request() { return true; }

  // curl keeps `this`, so the object must outlive the transfer.
  bool hold(CURL* h) {
    handle = h;
    return curl_easy_setopt(h, CURLOPT_PREREQFUNCTION, on_connected) == CURLE_OK &&
           curl_easy_setopt(h, CURLOPT_PREREQDATA, this) == CURLE_OK;
  }

  // The first call wins: once the phase has left Waiting, a later call wakes the waiters but
  // changes nothing.
  void set_phase(Phase next) {
    std::lock_guard<std::mutex> guard(lock);
    if (phase == Phase::Waiting) phase = next;
    changed.notify_all();
  }

  static int on_connected(void* arg, char*, char*, int, int) noexcept {
    auto* held = static_cast<HeldConnection*>(arg);
    std::unique_lock<std::mutex> guard(held->lock);
    held->connected = true;
    const auto deadline = held->started + held->idle_limit;
    if (!held->changed.wait_until(guard, deadline, [held] { return held->phase != Phase::Waiting; })) {
      held->idle_too_long = true;
      return CURL_PREREQFUNC_ABORT;
    }
    if (held->phase == Phase::Cancelled) return CURL_PREREQFUNC_ABORT;
    // The time-out of the exchange counts from here, as the wait was no part
    // of it.
    if (held->service.timeout.count() > 0) {
      const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(
          std::chrono::steady_clock::now() - held->started);
      curl_easy_setopt(held->handle, CURLOPT_TIMEOUT_MS,
                       static_cast<long>((waited + held->service.timeout).count()));
    }
    return held->complete_request() ? CURL_PREREQFUNC_OK : CURL_PREREQFUNC_ABORT;
  }
};

// The account read on a client of its own; `held`, when given, holds its
// connection until the read may go.
Result<RawAccountResponse> read_account(const Service& service, const std::string& token,
                                        HeldConnection* held) {
  auto client = Client::create(Call::Account, service.timeout);
  if (!client) return err(std::move(client).error());
  if (held != nullptr && !held->hold((*client)->handle()))
    return err("request failed: could not hold the connection");
  auto body = (*client)->send(service.base_url + ACCOUNT_PATH, token, nullptr);
  if (held != nullptr) held->handle = nullptr;
  if (!body) return err(std::move(body).error());
  auto parsed = parse_account_response(*body);
  if (!parsed) return err("parse response: " + std::move(parsed).error());
  return parsed;
}

}  // namespace

struct TranscribeUpload::State : HeldConnection {
  WavSource source;
  std::string language;
  // Empty until run() has ended; answer() waits for it to be set, to a failure as well as to a
  // success.
  std::optional<Result<TranscribeResponse>> result;
  curl_mime* form = nullptr;
  curl_mimepart* audio = nullptr;

  // The form gets its parts once the recording is known.
  bool complete_request() override {
    // The size is given up front and the samples are read from `source` in place. This runs inside
    // curl's callback, after the form was attached but before its data is sent.
    bool built = curl_mime_data_cb(audio, static_cast<curl_off_t>(source.size()), read_wav, seek_wav, nullptr,
                                   &source) == CURLE_OK;
    if (built && !language.empty()) {
      curl_mimepart* field = curl_mime_addpart(form);
      built = field != nullptr && curl_mime_name(field, "language") == CURLE_OK &&
              curl_mime_data(field, language.data(), language.size()) == CURLE_OK;
    }
    return built;
  }

  // One exchange on a client of its own. Gives whether the recording was
  // already there when it began.
  Result<TranscribeResponse> exchange(bool& recording_first) {
    {
      std::lock_guard<std::mutex> guard(lock);
      started = std::chrono::steady_clock::now();
      connected = false;
      recording_first = phase == Phase::Sending;
    }
    CurlPtr<curl_mime> owned_form;  // freed after the handle that sends it
    auto client = Client::create(Call::Transcribe, service.timeout);
    if (!client) return err(std::move(client).error());
    CURL* h = (*client)->handle();
    owned_form.reset(curl_mime_init(h));
    form = owned_form.get();
    audio = form ? curl_mime_addpart(form) : nullptr;
    const bool built = audio != nullptr && curl_mime_name(audio, "audio") == CURLE_OK &&
                       curl_mime_filename(audio, "audio.wav") == CURLE_OK &&
                       curl_mime_type(audio, "audio/wav") == CURLE_OK && hold(h);
    if (!built) return err("request failed: could not build the form");
    auto body = (*client)->send(service.base_url + TRANSCRIBE_PATH, token, form);
    handle = nullptr;
    if (!body) return err(std::move(body).error());
    auto parsed = parse_transcribe_response(*body);
    if (!parsed) return err("parse response: " + std::move(parsed).error());
    return parsed;
  }
};

TranscribeUpload::TranscribeUpload(Service service, std::string token, std::chrono::milliseconds idle_limit)
    : state_(std::make_unique<State>()) {
  state_->service = std::move(service);
  state_->token = std::move(token);
  state_->idle_limit = idle_limit;
}

TranscribeUpload::~TranscribeUpload() = default;

void TranscribeUpload::run() {
  State& st = *state_;
  bool recording_first = false;
  auto outcome = st.exchange(recording_first);
  std::unique_lock<std::mutex> guard(st.lock);
  // A connection made ahead of its recording that never came up (the network
  // back from a suspend a moment later, a DNS or TLS hiccup, the service
  // restarting) is no answer to a request the service never saw: as after
  // an idle close, the recording goes on a new connection once it is there,
  // which is what an upload started at key up would have done.
  const bool failed_unsent = !outcome && !st.connected && !recording_first;
  if (st.idle_too_long || (failed_unsent && st.phase != State::Phase::Cancelled)) {
    st.changed.wait(guard, [&st] { return st.phase != State::Phase::Waiting; });
    if (st.phase == State::Phase::Sending) {
      st.idle_too_long = false;
      guard.unlock();
      outcome = st.exchange(recording_first);
      guard.lock();
    }
  }
  st.result = std::move(outcome);
  st.changed.notify_all();
}

// The samples are not copied: the caller must keep them alive until answer() has returned. run()
// has to be going on another thread, or be called afterwards, for the request to be sent.
Result<void> TranscribeUpload::provide(std::span<const std::int16_t> samples, std::uint32_t sample_rate,
                                       std::string language) {
  State& st = *state_;
  auto header = wav_header(samples.size(), sample_rate);
  std::lock_guard<std::mutex> guard(st.lock);
  if (!header) {
    // Without a header there is nothing to send, so the waiting run() is called off instead of
    // staying until the idle limit.
    st.phase = State::Phase::Cancelled;
    st.changed.notify_all();
    return err("request failed: " + header.error());
  }
  st.source.header = *header;
  st.source.samples = samples;
  st.language = std::move(language);
  // Set under the same lock as the data, so the thread it wakes finds header, samples and language
  // complete.
  st.phase = State::Phase::Sending;
  st.changed.notify_all();
  return ok();
}

// Waits for run() to store a result, so it blocks for good when run() is never called. The result
// is moved out; call this once.
Result<TranscribeResponse> TranscribeUpload::answer() {
  State& st = *state_;
  std::unique_lock<std::mutex> guard(st.lock);
  st.changed.wait(guard, [&st] { return st.result.has_value(); });
  return std::move(*st.result);
}

// Needs run() on another thread. A refused recording is reported straight away without waiting for
// that thread.
Result<TranscribeResponse> TranscribeUpload::send(std::span<const std::int16_t> samples,
                                                  std::uint32_t sample_rate, std::string language) {
  if (auto given = provide(samples, sample_rate, std::move(language)); !given) return err(given.error());
  return answer();
}

void TranscribeUpload::cancel() {
  State& st = *state_;
  std::lock_guard<std::mutex> guard(st.lock);
  // A request already let go is not stopped; its answer still arrives.
  if (st.phase == State::Phase::Waiting) st.phase = State::Phase::Cancelled;
  st.changed.notify_all();
}

Result<TranscribeResponse> transcribe(const Service& service, const std::string& token,
                                      std::span<const std::int16_t> samples, std::uint32_t sample_rate,
                                      const std::string& language) {
  // The recording is there before the connection: the request goes as soon
  // as it is connected.
  TranscribeUpload upload(service, token);
  // With the phase at Sending before run() starts, on_connected does not wait, which is why one
  // thread can do all three steps. A bad header ends this before a connection is made.
  if (auto given = upload.provide(samples, sample_rate, language); !given) return err(given.error());
  upload.run();
  return upload.answer();
}

Result<RawAccountResponse> fetch_account(const Service& service, const std::string& token) {
  return read_account(service, token, nullptr);
}

struct AccountRead::State : HeldConnection {
  std::optional<Result<RawAccountResponse>> result;
  // Kept apart from `result`, because run() can end without one.
  bool done = false;
};

AccountRead::AccountRead(Service service, std::string token, std::chrono::milliseconds idle_limit)
    : state_(std::make_unique<State>()) {
  state_->service = std::move(service);
  state_->token = std::move(token);
  state_->idle_limit = idle_limit;
}

AccountRead::~AccountRead() = default;

void AccountRead::run() {
  State& st = *state_;
  st.started = std::chrono::steady_clock::now();
  auto outcome = read_account(st.service, st.token, &st);
  std::lock_guard<std::mutex> guard(st.lock);
  // A result counts only if the read was let go in time. idle_too_long is tested too, as send()
  // may set Sending after the wait ran out but before this lock is taken. Otherwise the result
  // stays empty and send() returns nullopt, on which get_account makes a new request.
  if (st.phase == State::Phase::Sending && !st.idle_too_long) st.result = std::move(outcome);
  // Read or given up, the token is not needed any more.
  std::string().swap(st.token);
  st.done = true;
  st.changed.notify_all();
}

std::optional<Result<RawAccountResponse>> AccountRead::send() {
  State& st = *state_;
  // Takes and releases the lock itself, so it comes before the guard below.
  state_->set_phase(State::Phase::Sending);
  std::unique_lock<std::mutex> guard(st.lock);
  st.changed.wait(guard, [&st] { return st.done; });
  if (!st.result) return std::nullopt;
  auto result = std::move(st.result);
  // A moved-from optional still holds a value; the reset makes a second send() return nullopt.
  st.result.reset();
  return result;
}

// Does not wait for run() to end, and does nothing once the read has been let go.
void AccountRead::cancel() { state_->set_phase(State::Phase::Cancelled); }

}  // namespace kalvora
