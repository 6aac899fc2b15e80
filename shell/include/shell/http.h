#pragma once
// What every HTTPS client of the program sets up alike on libcurl: the one
// global initialisation, a fresh easy handle per exchange with its error
// text, and the trust store the process chose at start. Each caller builds
// its own request on the handle.
#include <curl/curl.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "shell/result.h"

namespace shell::http {

struct CurlFree {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
  void operator()(curl_slist* s) const { curl_slist_free_all(s); }
  void operator()(curl_mime* m) const { curl_mime_free(m); }
};
template <class T>
using CurlPtr = std::unique_ptr<T, CurlFree>;

// One easy handle and the buffer curl writes its error text into. It stays
// where it was made (curl keeps a pointer to the buffer), hence the factory.
class Easy {
 public:
  // No signals, the whole exchange limited to `timeout` (zero: no limit),
  // certificates verified against SSL_CERT_FILE / SSL_CERT_DIR when they are
  // set and curl's own default otherwise. Fails with curl's description.
  static Result<std::unique_ptr<Easy>> create(std::chrono::milliseconds timeout);

  CURL* get() const { return handle_.get(); }
  // curl's text for the last failure: the error buffer, else the code's name.
  std::string describe(CURLcode code) const;

  Easy(const Easy&) = delete;
  Easy& operator=(const Easy&) = delete;

 private:
  Easy() : handle_(curl_easy_init()) {}
  CurlPtr<CURL> handle_;
  char error_buffer_[CURL_ERROR_SIZE] = {0};
};

// The lines as a curl header list; fails only when out of memory.
Result<CurlPtr<curl_slist>> header_list(const std::vector<std::string>& lines);

// The certificate bundle of the distribution installed under `root`: the
// first that exists of the places Debian and Ubuntu, Fedora and RHEL,
// openSUSE, Arch and Alpine keep it. None when there is none.
std::optional<std::string> find_ca_bundle(const std::string& root);

// Points SSL_CERT_FILE at find_ca_bundle(root) when neither SSL_CERT_FILE nor
// SSL_CERT_DIR is set, and sets nothing when no bundle exists: a program run
// from an AppImage cannot rely on the paths its build machine had. Writes
// the environment, so it runs once at start, before any thread exists.
void choose_certificates(const std::string& root = "/");

}  // namespace shell::http
