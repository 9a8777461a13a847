#pragma once
// Finding and opening the core library, and looking up its exports.
//
// The library is only ever opened by an absolute path, never by a bare
// name, so the loader's search (LD_LIBRARY_PATH, the working folder) can
// never hand the UI a planted copy. A build for end users looks in one
// place: the program's own folder. A developer build (VEXO_DEVELOPER_BUILD)
// first tries the folder named by VEXO_CORE_LIBRARY_DIR (absolute paths
// only) and then the build tree's library folder, before the program's
// folder.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vexo::app::bridge {

inline constexpr std::string_view kCoreLibraryFileName = "libvexo_wg_core.so";
inline constexpr std::string_view kCoreLibraryDirVariable = "VEXO_CORE_LIBRARY_DIR";

// Where the library may be.
struct CoreLibraryPlaces {
  std::filesystem::path program_dir;               // the running program's folder
  bool developer = false;                          // a developer build
  std::optional<std::string> override_dir;         // VEXO_CORE_LIBRARY_DIR (developer builds)
  std::optional<std::filesystem::path> build_dir;  // the build tree's library folder (developer builds)
};

// This process's places: its program's folder, and in a developer build
// the environment override and the build tree's folder.
CoreLibraryPlaces this_program_places();

// The absolute file paths to try, in order. Relative folders are left out.
std::vector<std::filesystem::path> core_library_candidates(const CoreLibraryPlaces& places);

// An opened core library. It is never closed: the core's threads live
// until the process ends, and a refused library is not worth the risk.
class CoreLibrary {
 public:
  // Opens the first candidate that exists, by its full path. Throws
  // LibraryError when none exists or the one found does not load.
  static CoreLibrary open(const std::vector<std::filesystem::path>& candidates);

  CoreLibrary(CoreLibrary&& o) noexcept;
  CoreLibrary& operator=(CoreLibrary&& o) noexcept;
  CoreLibrary(const CoreLibrary&) = delete;
  CoreLibrary& operator=(const CoreLibrary&) = delete;
  ~CoreLibrary() = default;

  // The export's address; throws LibraryError "Failed to lookup symbol ...".
  void* symbol(const char* name) const;
  template <class F>
  F function(const char* name) const {
    return reinterpret_cast<F>(symbol(name));
  }
  // How it was opened, for error texts: "by open(/path/libvexo_wg_core.so)",
  // with "(after trying ... but it does not exist)" when an earlier
  // candidate was missing.
  const std::string& description() const { return description_; }
  const std::filesystem::path& path() const { return path_; }

 private:
  CoreLibrary(void* handle, std::filesystem::path path, std::string description)
      : handle_(handle), path_(std::move(path)), description_(std::move(description)) {}
  void* handle_ = nullptr;
  std::filesystem::path path_;
  std::string description_;
};

}  // namespace vexo::app::bridge
