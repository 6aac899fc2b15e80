#include "update/http_get.h"

#include <cstdint>

#include "shell/http.h"

namespace shell::detail {

namespace {

struct Transfer {
  std::size_t max_body = 0;
  bool too_long = false;
  std::string body;
};

size_t on_body(char* data, size_t size, size_t count, void* user) noexcept {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  try {
    if (n > t->max_body - t->body.size()) {
      t->too_long = true;
      return 0;
    }
    t->body.append(data, n);
    return n;
  } catch (...) {
    return 0;  // out of memory: curl reports a write error
  }
}

}  // namespace

Result<HttpAnswer> http_get(const HttpGet& request) {
  auto easy = http::Easy::create(request.timeout);
  if (!easy) return err(easy.error());
  auto headers = http::header_list(request.headers);
  if (!headers) return err(headers.error());

  CURL* h = (*easy)->get();
  Transfer transfer{request.max_body, false, {}};
  CURLcode rc = CURLE_OK;
  auto set = [&rc](CURLcode result) {
    if (rc == CURLE_OK) rc = result;
  };
  set(curl_easy_setopt(h, CURLOPT_URL, request.url.c_str()));
  set(curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers->get()));
  set(curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body));
  set(curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer));
  // Release files are often served through a redirect; https only, from the
  // start and after every redirect, so nobody on the way can answer for the
  // service.
  set(curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https"));
  set(curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "https"));
  set(curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L));
  set(curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L));
  set(curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, 30L));
  if (request.timeout.count() == 0) {
    // A large download may take long; one that stops moving ends.
    set(curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L));
    set(curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, 60L));
  }
  if (request.max_body > 0 && request.max_body <= static_cast<std::size_t>(INT64_MAX))
    set(curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(request.max_body)));
  if (rc != CURLE_OK) return err((*easy)->describe(rc));

  rc = curl_easy_perform(h);
  if (transfer.too_long || rc == CURLE_FILESIZE_EXCEEDED)
    return err("the answer is larger than the limit of " + std::to_string(request.max_body) + " bytes");
  if (rc != CURLE_OK) return err((*easy)->describe(rc));
  HttpAnswer answer;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &answer.status);
  answer.body = std::move(transfer.body);
  return answer;
}

}  // namespace shell::detail
