// Minisign signature files as an update answer carries them, in Base64. A
// refused one gets the reader's own text; an accepted one, written out again
// from its record (through another Base64 encoder), reads as the same record.
// No signature read from fuzzed bytes verifies them under the test key: that
// would be a forgery.
#include <glib.h>

#include "update/minisign.h"
#include "support.h"

namespace {

using namespace shell::detail;

// tests/service/update-test-key.pub, as the test builds carry it.
constexpr const char* kTestKey =
    "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgNEM0RDk4MzgzMjRGQTkxQwpSV1FjcVU4eU9KaE5UR1h1c3B4Q2Ry"
    "OHRIblZC"
    "YWUxVnNVN0xFL3VaMWkvYzJ1YmlQV1ZZN3pBago=";

std::string b64(const std::string& bytes) {
  gchar* text = g_base64_encode(reinterpret_cast<const guchar*>(bytes.data()), bytes.size());
  std::string out(text);
  g_free(text);
  return out;
}

template <std::size_t N>
std::string raw(const std::array<std::uint8_t, N>& a) {
  return std::string(reinterpret_cast<const char*>(a.data()), N);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = fuzz::as_text(data, size);
  auto sig = read_minisign_signature(input);
  if (!sig) {
    FUZZ_CHECK(sig.error().rfind("the update signature", 0) == 0, fuzz::quoted(sig.error()));
    return 0;
  }
  const std::string record =
      std::string(sig->prehashed ? "ED" : "Ed") + raw(sig->key_id) + raw(sig->signature);
  const std::string file = "untrusted comment: again\n" + b64(record) +
                           "\ntrusted comment: " + sig->trusted_comment + "\n" +
                           b64(raw(sig->global_signature)) + "\n";
  auto again = read_minisign_signature(b64(file));
  FUZZ_CHECK(again.has_value(), fuzz::quoted(input) + " written again does not read: " + again.error());
  FUZZ_CHECK(again->prehashed == sig->prehashed && again->key_id == sig->key_id &&
                 again->signature == sig->signature && again->trusted_comment == sig->trusted_comment &&
                 again->global_signature == sig->global_signature,
             fuzz::quoted(input) + " reads differently written again");

  static const auto key = read_minisign_key(kTestKey);
  FUZZ_CHECK(key.has_value(), "the test key does not read");
  FUZZ_CHECK(!verify_minisign(*key, *sig, {data, size}),
             "a signature of " + fuzz::quoted(input) + " verifies");
  return 0;
}
