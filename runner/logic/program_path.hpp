#pragma once
// Paths the program takes relative to its own file (the engine's asset
// folder, ICU data and UI module) are found beside the program, wherever the
// process was started from.

#include <filesystem>
#include <string>
#include <vector>

namespace vexo::runner::logic {

// `path` when it is absolute; otherwise `path` joined to the folder of
// `program_path`, normalised lexically. Empty when the program path is empty
// or not absolute (the program's folder is unknown): the current directory
// is never used.
std::filesystem::path resolve_program_relative(const std::filesystem::path& program_path,
                                               const std::filesystem::path& path);

inline constexpr const char* kEngineDataFolder = "data";
inline constexpr const char* kEngineAssetFolder = "ui_assets";
inline constexpr const char* kEngineIcuDataFile = "icudtl.dat";
inline constexpr const char* kEngineAppModule = "app.so";

struct EngineProject {
  std::filesystem::path assets;
  std::filesystem::path icu_data;
  std::filesystem::path app_module;
  std::vector<std::string> entrypoint_arguments;
  std::string entrypoint;  // empty: the module's default entry point
};

// The project for the "data" folder beside the program, every path resolved
// against the program's folder; the arguments are moved in. Empty paths
// when the program path is unknown.
EngineProject MakeEngineProject(const std::filesystem::path& program_path, std::vector<std::string> arguments);

}  // namespace vexo::runner::logic
