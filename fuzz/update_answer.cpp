// The update endpoint's answer and the versions in it. A refused body gets
// one of the reader's own texts; an accepted one is JSON without a raw NUL,
// its offer carries a download address, a signature and a version that is
// written back as itself, and the answer written back by the JSON library
// reads as the same offer. The version reader alone gives back its input.
#include "update/update_answer.h"

#include <nlohmann/json.hpp>

#include "support.h"
#include "update/updater.h"

namespace {

using namespace shell::detail;

const std::vector<std::string> kKeys = {"linux-x86_64-appimage", "linux-x86_64"};

bool own_text(const std::string& e) {
  return e.rfind("invalid update answer: ", 0) == 0 ||
         e == "the `url` field was not set on the updater response" ||
         e == "the `signature` field was not set on the updater response" ||
         e.rfind("the updater response has no platform ", 0) == 0;
}

void check_version(std::string_view text) {
  auto v = parse_semver(text);
  if (!v) return;
  FUZZ_CHECK(to_string(*v) == text, fuzz::quoted(text) + " is written " + fuzz::quoted(to_string(*v)));
  FUZZ_CHECK(compare(*v, *v) == 0, fuzz::quoted(text));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body = fuzz::as_text(data, size);
  check_version(body);

  auto offer = read_update_answer(body, kKeys);
  if (!offer) {
    FUZZ_CHECK(own_text(offer.error()), fuzz::quoted(offer.error()));
    return 0;
  }
  FUZZ_CHECK(body.find('\0') == std::string_view::npos, "accepted " + fuzz::quoted(body));
  FUZZ_CHECK(nlohmann::json::accept(body), "accepted " + fuzz::quoted(body));
  FUZZ_CHECK(!offer->url.empty() && !offer->signature.empty(), "accepted " + fuzz::quoted(body));
  check_version(to_string(offer->version));

  const std::string written = offer->raw.dump();
  auto again = read_update_answer(written, kKeys);
  FUZZ_CHECK(again.has_value(), "rewrite " + written + " of " + fuzz::quoted(body) + ": " + again.error());
  FUZZ_CHECK(compare(again->version, offer->version) == 0 && again->url == offer->url &&
                 again->signature == offer->signature && again->notes == offer->notes &&
                 again->pub_date == offer->pub_date,
             fuzz::quoted(body) + " and its rewrite " + written + " read differently");
  // What the page receives can always be sent.
  (void)update_json(Update{"0.1.0", std::move(*offer)}, 1).dump();
  return 0;
}
