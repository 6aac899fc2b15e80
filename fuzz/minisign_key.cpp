// Minisign public keys in the 152-character Base64 form the settings carry.
// A refused one gets the reader's own text; an accepted one, written out
// again from its record (through another Base64 encoder), reads as the same
// key.
#include <glib.h>

#include "update/minisign.h"
#include "support.h"

namespace {

std::string b64(const std::string& bytes) {
  gchar* text = g_base64_encode(reinterpret_cast<const guchar*>(bytes.data()), bytes.size());
  std::string out(text);
  g_free(text);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace shell::detail;
  const std::string_view input = fuzz::as_text(data, size);
  auto key = read_minisign_key(input);
  if (!key) {
    FUZZ_CHECK(key.error().rfind("the update public key", 0) == 0, fuzz::quoted(key.error()));
    return 0;
  }
  const std::string record = "Ed" + std::string(reinterpret_cast<const char*>(key->key_id.data()), 8) +
                             std::string(reinterpret_cast<const char*>(key->public_key.data()), 32);
  const std::string file =
      "untrusted comment: minisign public key " + key_id_text(key->key_id) + "\n" + b64(record) + "\n";
  auto again = read_minisign_key(b64(file));
  FUZZ_CHECK(again.has_value(), fuzz::quoted(input) + " written again does not read: " + again.error());
  FUZZ_CHECK(again->key_id == key->key_id && again->public_key == key->public_key,
             fuzz::quoted(input) + " reads differently written again");
  return 0;
}
