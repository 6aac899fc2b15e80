// Minisign keys and signatures made by the minisign command, read and
// checked by the updater's verifier: what passes, and every way a signature
// can be wrong.
#include "update/minisign.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "minisign_cli.h"

namespace shell::detail {
namespace {

using kalvora::testing::base64;
using kalvora::testing::MinisignCli;
using kalvora::testing::unbase64;
using ::testing::HasSubstr;

// A view without a copy: the string must outlive the span.
std::span<const std::uint8_t> bytes_of(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Takes the same steps for every case: read the key, read the signature, then verify. The first
// failure is returned, so a bad key hides whatever is wrong with the signature.
Result<void> check(const std::string& key_b64, const std::string& sig_b64, const std::string& data) {
  auto key = read_minisign_key(key_b64);
  if (!key) return err(key.error());
  auto sig = read_minisign_signature(sig_b64);
  if (!sig) return err(sig.error());
  return verify_minisign(*key, *sig, bytes_of(data));
}

// The signature file's lines, edited one at a time.
std::vector<std::string> lines(const std::string& sig_b64) {
  std::vector<std::string> out;
  std::string text = unbase64(sig_b64), line;
  // A line is kept only once its line end is seen, so text after the last one is dropped. For a
  // signature file the indexes are 0 untrusted comment, 1 signature, 2 trusted comment, 3 global
  // signature.
  for (char c : text) {
    if (c == '\n') {
      out.push_back(line);
      line.clear();
    } else {
      line += c;
    }
  }
  return out;
}

// The reverse of lines(): every line gets its line end back before the whole is encoded again.
std::string file_of(const std::vector<std::string>& ls) {
  std::string text;
  for (const auto& l : ls) text += l + "\n";
  return base64(text);
}

// Flips one byte of a Base64 line's decoded content.
std::string flip_in_line(const std::string& sig_b64, std::size_t line, std::size_t at) {
  auto ls = lines(sig_b64);
  std::string raw = unbase64(ls[line]);
  // Only the lowest bit changes and the line is encoded anew, so it stays valid Base64 of the same
  // length. A refusal then comes from the content, not from decoding. The caller must name a line
  // and a byte that exist.
  raw[at] = static_cast<char>(raw[at] ^ 0x01);
  ls[line] = base64(raw);
  return file_of(ls);
}

// Both key pairs are made once for the suite and shared, which saves running the command for each
// test; tests must leave them unchanged.
class Minisign : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    cli = new MinisignCli();
    ours = cli->generate("ours");
    theirs = cli->generate("theirs");
  }
  static void TearDownTestSuite() {
    // Also removes the temporary directory, so the key files are gone from here on.
    delete cli;
    cli = nullptr;
  }
  static MinisignCli* cli;
  static MinisignCli::KeyPair ours, theirs;
};
MinisignCli* Minisign::cli = nullptr;
MinisignCli::KeyPair Minisign::ours, Minisign::theirs;

TEST_F(Minisign, ThePublicKeyHasTheSettingsForm) {
  auto key = read_minisign_key(ours.public_base64);
  ASSERT_TRUE(key) << key.error();
  // The settings carry the whole file: the untrusted comment naming the key
  // id of the key record (minisign writes it without leading zeros, so the
  // file's length varies with the key), then the key record itself.
  std::string id = key_id_text(key->key_id);
  // Strips leading zeros as minisign does: "00AB" has its first other digit at 2 and becomes "AB".
  // For an id of zeros alone the search finds nothing, and the limit of size - 1 leaves a single
  // "0".
  id.erase(0, std::min(id.find_first_not_of('0'), id.size() - 1));
  const std::string file = unbase64(ours.public_base64);
  const std::string comment = "untrusted comment: minisign public key " + id + "\n";
  ASSERT_EQ(file.substr(0, comment.size()), comment);
  const std::string record = file.substr(comment.size());
  // The 42 bytes are 2 of algorithm, 8 of key id and 32 of key; 42 / 3 * 4 gives 56 characters
  // without padding, and the line end makes 57.
  ASSERT_EQ(record.size(), 57u) << record;  // 42 bytes in Base64 and a line end
  EXPECT_EQ(record.back(), '\n');
  EXPECT_EQ(unbase64(record.substr(0, 56)).substr(0, 2), "Ed");
}

TEST_F(Minisign, ChecksEveryPartOfTheSignature) {
  // The literal is in two pieces because E is a hex digit and would otherwise be read as part of
  // the \x7f escape. The explicit length 21 counts both pieces.
  const std::string data = std::string(
                               "\x7f"
                               "ELF stand-in update\n",
                               21) +
                           std::string(4096, '\xab');
  const std::string prehashed = cli->sign(ours, data);
  const std::string legacy = cli->sign(ours, data, true);
  const std::string by_theirs = cli->sign(theirs, data);
  // Confirms that the tool really made one signature of each form, since the cases below depend on
  // having both.
  ASSERT_TRUE(read_minisign_signature(prehashed)->prehashed);
  ASSERT_FALSE(read_minisign_signature(legacy)->prehashed);

  std::string flipped = data;
  // Position 100 lies past the 21 leading bytes, in the filler, where 0xAB becomes 0x8B.
  flipped[100] = static_cast<char>(flipped[100] ^ 0x20);
  // Their signature under our key id: only the Ed25519 check can catch it.
  auto their_lines = lines(by_theirs);
  {
    std::string raw = unbase64(their_lines[1]);
    // The key id follows the 2 algorithm bytes, so it takes up bytes 2 to 9 of the decoded line.
    std::string our_id = unbase64(lines(prehashed)[1]).substr(2, 8);
    raw.replace(2, 8, our_id);
    their_lines[1] = base64(raw);
  }
  auto edited_comment = lines(prehashed);
  edited_comment[2] += "x";
  auto truncated_file = lines(prehashed);
  truncated_file.pop_back();

  struct Case {
    const char* name;
    std::string key;
    std::string signature;
    std::string data;
    const char* error;  // empty: passes
  };
  // The decoded signature line has 74 bytes: 0 to 1 the algorithm, 2 to 9 the key id, 10 to 73 the
  // signature. Flipping byte 3 therefore reads as another key, while flipping byte 40 fails the
  // signature check.
  const std::vector<Case> cases = {
      {"prehashed", ours.public_base64, prehashed, data, ""},
      {"legacy", ours.public_base64, legacy, data, ""},
      {"a flipped byte in the file, prehashed", ours.public_base64, prehashed, flipped,
       "does not match its signature"},
      {"a flipped byte in the file, legacy", ours.public_base64, legacy, flipped,
       "does not match its signature"},
      {"the file cut short", ours.public_base64, prehashed, data.substr(0, data.size() - 1),
       "does not match its signature"},
      {"a flipped byte in the signature", ours.public_base64, flip_in_line(prehashed, 1, 40), data,
       "does not match its signature"},
      {"a flipped byte in the trusted comment", ours.public_base64,
       [&] {
         auto ls = lines(prehashed);
         // Changes a character near the end, so the prefix that marks the line stays intact and
         // only the global signature can notice.
         ls[2][ls[2].size() - 3] ^= 0x01;
         return file_of(ls);
       }(),
       data, "trusted comment does not match"},
      {"a longer trusted comment", ours.public_base64, file_of(edited_comment), data,
       "trusted comment does not match"},
      {"a flipped byte in the global signature", ours.public_base64, flip_in_line(prehashed, 3, 10), data,
       "trusted comment does not match"},
      {"another key's signature", ours.public_base64, by_theirs, data, "signed with another key"},
      {"another key's signature under our key id", ours.public_base64, file_of(their_lines), data,
       "does not match its signature"},
      {"a key id changed in the signature", ours.public_base64, flip_in_line(prehashed, 1, 3), data,
       "signed with another key"},
      {"the legacy form marked prehashed", ours.public_base64,
       [&] {
         auto ls = lines(legacy);
         std::string raw = unbase64(ls[1]);
         // Turns the algorithm bytes "Ed" into "ED". The key id still matches, so the check goes
         // on to compare a signature of the plain data with the data's hash, and fails there.
         raw[1] = 'D';
         ls[1] = base64(raw);
         return file_of(ls);
       }(),
       data, "does not match its signature"},
      {"a signature file without its global signature", ours.public_base64, file_of(truncated_file), data,
       "not a minisign signature file"},
      {"a signature cut short", ours.public_base64, prehashed.substr(0, prehashed.size() - 8), data,
       "not valid Base64"},
      {"a signature that is not Base64", ours.public_base64, "not base64 at all!", data, "not valid Base64"},
      {"a signature line that is not Base64", ours.public_base64,
       [&] {
         auto ls = lines(prehashed);
         // The file around it is encoded again correctly, so the outer decoding succeeds and the
         // inner line is what gets refused.
         ls[1][5] = '*';
         return file_of(ls);
       }(),
       data, "not valid Base64"},
      {"an empty signature", ours.public_base64, "", data, "not valid Base64"},
      {"a signature line of the wrong length", ours.public_base64,
       [&] {
         auto ls = lines(prehashed);
         // One byte short of 74 but valid Base64, so the length check has to catch it.
         ls[1] = base64(unbase64(ls[1]).substr(0, 73));
         return file_of(ls);
       }(),
       data, "not a minisign Ed25519 signature"},
      {"a public key cut short", ours.public_base64.substr(0, 120), prehashed, data, "the update public key"},
      // Two characters off the end are always inside the last group, however
      // long the key id made the file.
      {"a public key cut inside a Base64 group", ours.public_base64.substr(0, ours.public_base64.size() - 2),
       prehashed, data, "not valid Base64"},
      {"a public key that is not Base64", std::string(152, '!'), prehashed, data, "not valid Base64"},
      {"a public key file without its key line",
       [&] {
         std::string file = unbase64(ours.public_base64);
         // Keeps the comment line with its line end and drops the key record.
         return base64(file.substr(0, file.find('\n') + 1));
       }(),
       prehashed, data, "not a minisign public key file"},
      {"a signature given as the public key", prehashed, prehashed, data, "not a minisign public key file"},
  };
  for (const auto& c : cases) {
    auto result = check(c.key, c.signature, c.data);
    if (std::string(c.error).empty()) {
      EXPECT_TRUE(result) << c.name << ": " << result.error();
    } else {
      // Stops the test here, because a result that passed has no error to read on the next line.
      ASSERT_FALSE(result) << c.name << " passed";
      EXPECT_THAT(result.error(), HasSubstr(c.error)) << c.name;
    }
  }
}

}  // namespace
}  // namespace shell::detail
