#include "update/http_get.h"

#include <curl/curl.h>

#include <cstdlib>
#include <memory>
#include <mutex>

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

struct CurlFree {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
  void operator()(curl_slist* s) const { curl_slist_free_all(s); }
};

}  // namespace

Result<HttpAnswer> http_get(const HttpGet& request) {
  static std::once_flag once;
  static CURLcode global = CURLE_OK;
  std::call_once(once, [] { global = curl_global_init(CURL_GLOBAL_DEFAULT); });
  if (global != CURLE_OK) return err(curl_easy_strerror(global));

  std::unique_ptr<CURL, CurlFree> handle(curl_easy_init());
  if (!handle) return err("could not create a curl handle");
  std::unique_ptr<curl_slist, CurlFree> headers;
  for (const auto& h : request.headers) {
    curl_slist* next = curl_slist_append(headers.get(), h.c_str());
    if (!next) return err("out of memory");
    (void)headers.release();
    headers.reset(next);
  }

  CURL* h = handle.get();
  Transfer transfer{request.max_body, false, {}};
  char error_buffer[CURL_ERROR_SIZE] = {0};
  CURLcode rc = CURLE_OK;
  auto set = [&rc](CURLcode result) {
    if (rc == CURLE_OK) rc = result;
  };
  set(curl_easy_setopt(h, CURLOPT_URL, request.url.c_str()));
  set(curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_buffer));
  set(curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L));
  set(curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get()));
  set(curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body));
  set(curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer));
  // Release files are often served through a redirect; only web schemes,
  // from the start and after a redirect.
  set(curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https"));
  set(curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https"));
  set(curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L));
  set(curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L));
  set(curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, 30L));
  if (request.timeout.count() > 0) {
    set(curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout.count())));
  } else {
    // A large download may take long; one that stops moving ends.
    set(curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L));
    set(curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, 60L));
  }
  if (request.max_body > 0 && request.max_body <= static_cast<std::size_t>(INT64_MAX))
    set(curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(request.max_body)));
  if (const char* file = std::getenv("SSL_CERT_FILE"); file && *file)
    set(curl_easy_setopt(h, CURLOPT_CAINFO, file));
  if (const char* dir = std::getenv("SSL_CERT_DIR"); dir && *dir)
    set(curl_easy_setopt(h, CURLOPT_CAPATH, dir));
  if (rc != CURLE_OK) return err(curl_easy_strerror(rc));

  rc = curl_easy_perform(h);
  if (transfer.too_long || rc == CURLE_FILESIZE_EXCEEDED)
    return err("the answer is larger than the limit of " + std::to_string(request.max_body) + " bytes");
  if (rc != CURLE_OK) {
    std::string text(error_buffer);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    return err(text.empty() ? curl_easy_strerror(rc) : text);
  }
  HttpAnswer answer;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &answer.status);
  answer.body = std::move(transfer.body);
  return answer;
}

}  // namespace shell::detail
