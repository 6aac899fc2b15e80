// The self-update facility's commands for the page: check, download, install
// and both at once. Offers are kept by a resource id the page passes back;
// the network and the file system are worked on the runtime.
#include <glib.h>

#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <utility>

#include "app/core.h"
#include "update/appimage_install.h"
#include "update/semver.h"
#include "update/updater.h"

namespace shell::detail {

struct UpdaterState {
  struct Pending {
    Update update;
    std::optional<std::string> file;  // downloaded and verified
  };
  std::mutex lock;
  std::uint32_t next_rid = 1;
  std::map<std::uint32_t, std::shared_ptr<Pending>> pending;
  bool busy = false;  // one download or install at a time
  bool told = false;  // the log line of a copy that cannot install
};

// Only an AppImage can put a new version in place of its own file. Any other
// copy would offer a button that can never finish, so it offers nothing and
// says once, in the log, how it is updated instead. Empty when it can install.
std::string why_no_install(const Settings& settings) {
  if (!settings.updated_by.empty()) return settings.updated_by;
  if (!own_appimage().empty()) return {};
  const char* inherited = g_getenv("APPIMAGE");
  if (inherited && *inherited)
    return "it does not run from an AppImage (APPIMAGE names " + std::string(inherited) +
           ", from which the program that started it runs); install the new version the way this copy "
           "was installed";
  return "it does not run from an AppImage; install the new version the way this copy was installed";
}

void dispatch_updater(AppCore& core, Invoke& call, const std::string& op) {
  if (!core.updater) core.updater = std::make_shared<UpdaterState>();
  auto state = core.updater;
  const UpdaterConfig config = updater_config(core.settings);

  if (op == "check") {
    std::string no_install = why_no_install(core.settings);
    core.runtime.spawn([call, state, config, no_install, product = core.settings.product_name] {
      auto found = check_update(config);
      if (!found) return call.reject(found.error());
      if (!*found) return call.resolve(nullptr);
      if (!no_install.empty()) {
        bool tell = false;
        {
          std::lock_guard<std::mutex> guard(state->lock);
          tell = !std::exchange(state->told, true);
        }
        if (tell)
          std::fprintf(stderr, "[updater] %s %s is available; this copy does not install it itself: %s\n",
                       product.c_str(), to_string((*found)->offer.version).c_str(), no_install.c_str());
        return call.resolve(nullptr);
      }
      std::uint32_t rid = 0;
      {
        std::lock_guard<std::mutex> guard(state->lock);
        rid = state->next_rid++;
        state->pending[rid] = std::make_shared<UpdaterState::Pending>(UpdaterState::Pending{**found, {}});
      }
      call.resolve(update_json(**found, rid));
    });
    return;
  }

  const bool download = op == "download" || op == "download_and_install";
  const bool install = op == "install" || op == "download_and_install";
  if (!download && !install) return call.reject(command_not_found(call.command()));
  auto rid = arg_u32(call, "rid");
  if (!rid) return call.reject(rid.error());
  std::shared_ptr<UpdaterState::Pending> pending;
  {
    std::lock_guard<std::mutex> guard(state->lock);
    auto it = state->pending.find(*rid);
    if (it == state->pending.end()) return call.reject("no update with id " + std::to_string(*rid));
    if (state->busy) return call.reject("an update is already being downloaded or installed");
    pending = it->second;
    if (!download && !pending->file) return call.reject("install: the update has not been downloaded");
    state->busy = true;
  }
  const std::string appimage = own_appimage();

  core.runtime.spawn([call, state, config, pending, download, install, appimage] {
    Result<void> done = [&]() -> Result<void> {
      // Not worth a download that could not be installed.
      if (install && appimage.empty()) return err(NOT_AN_APPIMAGE);
      if (download) {
        auto file = download_update(config, pending->update);
        if (!file) return err(file.error());
        pending->file = std::move(*file);
      }
      if (install) return install_appimage(appimage, as_bytes(*pending->file));
      return ok();
    }();
    // Free for the next call before this one is answered.
    {
      std::lock_guard<std::mutex> guard(state->lock);
      state->busy = false;
    }
    if (!done) return call.reject(done.error());
    call.resolve(nullptr);
  });
}

}  // namespace shell::detail
