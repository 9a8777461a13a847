#pragma once
// The settings lock around "app_state.json" as the API functions use it.
// There is no copy of the record in memory: a reader loads the file, a
// changer loads, changes and saves it while holding the lock, so two changes
// made at the same time both survive and no load sees a half-done change.
// The lock is records' settings lock (records::AppStateLock); it is never to
// be held across a network or engine operation.

#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include "core/records/app_state.hpp"
#include "core/records/wg_error.hpp"

namespace vexo::core::api {

// The stored record, loaded under the lock; the defaults when the file is
// missing or unusable. Never fails, never writes.
records::AppState locked_app_state();

// Loads, applies `change` and saves the whole record under one hold of the
// lock. The error is the save's text.
std::expected<void, std::string> update_settings(const std::function<void(records::AppState&)>& change);

// The same, but saves only when `change` returns true; gives whether it saved.
std::expected<bool, std::string> update_settings_if(const std::function<bool(records::AppState&)>& change);

// The failure of a setting function whose save failed: presetParse with
// "app_state write: " and the error text.
records::WgError app_state_write_error(std::string_view error_text);

// A setting function's answer: nothing, or the write failure above.
std::expected<void, records::WgError> setting_result(const std::expected<void, std::string>& saved);

}  // namespace vexo::core::api
