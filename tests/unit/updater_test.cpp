// The self-update facility against the local Kalvora service over HTTPS: the
// check and its answers, the download with its signature, and the page's
// commands from check to an installed AppImage.
#include "update/updater.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include "app/core.h"
#include "local_service.h"
#include "minisign_cli.h"
#include "update/appimage_install.h"

namespace shell::detail {
namespace {

using kalvora::testing::base64;
using kalvora::testing::local_service;
using kalvora::testing::read_file;
using kalvora::testing::write_file;
using nlohmann::json;
using ::testing::HasSubstr;
namespace fs = std::filesystem;

::testing::Environment* const service_env =
    ::testing::AddGlobalTestEnvironment(new kalvora::testing::LocalServiceEnvironment);

// The path must stay the one the tests script answers for, "/api/update/check". settings() puts
// the service's address in front, and the updater fills the placeholders: version 0.1.0 on linux
// and x86_64 asks for "?current_version=0.1.0&target=linux&arch=x86_64".
const char* const kEndpoint =
    "/api/update/check?current_version={{current_version}}&target={{target}}&arch={{arch}}";

// Encodes the whole text of the key file, not just its key line. The presets'
// KALVORA_UPDATE_PUBKEY is compared with this same form, so a new key file means new preset values
// as well.
std::string test_public_key() {
  return base64(read_file(std::string(KALVORA_SOURCE_DIR) + "/tests/service/update-test-key.pub"));
}

// Settings that pass the ACL and trust the local service's key. Tests that need a refusal start
// from these and change one thing, so the failure can be put down to that change.
Settings settings(const std::string& version = "0.1.0") {
  Settings s;
  s.product_name = "Kalvora";
  s.version = version;
  s.update_endpoint = local_service().url() + kEndpoint;
  s.update_pubkey = test_public_key();
  s.permissions = {"updater:allow-check", "updater:allow-download", "updater:allow-install",
                   "updater:allow-download-and-install"};
  return s;
}

// The local service stores `bytes` and signs them with the test key, naming
// `version` in the trusted comment as a release does (none when empty);
// gives the file's URL and the signature as an update answer carries them.
json signed_file(const std::string& name, const std::string& bytes, bool legacy = false,
                 const std::string& version = "0.2.0") {
  // `legacy` picks which of the two signature forms the service makes. The version key is left out
  // when empty, which gives a trusted comment without a version word. The reply holds "url",
  // "plainUrl" and "signature".
  json request = {{"name", name}, {"bodyBase64", base64(bytes)}, {"legacy", legacy}};
  if (!version.empty()) request["version"] = version;
  return local_service().control("POST", "/__control/update-file", request);
}

// Collects the values of all headers with this name, ignoring case, since HTTP header names are
// case-insensitive. An empty result means the header was not sent, and comparing with a
// one-element vector also proves it was sent just once.
std::vector<std::string> header(const json& request, const std::string& name) {
  std::vector<std::string> values;
  for (const auto& h : request.at("headers"))
    if (g_ascii_strcasecmp(h[0].get<std::string>().c_str(), name.c_str()) == 0) values.push_back(h[1]);
  return values;
}

class Updater : public ::testing::Test {
 protected:
  // Tests here count the recorded requests from zero and script their own answers, so what an
  // earlier test left in the shared service has to go first. A derived fixture with its own
  // SetUp() must call this one.
  void SetUp() override { local_service().reset(); }
  static void script(const json& answers) { local_service().script(answers); }
};

// The test and demo builds trust the key the local service signs with.
TEST(UpdateKey, TheLocalBuildsTrustTheTestKey) {
  const auto presets = json::parse(read_file(std::string(KALVORA_SOURCE_DIR) + "/CMakePresets.json"));
  // Counts the presets that were compared. Without the count, renaming or removing one would leave
  // the loop with nothing to check and the test would still pass.
  int found = 0;
  for (const auto& preset : presets["configurePresets"]) {
    if (preset["name"] != "e2e" && preset["name"] != "demo") continue;
    EXPECT_EQ(preset["cacheVariables"]["KALVORA_UPDATE_PUBKEY"], test_public_key()) << preset["name"];
    ++found;
  }
  EXPECT_EQ(found, 2);
}

// ---------------------------------------------------------------------------
// The endpoint and the request.

TEST(UpdateEndpoint, FillsPlaceholdersPlainAndPercentEncoded) {
  // The "+" and the space in this version show the difference between the two placeholder forms,
  // as both change under percent-encoding.
  const UpdateTarget t{"1.0.0-rc.1+b 2", "linux", "x86_64"};
  EXPECT_EQ(fill_endpoint("https://h/c?v={{current_version}}&t={{target}}&a={{arch}}", t),
            "https://h/c?v=1.0.0-rc.1+b 2&t=linux&a=x86_64");
  // A placeholder written in percent-encoded braces gets an encoded value: "+b 2" becomes
  // "%2Bb%202". Its hex digits may be in either case, both forms may stand in one address, and a
  // repeated placeholder is filled each time.
  EXPECT_EQ(
      fill_endpoint("https://h/c?v=%7B%7Bcurrent_version%7D%7D&t=%7b%7btarget%7d%7d&a={{arch}}/{{arch}}", t),
      "https://h/c?v=1.0.0-rc.1%2Bb%202&t=linux&a=x86_64/x86_64");
  // An unknown placeholder stays as written and is not an error.
  EXPECT_EQ(fill_endpoint("https://h/{{unknown}}", t), "https://h/{{unknown}}");
  // The order matters: the first key found in an answer's `platforms` wins, so the AppImage entry
  // goes before the general one.
  EXPECT_EQ(platform_keys(t), (std::vector<std::string>{"linux-x86_64-appimage", "linux-x86_64"}));
}

TEST_F(Updater, AsksTheEndpointWithoutCredentials) {
  auto result = check_update(updater_config(settings()));
  ASSERT_TRUE(result) << result.error();
  EXPECT_FALSE(*result);  // the service's own answer is 204
  auto requests = local_service().requests();
  ASSERT_EQ(requests.size(), 1u);
  const json& r = requests[0];
  EXPECT_EQ(r["method"], "GET");
  EXPECT_EQ(r["path"], "/api/update/check");
  EXPECT_EQ(r["query"], "?current_version=0.1.0&target=linux&arch=x86_64");
  EXPECT_EQ(header(r, "Accept"), std::vector<std::string>{"application/json"});
  EXPECT_EQ(header(r, "User-Agent"), std::vector<std::string>{"kalvora-updater/1.0.0"});
  EXPECT_TRUE(header(r, "Authorization").empty());
  EXPECT_TRUE(header(r, "Cookie").empty());
  EXPECT_TRUE(header(r, "X-Client-App").empty());
}

TEST_F(Updater, RefusesAServiceItCannotTrust) {
  // Copied into a string because the pointer from g_getenv() may not stay valid once g_setenv()
  // changes the variable.
  const std::string ca = g_getenv("SSL_CERT_FILE");
  // The system's store knows nothing of the local service's test CA.
  g_setenv("SSL_CERT_FILE", "/etc/ssl/certs/ca-certificates.crt", TRUE);
  auto result = check_update(updater_config(settings()));
  // Put back before the first assertion: a failed ASSERT leaves the test at once, and later tests
  // in this process would then run without the test CA.
  g_setenv("SSL_CERT_FILE", ca.c_str(), TRUE);
  ASSERT_FALSE(result);
  EXPECT_THAT(result.error(), HasSubstr("update check: "));
  EXPECT_THAT(result.error(), HasSubstr("certificate"));
  // The TLS handshake fails before an HTTP request is sent, so the service has nothing to record.
  EXPECT_TRUE(local_service().requests().empty());
}

// The local service answers the same over plain http; nothing of it is used.
TEST_F(Updater, NeverAsksOverPlainHttp) {
  // The file is stored just to learn the service's plain http address: everything before
  // "/updates/" in its plainUrl is the base. Storing goes through the control path, which does not
  // show up in requests(), so the list can still be expected empty below.
  const std::string plain = signed_file("k.AppImage", "x")["plainUrl"];
  const std::string plain_base = plain.substr(0, plain.find("/updates/"));
  Settings s = settings();
  s.update_endpoint = plain_base + kEndpoint;
  auto result = check_update(updater_config(s));
  ASSERT_FALSE(result);
  EXPECT_THAT(result.error(), HasSubstr("update check: "));
  EXPECT_TRUE(local_service().requests().empty());
}

// ---------------------------------------------------------------------------
// The answers.

TEST_F(Updater, ReadsTheAnswersTable) {
  // The two entries differ in both url and signature, so taking the wrong platform's entry, or
  // mixing fields of two, shows in the comparison at the end. The check accepts these signatures
  // because it only needs one to be present; verifying is the download's work.
  const json single = {{"url", "https://127.0.0.1/updates/k.AppImage"}, {"signature", "c2ln"}};
  const json other = {{"url", "https://127.0.0.1/updates/other"}, {"signature", "b3RoZXI="}};
  // Adds the url and signature of `single` to an answer, overwriting those it may already have.
  // The answer is taken by value, so each case gets a copy of its own.
  auto with = [&](json answer) {
    answer.update(single);
    return answer;
  };
  // `failure` and `offered` together choose one of three outcomes. A non-empty `failure` expects
  // an error, whatever `offered` says. With both empty the check must succeed and hold no update.
  // Otherwise it must succeed and offer exactly `offered`.
  struct Case {
    const char* name;
    json script;             // the scripted answer of the endpoint
    std::string current;     // the program's version
    std::string offered;     // the version offered, or empty for none
    std::string failure;     // a part of the error text, or empty
    json download = json();  // the url and signature expected, when not `single`
  };
  // An answer is validated before its version is compared: one without a url fails even when it
  // names the older 0.0.1. Pre-release numbers compare as numbers, so beta.11 is newer than
  // beta.2, and a release is newer than its own pre-releases. Build metadata counts too:
  // 0.1.0+build.2 is offered to 0.1.0+build.1, although semantic versioning gives the two equal
  // precedence. Fields inside `platforms` win over those at the top level.
  const std::vector<Case> cases = {
      {"204", {{"status", 204}}, "0.1.0", "", ""},
      {"the same version", {{"body", with({{"version", "0.1.0"}})}}, "0.1.0", "", ""},
      {"the same version with a v", {{"body", with({{"version", "v0.1.0"}})}}, "0.1.0", "", ""},
      {"an older version", {{"body", with({{"version", "0.0.9"}})}}, "0.1.0", "", ""},
      {"a newer version",
       {{"body", with({{"version", "0.2.0"}, {"notes", "n"}, {"pub_date", "2025-01-02T03:04:05Z"}})}},
       "0.1.0",
       "0.2.0",
       ""},
      {"leading v characters", {{"body", with({{"version", "vv0.2.0"}})}}, "0.1.0", "0.2.0", ""},
      {"the version as name", {{"body", with({{"name", "v0.2.0"}})}}, "0.1.0", "0.2.0", ""},
      {"201 is an answer too",
       {{"status", 201}, {"body", with({{"version", "0.2.0"}})}},
       "0.1.0",
       "0.2.0",
       ""},
      {"multi-platform, only linux-x86_64",
       {{"body",
         {{"version", "0.2.0"}, {"platforms", {{"darwin-aarch64", other}, {"linux-x86_64", single}}}}}},
       "0.1.0",
       "0.2.0",
       ""},
      {"multi-platform, the AppImage entry first",
       {{"body",
         {{"version", "0.2.0"},
          {"platforms", {{"linux-x86_64", other}, {"linux-x86_64-appimage", single}}}}}},
       "0.1.0",
       "0.2.0",
       ""},
      {"multi-platform wins over top-level fields",
       {{"body",
         {{"version", "0.2.0"},
          {"url", "https://127.0.0.1/x"},
          {"signature", "eA=="},
          {"platforms", {{"linux-x86_64", single}}}}}},
       "0.1.0",
       "0.2.0",
       ""},
      {"multi-platform without this platform",
       {{"body", {{"version", "0.2.0"}, {"platforms", {{"darwin-aarch64", single}}}}}},
       "0.1.0",
       "",
       "no platform `linux-x86_64-appimage` or `linux-x86_64`"},
      {"500", {{"status", 500}, {"body", with({{"version", "0.2.0"}})}}, "0.1.0", "", "status 500"},
      {"404", {{"status", 404}}, "0.1.0", "", "status 404"},
      {"a redirect to nowhere", {{"status", 302}}, "0.1.0", "", "status 302"},
      {"no url",
       {{"body", {{"version", "0.2.0"}, {"signature", "c2ln"}}}},
       "0.1.0",
       "",
       "the `url` field was not set on the updater response"},
      {"no url, whatever the version",
       {{"body", {{"version", "0.0.1"}, {"signature", "c2ln"}}}},
       "0.1.0",
       "",
       "the `url` field was not set on the updater response"},
      {"a null signature",
       {{"body", {{"version", "0.2.0"}, {"url", "https://h/x"}, {"signature", nullptr}}}},
       "0.1.0",
       "",
       "the `signature` field was not set on the updater response"},
      // An empty text can never verify: offering it would end in a failed install.
      {"an empty signature",
       {{"body", {{"version", "0.2.0"}, {"url", "https://h/x"}, {"signature", ""}}}},
       "0.1.0",
       "",
       "the `signature` field was not set on the updater response"},
      {"no signature in the platform entry",
       {{"body", {{"version", "0.2.0"}, {"platforms", {{"linux-x86_64", {{"url", "https://h/x"}}}}}}}},
       "0.1.0",
       "",
       "the `signature` field was not set on the updater response"},
      {"a pre-release of the current version",
       {{"body", with({{"version", "0.1.0-rc.1"}})}},
       "0.1.0",
       "",
       ""},
      {"a pre-release of the next version",
       {{"body", with({{"version", "0.1.1-alpha"}})}},
       "0.1.0",
       "0.1.1-alpha",
       ""},
      {"the release after its pre-release",
       {{"body", with({{"version", "0.2.0"}})}},
       "0.2.0-beta.2",
       "0.2.0",
       ""},
      {"a later pre-release",
       {{"body", with({{"version", "0.2.0-beta.11"}})}},
       "0.2.0-beta.2",
       "0.2.0-beta.11",
       ""},
      {"an earlier pre-release", {{"body", with({{"version", "0.2.0-alpha"}})}}, "0.2.0-beta.2", "", ""},
      {"build metadata",
       {{"body", with({{"version", "0.1.0+build.2"}})}},
       "0.1.0+build.1",
       "0.1.0+build.2",
       ""},
      {"garbage", {{"body", "<html>502 Bad Gateway</html>"}}, "0.1.0", "", "invalid update answer"},
      {"an empty 200", {{"body", ""}}, "0.1.0", "", "invalid update answer"},
      {"an answer and then a NUL",
       {{"bodyBase64", base64(with({{"version", "0.2.0"}}).dump() + std::string(1, '\0') + "<html>")}},
       "0.1.0",
       "",
       "NUL byte"},
      {"an array", {{"body", json::array({with({{"version", "0.2.0"}})})}}, "0.1.0", "", "not a JSON object"},
      {"a repeated key",
       {{"body", R"({"version":"0.2.0","url":"https://h/a","url":"https://h/b","signature":"c2ln"})"}},
       "0.1.0",
       "",
       "duplicate field `url`"},
      {"a repeated key in a platform entry",
       {{"body",
         R"({"version":"0.2.0","platforms":{"linux-x86_64":{"url":"https://h/a","signature":"a","signature":"b"}}})"}},
       "0.1.0",
       "",
       "duplicate field `signature`"},
      {"version and name",
       {{"body", with({{"version", "0.2.0"}, {"name", "0.2.0"}})}},
       "0.1.0",
       "",
       "duplicate"},
      {"no version", {{"body", single}}, "0.1.0", "", "missing field `version`"},
      {"a version that is a number",
       {{"body", with({{"version", 2}})}},
       "0.1.0",
       "",
       "`version` is not a string"},
      {"a version that is not semantic",
       {{"body", with({{"version", "0.2"}})}},
       "0.1.0",
       "",
       "invalid version"},
      {"a url that is not a string",
       {{"body", {{"version", "0.2.0"}, {"url", 5}, {"signature", "c2ln"}}}},
       "0.1.0",
       "",
       "`url` is not a string"},
      {"a url that is not a web address",
       {{"body", {{"version", "0.2.0"}, {"url", "file:///etc/passwd"}, {"signature", "c2ln"}}}},
       "0.1.0",
       "",
       "`url` is not an https address"},
      {"a plain http url",
       {{"body", {{"version", "0.2.0"}, {"url", "http://127.0.0.1/k.AppImage"}, {"signature", "c2ln"}}}},
       "0.1.0",
       "",
       "`url` is not an https address"},
      {"a plain http url in a platform entry",
       {{"body",
         {{"version", "0.2.0"},
          {"platforms", {{"linux-x86_64", {{"url", "HTTP://127.0.0.1/k"}, {"signature", "c2ln"}}}}}}}},
       "0.1.0",
       "",
       "`platforms.linux-x86_64.url` is not an https address"},
      {"a date that is not one",
       {{"body", with({{"version", "0.2.0"}, {"pub_date", "yesterday"}})}},
       "0.1.0",
       "",
       "`pub_date`"},
      {"the connection dropped", {{"dropConnection", true}}, "0.1.0", "", "update check: "},
      {"an endless answer", {{"endlessBody", true}}, "0.1.0", "", "larger than the limit"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    json answer = c.script;
    // The cases leave the path out; without it the scripted answer would not be tied to the
    // endpoint that check_update() asks.
    answer["path"] = "/api/update/check";
    script(answer);
    // The case's current version goes in through the settings, so it is both the version compared
    // with the answer and the one reported back in the update.
    auto result = check_update(updater_config(settings(c.current)));
    if (!c.failure.empty()) {
      ASSERT_FALSE(result) << "no failure";
      EXPECT_THAT(result.error(), HasSubstr(c.failure));
      // A failed result holds no update, so the checks below must not touch it.
      continue;
    }
    ASSERT_TRUE(result) << result.error();
    if (c.offered.empty()) {
      // The message is evaluated only when the expectation fails, which is when an update is
      // there, so looking into it is valid.
      EXPECT_FALSE(*result) << to_string((*result)->offer.version);
      continue;
    }
    ASSERT_TRUE(*result);
    const Update& u = **result;
    // Compares the parsed version, not the answer's text: "vv0.2.0" must come out as "0.2.0".
    EXPECT_EQ(to_string(u.offer.version), c.offered);
    EXPECT_EQ(u.current_version, c.current);
    EXPECT_EQ(u.offer.url, single["url"]);
    EXPECT_EQ(u.offer.signature, single["signature"]);
  }
}

// The reply is compared as text, so the order of its keys is checked as well as the values. The
// outer version is the parsed "0.2.0", while rawJson keeps the answer as it came, with "v0.2.0"
// and the unknown `extra` field. The resource id 7 is simply passed through.
TEST_F(Updater, GivesThePageTheOffer) {
  script(
      {{"path", "/api/update/check"},
       {"body",
        R"({"version":"v0.2.0","notes":"Faster.","pub_date":"2025-01-02T03:04:05Z","url":"https://127.0.0.1/u","signature":"c2ln","extra":[1]})"}});
  auto result = check_update(updater_config(settings()));
  ASSERT_TRUE(result && *result) << (result ? "none" : result.error());
  EXPECT_EQ(
      update_json(**result, 7).dump(),
      R"({"rid":7,"currentVersion":"0.1.0","version":"0.2.0","date":"2025-01-02T03:04:05Z","body":"Faster.",)"
      R"("rawJson":{"version":"v0.2.0","notes":"Faster.","pub_date":"2025-01-02T03:04:05Z","url":"https://127.0.0.1/u","signature":"c2ln","extra":[1]}})");
}

// ---------------------------------------------------------------------------
// The download.

Update offer_of(const json& file) {
  // Builds the update by hand, so the download tests need no check first. Version 0.2.0 matches
  // the default of signed_file(); a test that signs or offers another version must set it, or the
  // download is refused for its version.
  Update u;
  u.current_version = "0.1.0";
  u.offer.version = *parse_semver("0.2.0");
  u.offer.url = file["url"];
  u.offer.signature = file["signature"];
  return u;
}

TEST_F(Updater, DownloadsAndVerifiesBothSignatureForms) {
  // The literal is split after "\x7f" because a hex escape takes as many hex digits as follow, and
  // the "E" of "ELF" is one.
  const std::string bytes =
      "\x7f"
      "ELF new program " +
      std::string(100000, 'n');
  // The prehashed form goes first, so requests[0] below is k.AppImage. Both files hold the same
  // bytes, which leaves the form of the signature as the difference.
  for (bool legacy : {false, true}) {
    SCOPED_TRACE(legacy ? "legacy" : "prehashed");
    auto file = signed_file(legacy ? "legacy.AppImage" : "k.AppImage", bytes, legacy);
    auto got = download_update(updater_config(settings()), offer_of(file));
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(*got, bytes);
  }
  auto requests = local_service().requests();
  // Two requests for two downloads: storing and signing the files is not recorded, and neither
  // signature form needs a second fetch.
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0]["path"], "/updates/k.AppImage");
  EXPECT_EQ(header(requests[0], "Accept"), std::vector<std::string>{"application/octet-stream"});
  EXPECT_EQ(header(requests[0], "User-Agent"), std::vector<std::string>{"kalvora-updater/1.0.0"});
  EXPECT_TRUE(header(requests[0], "Authorization").empty());
}

TEST_F(Updater, FollowsRedirectsOnlyToHttps) {
  auto file = signed_file("k.AppImage", "the signed program");
  const std::string https_url = file["url"];
  const std::string plain_url = file["plainUrl"];
  // Two answers for one path are used up in order: the first request is sent to the https address,
  // the second to the plain one. The two downloads below must therefore keep their order.
  script(
      json::array({{{"path", "/updates/moved"}, {"status", 302}, {"headers", {{"Location", https_url}}}},
                   {{"path", "/updates/moved"}, {"status", 302}, {"headers", {{"Location", plain_url}}}}}));
  Update moved = offer_of(file);
  // Swaps the last part of the path, so ".../updates/k.AppImage" becomes ".../updates/moved". The
  // signature stays that of k.AppImage, and so the bytes behind the redirect still verify.
  moved.offer.url = https_url.substr(0, https_url.rfind('/')) + "/moved";
  auto followed = download_update(updater_config(settings()), moved);
  ASSERT_TRUE(followed) << followed.error();
  EXPECT_EQ(*followed, "the signed program");

  // The same offer as before; only the scripted Location differs, so the failure comes from the
  // step down to http.
  auto downgraded = download_update(updater_config(settings()), moved);
  ASSERT_FALSE(downgraded);
  EXPECT_THAT(downgraded.error(), HasSubstr("download update: "));
  // The plain file was never asked for: only the two redirects and the one
  // download over https reached the service.
  std::vector<std::string> paths;
  for (const auto& r : local_service().requests()) paths.push_back(r["path"]);
  EXPECT_EQ(paths, (std::vector<std::string>{"/updates/moved", "/updates/k.AppImage", "/updates/moved"}));
}

TEST(SignedVersion, ReadsTheVersionWordOfTheTrustedComment) {
  struct Case {
    const char* comment;
    std::string version;  // empty for none
    std::string failure;  // a part of the error text, or empty
  };
  // The comment is split into words at spaces and tabs, and a word counts only if it starts with
  // exactly "version:". "myversion:", "Version:" and "version=" are other words, and a comment
  // without a match is a success with no version. A word that matches must hold a valid version,
  // so an empty one is an error. Two matching words are refused even when they agree.
  const std::vector<Case> cases = {
      {"timestamp:1700000000 file:Kalvora.AppImage version:0.2.0", "0.2.0", ""},
      {"version:1.0.0-rc.1+build.7", "1.0.0-rc.1+build.7", ""},
      {"timestamp:1700000000\tversion:0.2.0\thashed", "0.2.0", ""},
      {"  version:0.2.0  ", "0.2.0", ""},
      {"timestamp:1700000000\tfile:Kalvora.AppImage\thashed", "", ""},
      {"", "", ""},
      {"myversion:0.2.0 Version:0.2.0 version=0.2.0", "", ""},
      {"version:v0.2.0", "", "invalid version"},
      {"version:0.2", "", "invalid version"},
      {"version:", "", "invalid version"},
      {"version:0.2.0 version:0.2.0", "", "more than one version"},
      {"version:0.1.0 version:0.2.0", "", "more than one version"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.comment);
    auto got = signed_version(c.comment);
    if (!c.failure.empty()) {
      ASSERT_FALSE(got);
      EXPECT_THAT(got.error(), HasSubstr(c.failure));
    } else if (c.version.empty()) {
      // No version is a valid result here. It is download_update() that turns it into a refusal.
      ASSERT_TRUE(got) << got.error();
      EXPECT_FALSE(*got);
    } else {
      ASSERT_TRUE(got && *got) << (got ? "none" : got.error());
      EXPECT_EQ(to_string(**got), c.version);
    }
  }
}

// The answer is not signed: only the trusted comment tells which release a
// genuinely signed file is.
TEST_F(Updater, RefusesAFileSignedAsAnotherVersionBeforeDownloading) {
  struct Case {
    const char* name;
    std::string signed_as;  // empty: a trusted comment without a version
    std::string offered;
    std::string failure;  // empty: accepted
  };
  // The signed and offered versions must agree in full, including pre-release and build metadata:
  // a file signed 0.2.0+b.1 is refused when offered as 0.2.0+b.2. Being newer does not help
  // either, as 0.1.0 offered as 9.9.9 shows.
  const std::vector<Case> cases = {
      {"the offered version", "0.2.0", "0.2.0", ""},
      {"the offered version with its build metadata", "0.2.0+b.1", "0.2.0+b.1", ""},
      {"an old release offered as new", "0.1.0", "9.9.9",
       "verify update: the file is signed as version 0.1.0, not the offered 9.9.9"},
      {"a pre-release offered as the release", "0.2.0-rc.1", "0.2.0", "signed as version 0.2.0-rc.1"},
      {"other build metadata", "0.2.0+b.1", "0.2.0+b.2", "signed as version 0.2.0+b.1"},
      {"no version", "", "0.2.0",
       "verify update: the signature's trusted comment names no version (it should hold version:0.2.0)"},
      {"a version with a v", "v0.2.0", "0.2.0", "names an invalid version"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // An accepted case downloads its file. Without a reset in each round, that request would still
    // be listed when a later case expects none.
    local_service().reset();
    auto file = signed_file("k.AppImage", "a genuine release", false, c.signed_as);
    Update u = offer_of(file);
    // Replaces the 0.2.0 that offer_of() sets, so the offered version can differ from the signed
    // one while the file and its signature still belong together.
    u.offer.version = *parse_semver(c.offered);
    auto got = download_update(updater_config(settings()), u);
    if (c.failure.empty()) {
      ASSERT_TRUE(got) << got.error();
      EXPECT_EQ(*got, "a genuine release");
      continue;
    }
    ASSERT_FALSE(got);
    EXPECT_THAT(got.error(), HasSubstr(c.failure));
    // The trusted comment travels inside the offer's signature, so the version can be compared
    // before a byte of the file is asked for.
    EXPECT_TRUE(local_service().requests().empty()) << "downloaded anyway";
  }
}

// A version word put into the comment after signing does not count.
TEST_F(Updater, RefusesATrustedCommentChangedAfterSigning) {
  auto file = signed_file("k.AppImage", "a genuine release", false, "0.1.0");
  std::string text = kalvora::testing::unbase64(file["signature"]);
  const auto at = text.find("version:0.1.0");
  ASSERT_NE(at, std::string::npos);
  // 13 is the length of "version:0.1.0". The new word is just as long and now matches the offer,
  // so the version comparison alone would let the file through; the global signature, which covers
  // the comment, is what refuses it.
  text.replace(at, 13, "version:0.2.0");
  file["signature"] = base64(text);
  auto got = download_update(updater_config(settings()), offer_of(file));
  ASSERT_FALSE(got);
  EXPECT_THAT(got.error(), HasSubstr("trusted comment does not match its global signature"));
  EXPECT_TRUE(local_service().requests().empty());
}

TEST_F(Updater, RefusesDownloadsThatFailOrDoNotMatch) {
  auto file = signed_file("k.AppImage", "the signed program");
  auto other = signed_file("other.AppImage", "another program");
  // "the signed program" is 18 bytes, so a limit of 10 is passed while the right file with the
  // right signature is being read.
  UpdaterConfig small = updater_config(settings());
  small.max_download = 10;
  UpdaterConfig wrong_key = updater_config(settings());
  wrong_key.pubkey = "bm90IGEga2V5";
  struct Case {
    const char* name;
    json script;  // for the file's URL, when not served as stored
    Update update;
    UpdaterConfig config;
    std::string failure;
  };
  // Both signatures come from the same key and name version 0.2.0. Key and version therefore
  // agree, and the bytes themselves are what fails to match.
  Update swapped = offer_of(file);
  swapped.offer.signature = other["signature"];
  // Each case spoils one thing and leaves the rest valid. The 500 answer carries the correct
  // bytes, so its status alone must refuse it, and the scripted body with one "!" more arrives
  // whole with status 200 but no longer fits the signature.
  const std::vector<Case> cases = {
      {"404",
       {{"status", 404}},
       offer_of(file),
       updater_config(settings()),
       "Download request failed with status: 404"},
      {"500",
       {{"status", 500}, {"body", "the signed program"}},
       offer_of(file),
       updater_config(settings()),
       "Download request failed with status: 500"},
      {"other bytes",
       {{"body", "the signed program!"}},
       offer_of(file),
       updater_config(settings()),
       "verify update: the update file does not match its signature"},
      {"cut short",
       {{"body", "the signed program"}, {"truncateBody", true}},
       offer_of(file),
       updater_config(settings()),
       "download update: "},
      {"another file's signature", json(), swapped, updater_config(settings()),
       "verify update: the update file does not match its signature"},
      {"over the size limit", json(), offer_of(file), small, "larger than the limit of 10 bytes"},
      {"a key that is not one", json(), offer_of(file), wrong_key, "verify update: the update public key"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A null script leaves the path alone, and the service then answers with the file as stored.
    if (!c.script.is_null()) {
      json answer = c.script;
      answer["path"] = "/updates/k.AppImage";
      script(answer);
    }
    auto got = download_update(c.config, c.update);
    ASSERT_FALSE(got);
    EXPECT_THAT(got.error(), HasSubstr(c.failure));
  }
}

// ---------------------------------------------------------------------------
// The page's commands, from the check to the installed AppImage.

class UpdaterCommands : public Updater {
 protected:
  void SetUp() override {
    // Resets the service first: a derived SetUp() replaces the base one, which would otherwise not
    // run.
    Updater::SetUp();
    // A writable array, not a pointer to a literal, because mkdtemp() writes the name it chose
    // over the X's.
    char dir[] = "/tmp/kalvora-updater-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    dir_ = dir;
    appimage_ = dir_ / "Kalvora.AppImage";
    write_file(appimage_, "#!/bin/sh\necho old program\n");
    // The install tests expect this mode on the replaced file too, since an AppImage that lost its
    // execute bits could not be started.
    fs::permissions(appimage_, fs::perms(0755));
    // As the runtime sets them: the file, and the image's folder, which
    // holds the program's own file (this test's, standing for it).
    setenv("APPIMAGE", appimage_.c_str(), 1);
    setenv("APPDIR", fs::path(self_exe()).parent_path().c_str(), 1);
    core_ = std::make_shared<AppCore>();
    core_->headless = true;
    core_->settings = settings();
    core_->facilities = {Facility::Updater};
  }
  void TearDown() override {
    // Environment variables belong to the whole process, so they are removed here for the tests
    // that follow. The error_code form of remove_all() keeps a failed clean-up from throwing.
    unsetenv("APPIMAGE");
    unsetenv("APPDIR");
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // Runs a command as the page would and waits for its reply, which may come from another thread.
  // The callback shares ownership of the promise, so an answer that arrives after the timeout
  // still has a live promise to set, even though this function has returned.
  Invoke::Reply call(const std::string& command, json args = json::object()) {
    auto promise = std::make_shared<std::promise<Invoke::Reply>>();
    auto answered = promise->get_future();
    Invoke invoke(AppHandle(core_), command, Json(args),
                  [promise](Invoke::Reply r) { promise->set_value(r); });
    dispatch_facility(*core_, invoke);
    // A missing answer becomes a failed reply with its own text, so the caller's assertion reports
    // it instead of the test hanging.
    if (answered.wait_for(std::chrono::seconds(60)) != std::future_status::ready)
      return Invoke::Reply{false, nullptr, "no answer within 60 s"};
    return answered.get();
  }

  // Offers `bytes` (signed by the test key unless `signature` is given) and
  // checks; gives the offer's resource id.
  std::uint32_t offer(const std::string& bytes, const std::string& signature = {}) {
    // With a given signature the file is still stored and signed as usual; only the answer to the
    // check carries the other one. That is how a mismatch reaches the install step, as the check
    // itself does not verify.
    auto file = signed_file("Kalvora-0.2.0.AppImage", bytes);
    if (!signature.empty()) file["signature"] = signature;
    script({{"path", "/api/update/check"},
            {"body", {{"version", "0.2.0"}, {"url", file["url"]}, {"signature", file["signature"]}}}});
    auto checked = call("plugin:updater|check");
    // EXPECT and not ASSERT, because a fatal assertion returns without a value and this function
    // must give one. If the reply has no rid, the caller gets 0.
    EXPECT_TRUE(checked.ok) << checked.error;
    EXPECT_EQ(checked.value["version"], "0.2.0");
    return checked.value.value("rid", 0u);
  }

  // An install the program refuses as not its own AppImage's: nothing is
  // downloaded and the file stays the old program.
  void expect_install_refused(std::uint32_t rid) {
    // Compares with the count before the install, because the offer's check has already been
    // recorded and the list is not empty.
    const auto seen = local_service().requests().size();
    auto installed = call("plugin:updater|download_and_install", {{"rid", rid}});
    ASSERT_FALSE(installed.ok);
    EXPECT_EQ(installed.error, NOT_AN_APPIMAGE);
    EXPECT_EQ(local_service().requests().size(), seen);
    EXPECT_EQ(read_file(appimage_), "#!/bin/sh\necho old program\n");
  }

  // Everything in the AppImage's folder, so a left-over file shows.
  std::vector<std::string> folder() const {
    // Directory order is unspecified. The tests expect a single name, so it does not matter to
    // them; a comparison with several names would have to sort first.
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir_)) names.push_back(e.path().filename());
    return names;
  }

  fs::path dir_;
  fs::path appimage_;
  std::shared_ptr<AppCore> core_;
};

// Nothing is scripted, so the service gives its own 204. The page sees that as a successful reply
// with a null value, distinct from an error.
TEST_F(UpdaterCommands, CheckResolvesNullWhenThereIsNoUpdate) {
  auto checked = call("plugin:updater|check");
  ASSERT_TRUE(checked.ok) << checked.error;
  EXPECT_TRUE(checked.value.is_null());
  EXPECT_EQ(local_service().requests().size(), 1u);
}

TEST_F(UpdaterCommands, DownloadAndInstallReplacesTheAppImage) {
  const std::string program = "#!/bin/sh\necho new program\n";
  auto rid = offer(program);
  auto installed = call("plugin:updater|download_and_install", {{"rid", rid}});
  ASSERT_TRUE(installed.ok) << installed.error;
  EXPECT_EQ(read_file(appimage_), program);
  // The mask keeps only the permission bits for the comparison. They must be those SetUp() gave
  // the old file.
  EXPECT_EQ(fs::status(appimage_).permissions() & fs::perms::all, fs::perms(0755));
  // A temporary file left beside the AppImage would appear as a second name.
  EXPECT_EQ(folder(), std::vector<std::string>{"Kalvora.AppImage"});
}

TEST_F(UpdaterCommands, DownloadThenInstallAsTwoSteps) {
  const std::string program = "#!/bin/sh\necho new program\n";
  auto rid = offer(program);
  // Installing too early must fail without using up the offer: the same id is downloaded and
  // installed below.
  auto early = call("plugin:updater|install", {{"rid", rid}});
  EXPECT_FALSE(early.ok);
  EXPECT_THAT(early.error, HasSubstr("has not been downloaded"));
  auto downloaded = call("plugin:updater|download", {{"rid", rid}});
  ASSERT_TRUE(downloaded.ok) << downloaded.error;
  // The download on its own must not touch the installed program; only the install step replaces
  // it.
  EXPECT_EQ(read_file(appimage_), "#!/bin/sh\necho old program\n");
  auto installed = call("plugin:updater|install", {{"rid", rid}});
  ASSERT_TRUE(installed.ok) << installed.error;
  EXPECT_EQ(read_file(appimage_), program);
}

TEST_F(UpdaterCommands, ABadSignatureOrAnotherVersionWritesNothing) {
  const std::string program = "#!/bin/sh\necho new program\n";
  // The first signature is genuine but for other bytes, and is noticed once the file has been
  // downloaded. The second is for exactly these bytes but names 0.1.0, and is refused on the
  // version. Both files are stored under names of their own, so they do not take the place of the
  // offered one.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {signed_file("other", "a different program")["signature"], "does not match its signature"},
      {signed_file("old", program, false, "0.1.0")["signature"],
       "signed as version 0.1.0, not the offered 0.2.0"},
  };
  for (const auto& [signature, failure] : cases) {
    SCOPED_TRACE(failure);
    // `struct` is needed here because stat is also the name of the function called below.
    struct stat before {};
    ASSERT_EQ(stat(appimage_.c_str(), &before), 0);
    auto rid = offer(program, signature);
    auto installed = call("plugin:updater|download_and_install", {{"rid", rid}});
    ASSERT_FALSE(installed.ok);
    EXPECT_THAT(installed.error, HasSubstr(failure));
    struct stat after {};
    ASSERT_EQ(stat(appimage_.c_str(), &after), 0);
    // The content alone would not reveal a file rewritten with the same bytes. A replacement by
    // rename shows as a new inode, and a write in place as a new modification time.
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
    EXPECT_EQ(read_file(appimage_), "#!/bin/sh\necho old program\n");
    EXPECT_EQ(folder(), std::vector<std::string>{"Kalvora.AppImage"});
  }
}

TEST_F(UpdaterCommands, WithoutAnAppImageNothingIsDownloaded) {
  // The offer is made while APPIMAGE is still set. The refusal therefore shows that the install
  // looks at the environment again and does not rely on what held at the time of the check.
  auto rid = offer("#!/bin/sh\necho new program\n");
  unsetenv("APPIMAGE");
  expect_install_refused(rid);
}

// Started from a terminal or an editor that is itself an AppImage, the
// program inherits that one's APPIMAGE (and APPDIR): it must neither offer an
// update nor put itself over the other program.
TEST_F(UpdaterCommands, AnInheritedAppImageIsNeitherOfferedNorReplaced) {
  // An existing folder that does not hold this test's own executable, so APPDIR no longer speaks
  // for the running program although APPIMAGE still names a real file.
  const fs::path other_mount = dir_ / "mount_other";
  fs::create_directory(other_mount);
  auto rid = offer("#!/bin/sh\necho new program\n");
  // std::nullopt stands for APPDIR not being set at all, which must count the same as a folder
  // that belongs to another program.
  for (const auto& [name, appdir] : std::vector<std::pair<std::string, std::optional<fs::path>>>{
           {"with the other AppImage's folder", other_mount}, {"without a folder", std::nullopt}}) {
    SCOPED_TRACE(name);
    if (appdir)
      setenv("APPDIR", appdir->c_str(), 1);
    else
      unsetenv("APPDIR");
    // A newer, well-formed version is on offer, so a null result can't be explained by the answer:
    // it comes from the environment.
    script({{"path", "/api/update/check"},
            {"body", {{"version", "0.2.0"}, {"url", "https://example.invalid/x"}, {"signature", "c2ln"}}}});
    auto checked = call("plugin:updater|check");
    ASSERT_TRUE(checked.ok) << checked.error;
    EXPECT_TRUE(checked.value.is_null()) << checked.value.dump();
    // Nor does an offer made before count for the other file.
    expect_install_refused(rid);
    EXPECT_EQ(fs::status(appimage_).permissions() & fs::perms::all, fs::perms(0755));
  }
}

TEST_F(UpdaterCommands, OneInstallAtATime) {
  auto rid = offer("#!/bin/sh\necho new program\n");
  // The scripted body is byte for byte what was signed, so the slow download still verifies. The
  // delay of 1500 ms keeps the first install busy while the second one is tried.
  script({{"path", "/updates/Kalvora-0.2.0.AppImage"},
          {"body", "#!/bin/sh\necho new program\n"},
          {"delayMs", 1500}});
  // Written out instead of using call(), which would wait for the reply, so the first install
  // would be over before the second began.
  auto promise = std::make_shared<std::promise<Invoke::Reply>>();
  auto first = promise->get_future();
  Invoke slow(AppHandle(core_), "plugin:updater|download_and_install", Json{{"rid", rid}},
              [promise](Invoke::Reply r) { promise->set_value(r); });
  dispatch_facility(*core_, slow);
  auto second = call("plugin:updater|download_and_install", {{"rid", rid}});
  EXPECT_FALSE(second.ok);
  EXPECT_THAT(second.error, HasSubstr("already"));
  // The refused second command must not disturb the first, which still has to finish and replace
  // the file.
  ASSERT_EQ(first.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  auto done = first.get();
  EXPECT_TRUE(done.ok) << done.error;
  EXPECT_EQ(read_file(appimage_), "#!/bin/sh\necho new program\n");
}

TEST_F(UpdaterCommands, UnknownIdsAndCommandsAreRefused) {
  auto unknown = call("plugin:updater|download_and_install", {{"rid", 999}});
  EXPECT_EQ(unknown.error, "no update with id 999");
  auto no_rid = call("plugin:updater|download");
  EXPECT_THAT(no_rid.error, HasSubstr("missing required key rid"));
  // Empties the permissions of the live core, so the same command that other tests run is now
  // refused by the ACL before it is carried out.
  core_->settings.permissions = {};
  auto refused = call("plugin:updater|check");
  EXPECT_EQ(refused.error, "Command plugin:updater|check not allowed by ACL");
  // Covers all three calls: an unknown id, a missing id and a forbidden command each end before
  // the network is used.
  EXPECT_TRUE(local_service().requests().empty());
}

}  // namespace
}  // namespace shell::detail
