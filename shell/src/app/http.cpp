#include "shell/http.h"

#include <sys/stat.h>

#include <cstdlib>
#include <mutex>

namespace shell::http {

namespace {

// In the order they are tried. Where a distribution keeps the bundle in more
// than one place, the place its own tools write comes first.
constexpr const char* kBundles[] = {
    "etc/ssl/certs/ca-certificates.crt",                 // Debian, Ubuntu, Arch, Alpine, Gentoo
    "etc/pki/tls/certs/ca-bundle.crt",                   // Fedora, RHEL
    "etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem",  // Fedora, RHEL (the extracted store itself)
    "etc/ssl/ca-bundle.pem",                             // openSUSE
    "etc/ca-certificates/extracted/tls-ca-bundle.pem",   // Arch (the extracted store itself)
    "etc/ssl/cert.pem",                                  // Alpine, and the BSD-style name others link
};

bool set_in_environment(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0';
}

CURLcode global_init() {
  static std::once_flag once;
  static CURLcode result = CURLE_OK;
  std::call_once(once, [] { result = curl_global_init(CURL_GLOBAL_DEFAULT); });
  return result;
}

}  // namespace

Result<std::unique_ptr<Easy>> Easy::create(std::chrono::milliseconds timeout) {
  if (const CURLcode g = global_init(); g != CURLE_OK) return err(curl_easy_strerror(g));
  std::unique_ptr<Easy> easy(new Easy());
  CURL* h = easy->get();
  if (h == nullptr) return err("could not create a curl handle");
  CURLcode rc = CURLE_OK;
  auto set = [&rc](CURLcode result) {
    if (rc == CURLE_OK) rc = result;
  };
  set(curl_easy_setopt(h, CURLOPT_ERRORBUFFER, easy->error_buffer_));
  set(curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L));
  if (timeout.count() > 0) set(curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count())));
  // curl passes its build's default bundle to the TLS library, which then no
  // longer looks at the usual variables; so they are handed on here. They are
  // only read: choose_certificates() wrote them before any thread existed.
  if (set_in_environment("SSL_CERT_FILE"))
    set(curl_easy_setopt(h, CURLOPT_CAINFO, std::getenv("SSL_CERT_FILE")));
  if (set_in_environment("SSL_CERT_DIR"))
    set(curl_easy_setopt(h, CURLOPT_CAPATH, std::getenv("SSL_CERT_DIR")));
  if (rc != CURLE_OK) return err(easy->describe(rc));
  return easy;
}

std::string Easy::describe(CURLcode code) const {
  std::string text(error_buffer_);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text.empty() ? std::string(curl_easy_strerror(code)) : text;
}

Result<CurlPtr<curl_slist>> header_list(const std::vector<std::string>& lines) {
  CurlPtr<curl_slist> list;
  for (const auto& line : lines) {
    curl_slist* next = curl_slist_append(list.get(), line.c_str());
    if (next == nullptr) return err("out of memory");
    (void)list.release();
    list.reset(next);
  }
  return list;
}

std::optional<std::string> find_ca_bundle(const std::string& root) {
  std::string base = root.empty() ? std::string("/") : root;
  if (base.back() != '/') base += '/';
  for (const char* relative : kBundles) {
    const std::string path = base + relative;
    struct stat st {};
    if (stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return path;
  }
  return std::nullopt;
}

void choose_certificates(const std::string& root) {
  if (set_in_environment("SSL_CERT_FILE") || set_in_environment("SSL_CERT_DIR")) return;
  if (auto bundle = find_ca_bundle(root)) setenv("SSL_CERT_FILE", bundle->c_str(), 1);
}

}  // namespace shell::http
