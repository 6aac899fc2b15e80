#pragma once
// The local Kalvora service (tests/service/server.mjs) for one test program:
// started on a free loopback port with a CA of its own, ended when the
// program ends (it also exits by itself when its standard input closes, so a
// crashed test leaves nothing behind). Its CA is made the process's trust
// store through SSL_CERT_FILE.
#include <curl/curl.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <thread>

#ifndef KALVORA_SOURCE_DIR
#error "KALVORA_SOURCE_DIR must name the repository"
#endif

namespace kalvora::testing {

class LocalService {
 public:
  LocalService() = default;
  LocalService(const LocalService&) = delete;
  LocalService& operator=(const LocalService&) = delete;
  ~LocalService() { stop(); }

  // Throws when the service does not come up; gtest reports it.
  void start() {
    char dir_template[] = "/tmp/kalvora-service-test-XXXXXX";
    if (mkdtemp(dir_template) == nullptr) throw std::runtime_error("mkdtemp failed");
    state_dir_ = dir_template;
    const std::string script = std::string(KALVORA_SOURCE_DIR) + "/tests/service/server.mjs";

    int out[2];
    int in[2];
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(in, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    pid_ = fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      execlp("node", "node", script.c_str(), "--port", "0", "--state-dir", state_dir_.c_str(), "--quiet",
             "--exit-on-stdin-close", static_cast<char*>(nullptr));
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    stdin_fd_ = in[1];

    // The first line of its output says where it listens.
    std::string line;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (line.find('\n') == std::string::npos) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd p{out[0], POLLIN, 0};
      if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
      char buf[512];
      const ssize_t n = read(out[0], buf, sizeof buf);
      if (n <= 0) break;
      line.append(buf, static_cast<size_t>(n));
    }
    close(out[0]);
    if (line.find('\n') == std::string::npos) {
      stop();
      throw std::runtime_error("the local service did not start (is node on PATH?)");
    }
    const auto ready = nlohmann::json::parse(line.substr(0, line.find('\n')));
    url_ = ready.at("url").get<std::string>();
    ca_file_ = ready.at("caFile").get<std::string>();
    setenv("SSL_CERT_FILE", ca_file_.c_str(), 1);
  }

  void stop() {
    if (stdin_fd_ >= 0) {
      close(stdin_fd_);
      stdin_fd_ = -1;
    }
    if (pid_ > 0) {
      int status = 0;
      bool ended = false;
      for (int i = 0; i < 100 && !ended; ++i) {
        ended = waitpid(pid_, &status, WNOHANG) == pid_;
        if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
      if (!ended) {
        kill(pid_, SIGKILL);
        waitpid(pid_, &status, 0);
      }
      pid_ = -1;
    }
    if (!state_dir_.empty()) {
      std::error_code ec;
      std::filesystem::remove_all(state_dir_, ec);
      state_dir_.clear();
    }
  }

  const std::string& url() const { return url_; }
  const std::string& ca_file() const { return ca_file_; }

  // One control request; the answer's JSON. Throws on transport failure.
  nlohmann::json control(const std::string& method, const std::string& path,
                         const nlohmann::json& body = nullptr) {
    CURL* h = curl_easy_init();
    if (h == nullptr) throw std::runtime_error("curl_easy_init failed");
    std::string answer;
    const std::string url = url_ + path;
    const std::string payload = body.is_null() ? std::string() : body.dump();
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_CAINFO, ca_file_.c_str());
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_TIMEOUT, 20L);
    if (method == "POST") {
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, payload.c_str());
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE, static_cast<long>(payload.size()));
    }
    curl_easy_setopt(
        h, CURLOPT_WRITEFUNCTION, +[](char* data, size_t size, size_t n, void* user) noexcept {
          try {
            static_cast<std::string*>(user)->append(data, size * n);
            return size * n;
          } catch (...) {
            return size_t{0};
          }
        });
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &answer);
    const CURLcode rc = curl_easy_perform(h);
    curl_easy_cleanup(h);
    if (rc != CURLE_OK)
      throw std::runtime_error(std::string("control request failed: ") + curl_easy_strerror(rc));
    return nlohmann::json::parse(answer);
  }

  void reset() { control("POST", "/__control/reset", nlohmann::json::object()); }
  // Queues scripted answers: one object or an array of them, each with
  // "path" and any of status, body, bodyBase64, contentType, headers,
  // delayMs, bodyDelayMs, dropConnection, truncateBody, endlessBody.
  void script(const nlohmann::json& answers) { control("POST", "/__control/script", answers); }
  nlohmann::json requests() { return control("GET", "/__control/requests").at("requests"); }

 private:
  pid_t pid_ = -1;
  int stdin_fd_ = -1;
  std::string state_dir_;
  std::string url_;
  std::string ca_file_;
};

// One service per test program, started before the first test.
inline LocalService& local_service() {
  static LocalService service;
  return service;
}

class LocalServiceEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    try {
      local_service().start();
    } catch (const std::exception& e) {
      // A fatal failure here skips every test and fails the program.
      FAIL() << e.what();
    }
  }
  void TearDown() override { local_service().stop(); }
};

}  // namespace kalvora::testing
