/*
 * Runs the external minisign command to make throwaway key pairs and signatures, and returns each
 * public key and signature as the Base64 of the whole file the tool wrote. All these files lie in
 * one temporary directory that a MinisignCli creates and its destructor removes, so the paths in a
 * KeyPair work only while that object lives, whereas its Base64 text outlasts it. A key has to be
 * generated before signing, because the tool reads the secret key from its file. A failed command
 * or write ends in an exception.
 */
#pragma once
// Key pairs and signatures made by the minisign command itself, in a
// temporary folder of their own, for checking our reader and verifier
// against the real tool.
#include <glib.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace kalvora::testing {

inline std::string base64(const std::string& bytes) {
  gchar* text = g_base64_encode(reinterpret_cast<const guchar*>(bytes.data()), bytes.size());
  std::string out(text);
  g_free(text);
  return out;
}

inline std::string unbase64(const std::string& text) {
  gsize len = 0;
  // GLib skips characters outside the Base64 alphabet instead of reporting them, so this cannot
  // tell whether a text is valid. The length is passed on because the bytes may contain zeros.
  guchar* bytes = g_base64_decode(text.c_str(), &len);
  std::string out(reinterpret_cast<const char*>(bytes), len);
  g_free(bytes);
  return out;
}

// Empty when the file cannot be read.
inline std::string read_file(const std::filesystem::path& path) {
  // Opened at its end so that tellg gives the size.
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  if (!in) return {};
  std::string bytes(static_cast<std::size_t>(in.tellg()), '\0');
  in.seekg(0);
  in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return bytes;
}

inline void write_file(const std::filesystem::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

class MinisignCli {
 public:
  struct KeyPair {
    std::filesystem::path public_file;
    std::filesystem::path secret_file;
    std::string public_base64;  // the whole public key file, as the settings carry it
  };

  MinisignCli() {
    char dir[] = "/tmp/kalvora-minisign-XXXXXX";
    if (!mkdtemp(dir)) throw std::runtime_error("mkdtemp failed");
    dir_ = dir;
  }
  ~MinisignCli() {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  // A copy would remove the same directory a second time, under the other object.
  MinisignCli(const MinisignCli&) = delete;
  MinisignCli& operator=(const MinisignCli&) = delete;

  const std::filesystem::path& dir() const { return dir_; }

  KeyPair generate(const std::string& name) {
    KeyPair pair{dir_ / (name + ".pub"), dir_ / (name + ".key"), {}};
    // -W makes a key without a password, so the tool has nothing to ask for; -f lets it overwrite
    // existing files.
    run({"minisign", "-G", "-W", "-f", "-p", pair.public_file, "-s", pair.secret_file});
    pair.public_base64 = base64(read_file(pair.public_file));
    return pair;
  }

  // The Base64 of the signature file for `data`, as an update answer carries it.
  std::string sign(const KeyPair& key, const std::string& data, bool legacy = false) {
    // Numbered names (data-0, data-1) keep a later call from overwriting earlier files.
    const auto file = dir_ / ("data-" + std::to_string(counter_++));
    write_file(file, data);
    std::vector<std::string> args = {"minisign", "-S", "-s", key.secret_file,
                                     "-m",       file, "-x", file.string() + ".minisig"};
    if (legacy) args.push_back("-l");
    run(args);
    return base64(read_file(file.string() + ".minisig"));
  }

 private:
  static void run(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    gchar* err_text = nullptr;
    gint status = 0;
    GError* error = nullptr;
    const bool ran = g_spawn_sync(nullptr, argv.data(), nullptr,
                                  static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_STDOUT_TO_DEV_NULL),
                                  nullptr, nullptr, nullptr, &err_text, &status, &error);
    std::string why = error ? error->message : (err_text ? err_text : "");
    if (error) g_error_free(error);
    g_free(err_text);
    // A command that started but exited with an error still counts as run, so its exit status is
    // checked separately.
    if (!ran || !g_spawn_check_wait_status(status, nullptr))
      throw std::runtime_error("minisign failed (is it installed?): " + why);
  }

  std::filesystem::path dir_;
  int counter_ = 0;
};

}  // namespace kalvora::testing
