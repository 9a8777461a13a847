#include "app/diagnostics/statistics/serialized_per_file.hpp"

#include <map>
#include <string>
#include <system_error>

namespace vexo::app::diagnostics {

std::shared_ptr<shell::SerialQueue> fileChainOf(const std::filesystem::path& file) {
  // Only the UI's event loop schedules file changes, so the map needs no
  // lock. It holds one chain per file ever changed: a handful.
  static std::map<std::string, std::shared_ptr<shell::SerialQueue>> chains;
  std::error_code failed;
  std::filesystem::path absolute = std::filesystem::absolute(file, failed);
  if (failed) absolute = file;
  std::shared_ptr<shell::SerialQueue>& chain = chains[absolute.lexically_normal().string()];
  if (!chain) chain = std::make_shared<shell::SerialQueue>();
  return chain;
}

}  // namespace vexo::app::diagnostics
