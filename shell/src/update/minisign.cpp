/*
 * Turns Base64-wrapped minisign files into fixed-size key and signature structs, then checks
 * Ed25519 signatures with libsodium. The readers do the shape checking, so the verifiers work on
 * arrays whose lengths are already right. A full check compares key ids, then the file's
 * signature, then the trusted comment, and stops at the first mismatch. Reading a signature proves
 * nothing about its trusted comment; that text counts only after a verifier has succeeded.
 */
#include "update/minisign.h"

#include <sodium.h>

#include <cstdio>
#include <cstring>
#include <vector>

namespace shell::detail {

namespace {

constexpr std::string_view kUntrusted = "untrusted comment: ";
constexpr std::string_view kTrusted = "trusted comment: ";

// sodium_init() gives 1 when the library was already initialised, so only a negative result is a
// failure. The static keeps the first outcome, a failure included, for the life of the process.
bool sodium_ready() {
  static const bool ready = sodium_init() >= 0;
  return ready;
}

// Strict Base64 (standard alphabet, padding required, nothing ignored).
Result<std::vector<std::uint8_t>> decode(std::string_view text, const char* what) {
  // Four characters carry three bytes; the extra three cover a length that is no multiple of four.
  // For 56 characters the buffer has 45 bytes, of which 42 are kept by the resize.
  std::vector<std::uint8_t> out(text.size() / 4 * 3 + 3);
  std::size_t len = 0;
  const char* end = nullptr;
  // Given an end pointer, the decoder stops at a stray character without failing, so only the
  // comparison with the text's end catches trailing junk, a newline included.
  if (text.empty() ||
      sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &len, &end,
                        sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size())
    return err(std::string(what) + " is not valid Base64");
  out.resize(len);
  return out;
}

// The file's lines without their line ends; a last line may lack one.
std::vector<std::string_view> lines_of(std::string_view text) {
  // The views point into `text`, so the decoded bytes must outlive them. "a\nb\n" gives two lines,
  // not three, because nothing is left after the last line end.
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return lines;
}

std::string_view as_text(const std::vector<std::uint8_t>& bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

}  // namespace

std::string key_id_text(const std::array<std::uint8_t, 8>& id) {
  // Stored little-endian; minisign prints it as one 64-bit number.
  std::string out;
  char buf[3];
  // Bytes 01 02 03 04 05 06 07 08 come out as "0807060504030201".
  for (int i = 7; i >= 0; --i) {
    std::snprintf(buf, sizeof buf, "%02X", id[static_cast<std::size_t>(i)]);
    out += buf;
  }
  return out;
}

Result<MinisignKey> read_minisign_key(std::string_view base64) {
  // Base64 is undone twice: once for the whole file here, once for the key line inside it.
  auto file = decode(base64, "the update public key");
  if (!file) return err(file.error());
  auto lines = lines_of(as_text(*file));
  if (lines.size() != 2 || lines[0].substr(0, kUntrusted.size()) != kUntrusted)
    return err("the update public key is not a minisign public key file");
  auto record = decode(lines[1], "the update public key's key line");
  if (!record) return err(record.error());
  // 42 bytes are 2 of algorithm, 8 of key id and 32 of key, which fixes the offsets 2 and 10
  // below.
  if (record->size() != 42 || (*record)[0] != 'E' || (*record)[1] != 'd')
    return err("the update public key is not a minisign Ed25519 key");
  MinisignKey key;
  std::memcpy(key.key_id.data(), record->data() + 2, 8);
  std::memcpy(key.public_key.data(), record->data() + 10, 32);
  return key;
}

Result<MinisignSignature> read_minisign_signature(std::string_view base64) {
  auto file = decode(base64, "the update signature");
  if (!file) return err(file.error());
  auto lines = lines_of(as_text(*file));
  if (lines.size() != 4 || lines[0].substr(0, kUntrusted.size()) != kUntrusted ||
      lines[2].substr(0, kTrusted.size()) != kTrusted)
    return err("the update signature is not a minisign signature file");
  auto record = decode(lines[1], "the update signature's signature line");
  if (!record) return err(record.error());
  // 74 bytes are 2 of algorithm, 8 of key id and 64 of signature. The second letter's case selects
  // what was signed.
  if (record->size() != 74 || (*record)[0] != 'E' || ((*record)[1] != 'D' && (*record)[1] != 'd'))
    return err("the update signature is not a minisign Ed25519 signature");
  auto global = decode(lines[3], "the update signature's global signature");
  if (!global) return err(global.error());
  if (global->size() != 64) return err("the update signature's global signature has the wrong length");
  MinisignSignature sig;
  sig.prehashed = (*record)[1] == 'D';
  std::memcpy(sig.key_id.data(), record->data() + 2, 8);
  std::memcpy(sig.signature.data(), record->data() + 10, 64);
  // Copied, since the view dies with `file`. The prefix must go because the global signature does
  // not cover it.
  sig.trusted_comment = std::string(lines[2].substr(kTrusted.size()));
  std::memcpy(sig.global_signature.data(), global->data(), 64);
  return sig;
}

namespace {

// The id only gives a clearer error for a wrong key; it proves nothing, and the signature check
// still decides.
Result<void> same_key(const MinisignKey& key, const MinisignSignature& sig) {
  if (sig.key_id != key.key_id)
    return err("the update was signed with another key (key id " + key_id_text(sig.key_id) + ", expected " +
               key_id_text(key.key_id) + ")");
  return ok();
}

}  // namespace

Result<void> verify_trusted_comment(const MinisignKey& key, const MinisignSignature& sig) {
  if (!sodium_ready()) return err("the signature library could not be initialised");
  if (auto same = same_key(key, sig); !same) return same;
  // The signed message is the 64 signature bytes followed directly by the comment, which ties the
  // comment to this one signature.
  std::vector<std::uint8_t> global(sig.signature.begin(), sig.signature.end());
  global.insert(global.end(), sig.trusted_comment.begin(), sig.trusted_comment.end());
  if (crypto_sign_verify_detached(sig.global_signature.data(), global.data(), global.size(),
                                  key.public_key.data()) != 0)
    return err("the update signature's trusted comment does not match its global signature");
  return ok();
}

Result<void> verify_minisign(const MinisignKey& key, const MinisignSignature& sig,
                             std::span<const std::uint8_t> data) {
  if (!sodium_ready()) return err("the signature library could not be initialised");
  if (auto same = same_key(key, sig); !same) return same;

  // Declared outside the branch because `message` may point into it until the verification below.
  std::array<std::uint8_t, crypto_generichash_BYTES_MAX> hash{};
  const std::uint8_t* message = data.data();
  std::size_t message_len = data.size();
  if (sig.prehashed) {
    crypto_generichash(hash.data(), hash.size(), data.data(), data.size(), nullptr, 0);
    message = hash.data();
    message_len = hash.size();
  }
  if (crypto_sign_verify_detached(sig.signature.data(), message, message_len, key.public_key.data()) != 0)
    return err("the update file does not match its signature");
  return verify_trusted_comment(key, sig);
}

}  // namespace shell::detail
