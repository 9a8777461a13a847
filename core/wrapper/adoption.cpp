#include "core/wrapper/adoption.hpp"

#include <filesystem>

#include "base/encoding/utf8.hpp"
#include "core/geo_cache/geo_cache.hpp"
#include "base/log/log.hpp"
#include "engine/lib/load.hpp"
#include "platform/user_folders.hpp"

namespace vexo::core::wrapper {

namespace {

const log::Logger kLog("vexo_wg_core::wrapper");

// The engine's working folder keeps its cache file (group choices, fake-IP
// table) under a fixed name: a folder only this user can enter, never the
// shared temporary folder, where another user could read it or put a link
// in its place.
std::expected<std::string, records::WgError> engine_folder_text() {
  auto folder = platform::private_runtime_folder();
  if (!folder) return std::unexpected(records::WgError::Clash("engine folder: " + folder.error().message()));
  return encoding::utf8_lossy(folder->string());
}

}  // namespace

std::expected<AdoptedConfig, records::WgError> adopt_user_controller_config(std::string_view text,
                                                                            std::string_view pipe_name,
                                                                            std::string& secret) {
  auto loaded = engine::lib::load_config(engine::config::ConfigText{std::string(text)});
  if (!loaded) return std::unexpected(records::WgError::Clash("config parse: " + loaded.error().display()));
  auto folder = engine_folder_text();
  if (!folder) return std::unexpected(std::move(folder.error()));
  AdoptedConfig out{std::move(*loaded), std::move(*folder), std::nullopt};
  // The preset configurations name the cached geo files and lists where the
  // geo cache keeps them, outside the engine's working folder.
  if (auto geo = geo_cache::geo_cache_dir()) out.config.data_folders.push_back(std::move(*geo));
  engine::config::General& general = out.config.general;
  if (general.external_controller_ipc) {
    kLog.warn(
        "overriding user external-controller-unix/pipe; vexo_wg_core requires exclusive control-plane access for "
        "its event bridge");
  }
  general.external_controller_ipc = std::string(pipe_name);
  if (general.secret && !general.secret->empty()) {
    kLog.debug("adopting the secret from the user's config for control-plane access; not overwriting it");
    secret = *general.secret;
    out.secret = *general.secret;
  } else {
    general.secret = secret;
  }
  return out;
}

}  // namespace vexo::core::wrapper
