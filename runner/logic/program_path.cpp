#include "runner/logic/program_path.hpp"

namespace vexo::runner::logic {

std::filesystem::path resolve_program_relative(const std::filesystem::path& program_path,
                                               const std::filesystem::path& path) {
  if (path.is_absolute()) return path.lexically_normal();
  if (program_path.empty() || !program_path.is_absolute()) return {};
  return (program_path.parent_path() / path).lexically_normal();
}

EngineProject MakeEngineProject(const std::filesystem::path& program_path, std::vector<std::string> arguments) {
  const std::filesystem::path base(kEngineDataFolder);
  EngineProject p;
  p.assets = resolve_program_relative(program_path, base / kEngineAssetFolder);
  p.icu_data = resolve_program_relative(program_path, base / kEngineIcuDataFile);
  p.app_module = resolve_program_relative(program_path, base / kEngineAppModule);
  p.entrypoint_arguments = std::move(arguments);
  return p;
}

}  // namespace vexo::runner::logic
