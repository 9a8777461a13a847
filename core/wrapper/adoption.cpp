#include "core/wrapper/adoption.hpp"

#include <filesystem>
#include <system_error>

#include "core/encoding/utf8.hpp"
#include "core/log/log.hpp"
#include "engine/lib/load.hpp"

namespace vexo::core::wrapper {

namespace {

const log::Logger kLog("vexo_wg_core::wrapper");

std::string temp_folder_text() {
  std::error_code error;
  std::filesystem::path folder = std::filesystem::temp_directory_path(error);
  if (error) folder = "/tmp";
  return encoding::utf8_lossy(folder.string());
}

}  // namespace

std::expected<AdoptedConfig, records::WgError> adopt_user_controller_config(std::string_view text,
                                                                            std::string_view pipe_name,
                                                                            std::string& secret) {
  auto loaded = engine::lib::load_config(engine::config::ConfigText{std::string(text)});
  if (!loaded) return std::unexpected(records::WgError::Clash("config parse: " + loaded.error().display()));
  AdoptedConfig out{std::move(*loaded), temp_folder_text(), std::nullopt};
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
