#pragma once
// Minisign public keys and signatures, and checking a file against them.
// Both forms are accepted: "ED" signs the BLAKE2b-512 hash of the file, the
// legacy "Ed" the file itself. The trusted comment is covered by a second,
// global signature, which is checked as well.
#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "shell/result.h"

namespace shell::detail {

struct MinisignKey {
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 32> public_key{};
};

struct MinisignSignature {
  bool prehashed = false;
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 64> signature{};
  std::string trusted_comment;  // without its "trusted comment: " prefix
  std::array<std::uint8_t, 64> global_signature{};
};

// Both take the Base64 encoding of the whole file (the form the updater's
// settings and answers carry).
Result<MinisignKey> read_minisign_key(std::string_view base64);
Result<MinisignSignature> read_minisign_signature(std::string_view base64);

// The trusted comment against its global signature alone: it can be checked,
// and what it says believed, before the file it signs is at hand.
Result<void> verify_trusted_comment(const MinisignKey& key, const MinisignSignature& sig);

// The file and the trusted comment.
Result<void> verify_minisign(const MinisignKey& key, const MinisignSignature& sig,
                             std::span<const std::uint8_t> data);

// The key id as minisign prints it.
std::string key_id_text(const std::array<std::uint8_t, 8>& id);

}  // namespace shell::detail
