/*
 * Checks for a newer release and fetches it. updater_config gathers the settings into one
 * UpdaterConfig, check_update asks the endpoint and yields an Update when the offer is newer, and
 * download_update takes that Update to fetch the file. Before the download, the signature's own
 * comment must hold and name the offered version; after it, the signature must match the bytes.
 * The functions keep no state between calls.
 */
#include "update/updater.h"

#include <glib.h>

#include <algorithm>
#include <cctype>

#include "update/http_get.h"
#include "update/minisign.h"

namespace shell::detail {

namespace {

// The facility's own version, for the User-Agent.
constexpr const char* kUpdaterVersion = "1.0.0";
constexpr std::size_t kMaxAnswer = 1 << 20;

}  // namespace

UpdaterConfig updater_config(const Settings& settings) {
  UpdaterConfig config;
  config.endpoint = settings.update_endpoint;
  config.pubkey = settings.update_pubkey;
  config.target = this_target(settings.version);
  // tolower is defined for unsigned char values and EOF, hence the cast. "My App" gives "my
  // app-updater/1.0.0"; an empty product name gives "shell-updater/1.0.0".
  std::string name;
  for (char c : settings.product_name) name += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  config.user_agent = (name.empty() ? std::string("shell") : name) + "-updater/" + kUpdaterVersion;
  return config;
}

Result<std::optional<Update>> check_update(const UpdaterConfig& config) {
  // Read before the request, so a bad version of our own costs no network access.
  auto current = parse_semver(config.target.current_version);
  if (!current) return err("update check: the current version is not valid: " + current.error());

  HttpGet request;
  request.url = fill_endpoint(config.endpoint, config.target);
  request.headers = {"Accept: application/json", "User-Agent: " + config.user_agent};
  request.max_body = kMaxAnswer;
  request.timeout = config.check_timeout;
  auto answer = http_get(request);
  if (!answer) return err("update check: " + answer.error());
  // 204 lies inside the 2xx range but carries no body, so it has to be taken out before the answer
  // is parsed.
  if (answer->status == 204) return std::optional<Update>();
  if (answer->status < 200 || answer->status > 299)
    return err("update check: the endpoint answered with status " + std::to_string(answer->status));

  auto offer = read_update_answer(answer->body, platform_keys(config.target));
  if (!offer) return err(offer.error());
  // An equal version is no update either, and a pre-release sorts below its release: with 1.2.0
  // running, 1.2.0-beta is not offered.
  if (compare(offer->version, *current) <= 0) return std::optional<Update>();
  return std::optional<Update>(Update{to_string(*current), std::move(*offer)});
}

Result<std::optional<SemVer>> signed_version(std::string_view trusted_comment) {
  constexpr std::string_view kWord = "version:";
  std::optional<SemVer> found;
  std::size_t at = 0;
  while (at < trusted_comment.size()) {
    // Without a further separator find_first_of gives npos, which min turns into the end of the
    // text. For "a version:1.2.0" the words end at 1 and 15, and `at` moves to 2 and 16, which
    // ends the loop. Two separators in a row give an empty word, which is passed over.
    const std::size_t end = std::min(trusted_comment.find_first_of(" \t", at), trusted_comment.size());
    const std::string_view word = trusted_comment.substr(at, end - at);
    at = end + 1;
    if (word.substr(0, kWord.size()) != kWord) continue;
    // Two versions in one comment would leave it to us to pick the one to believe.
    if (found) return err("the signature's trusted comment names more than one version");
    auto version = parse_semver(word.substr(kWord.size()));
    if (!version) return err("the signature's trusted comment names an invalid version: " + version.error());
    found = std::move(*version);
  }
  return found;
}

Result<std::string> download_update(const UpdaterConfig& config, const Update& update) {
  // The key and the signature are read first: a download that could never be
  // checked is not made.
  auto key = read_minisign_key(config.pubkey);
  if (!key) return err("verify update: " + key.error());
  auto signature = read_minisign_signature(update.offer.signature);
  if (!signature) return err("verify update: " + signature.error());
  // The answer that offers the update is not signed; only the trusted comment
  // says which release the signed file is, so an older genuine release offered
  // under a newer number is refused here.
  if (auto trusted = verify_trusted_comment(*key, *signature); !trusted)
    return err("verify update: " + trusted.error());
  auto version = signed_version(signature->trusted_comment);
  if (!version) return err("verify update: " + version.error());
  const std::string offered = to_string(update.offer.version);
  if (!*version)
    return err("verify update: the signature's trusted comment names no version (it should hold version:" +
               offered + ")");
  // Build metadata counts here: a file signed as 1.2.0+1 does not pass for an offered 1.2.0+2.
  if (compare(**version, update.offer.version) != 0)
    return err("verify update: the file is signed as version " + to_string(**version) + ", not the offered " +
               offered);

  HttpGet request;
  request.url = update.offer.url;
  request.headers = {"Accept: application/octet-stream", "User-Agent: " + config.user_agent};
  // check_timeout is not applied to the download; the size limit is.
  request.max_body = config.max_download;
  auto answer = http_get(request);
  if (!answer) return err("download update: " + answer.error());
  if (answer->status < 200 || answer->status > 299)
    return err("Download request failed with status: " + std::to_string(answer->status));

  // Covers the whole body, so nothing is handed out until the last byte has been checked.
  if (auto verified = verify_minisign(*key, *signature, as_bytes(answer->body)); !verified)
    return err("verify update: " + verified.error());
  return std::move(answer->body);
}

Json update_json(const Update& update, std::uint32_t rid) {
  const UpdateOffer& o = update.offer;
  // Missing notes or date go out as null, so the page finds the same keys in each offer.
  return Json{{"rid", rid},
              {"currentVersion", update.current_version},
              {"version", to_string(o.version)},
              {"date", o.pub_date ? Json(*o.pub_date) : Json(nullptr)},
              {"body", o.notes ? Json(*o.notes) : Json(nullptr)},
              {"rawJson", o.raw}};
}

}  // namespace shell::detail
