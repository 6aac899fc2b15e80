#pragma once
// One HTTP GET on a fresh curl handle, for the updater: headers of our
// choosing, no credentials, the body kept in memory up to a limit.
#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

#include "shell/result.h"

namespace shell::detail {

struct HttpGet {
  std::string url;
  std::vector<std::string> headers;  // "Name: value"
  std::size_t max_body = 0;
  // The whole exchange; zero leaves it open and ends only a stalled transfer.
  std::chrono::milliseconds timeout{0};
};

struct HttpAnswer {
  long status = 0;
  std::string body;
};

// Fails on transport errors and on a body over the limit (the error then
// says so); any status is an answer.
Result<HttpAnswer> http_get(const HttpGet& request);

}  // namespace shell::detail
