/*
 * Loads and saves the stored settings record through the records functions, and turns the text of
 * a failed save into the error the API functions return.
 */
#include "core/api/settings_lock.hpp"

#include <utility>

namespace vexo::core::api {

records::AppState locked_app_state() { return records::get_app_state(); }

std::expected<void, std::string> update_settings(const std::function<void(records::AppState&)>& change) {
  auto saved = records::update_app_state(change);
  if (!saved) return std::unexpected(saved.error().to_string());
  return {};
}

std::expected<bool, std::string> update_settings_if(const std::function<bool(records::AppState&)>& change) {
  // Held from before the load until after the save, so no other holder's change is overwritten.
  // When change returns false nothing is saved, even if it altered state.
  records::AppStateLock lock;
  records::AppState state = records::get_app_state();
  if (!change(state)) return false;
  auto saved = records::save_app_state(state);
  if (!saved) return std::unexpected(saved.error().to_string());
  return true;
}

records::WgError app_state_write_error(std::string_view error_text) {
  return records::WgError::PresetParse("app_state write: " + std::string(error_text));
}

std::expected<void, records::WgError> setting_result(const std::expected<void, std::string>& saved) {
  if (!saved) return std::unexpected(app_state_write_error(saved.error()));
  return {};
}

}  // namespace vexo::core::api
