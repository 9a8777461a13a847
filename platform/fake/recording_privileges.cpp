/*
 * Appends each elevation request as a JSON line under a mutex, so concurrent calls do not mix
 * their lines.
 */
#include "platform/fake/recording_privileges.hpp"

#include <nlohmann/json.hpp>

#include <fstream>

namespace vexo::platform {

int RecordingPrivileges::start_elevated(const std::filesystem::path& program,
                                        const std::vector<std::string>& arguments) {
  std::lock_guard lock(mutex_);
  const nlohmann::json line = {{"program", program.string()}, {"arguments", arguments}};
  std::ofstream out(record_, std::ios::app | std::ios::binary);
  out << line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << '\n';
  out.flush();
  // Checked after the flush, since a buffered write may fail only then.
  if (!out) return 0;
  return refuse_ ? 5 : 42;
}

}  // namespace vexo::platform
