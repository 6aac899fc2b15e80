#pragma once
// The properties every reader of a JSON answer from the service shares.
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "support.h"

namespace fuzz {

// A refused body gets the decoding error text. An accepted body is JSON
// without a raw NUL (no JSON text holds one: it is no white space, and inside
// strings control characters must be escaped), and its record, written back
// as JSON by `write_back`, reads as itself. Gives the record when accepted.
template <class Parse, class WriteBack>
auto check_service_answer(std::string_view body, Parse parse, WriteBack write_back)
    -> std::optional<std::decay_t<decltype(*parse(body))>> {
  auto answer = parse(body);
  if (!answer) {
    FUZZ_CHECK(answer.error().rfind("error decoding response body: ", 0) == 0, fuzz::quoted(answer.error()));
    return std::nullopt;
  }
  FUZZ_CHECK(body.find('\0') == std::string_view::npos, "accepted " + fuzz::quoted(body));
  FUZZ_CHECK(nlohmann::json::accept(body), "accepted " + fuzz::quoted(body));

  const std::string written = write_back(*answer).dump();
  const auto again = parse(written);
  FUZZ_CHECK(again.has_value(), "rewrite " + written + " of " + fuzz::quoted(body) + ": " + again.error());
  FUZZ_CHECK(*again == *answer, fuzz::quoted(body) + " and its rewrite " + written + " read differently");
  return std::move(*answer);
}

}  // namespace fuzz
