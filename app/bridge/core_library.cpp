/*
 * Builds an ordered list of absolute file paths, loads the first one that exists with dlopen and
 * resolves names in it with dlsym. Control runs from this_program_places through
 * core_library_candidates to CoreLibrary::open, whose result holds the handle that symbol needs. A
 * file that exists but fails to load ends the search with LibraryError; later candidates are not
 * tried.
 */
#include "app/bridge/core_library.hpp"

#include <dlfcn.h>

#include <cstdlib>
#include <system_error>
#include <utility>

#include "app/bridge/errors.hpp"
#include "platform/process.hpp"

namespace vexo::app::bridge {

CoreLibraryPlaces this_program_places() {
  CoreLibraryPlaces places;
  places.program_dir = platform::program_path().parent_path();
#ifdef VEXO_DEVELOPER_BUILD
  places.developer = true;
  // An empty value counts as unset. The std::string copy gives getenv a terminated name, which a
  // string_view does not promise.
  if (const char* dir = std::getenv(std::string(kCoreLibraryDirVariable).c_str()); dir != nullptr && *dir != 0) {
    places.override_dir = dir;
  }
#ifdef VEXO_DEV_CORE_LIBRARY_DIR
  places.build_dir = std::filesystem::path(VEXO_DEV_CORE_LIBRARY_DIR);
#endif
#endif
  return places;
}

std::vector<std::filesystem::path> core_library_candidates(const CoreLibraryPlaces& places) {
  std::vector<std::filesystem::path> dirs;
  if (places.developer) {
    if (places.override_dir) dirs.emplace_back(*places.override_dir);
    if (places.build_dir) dirs.push_back(*places.build_dir);
  }
  dirs.push_back(places.program_dir);
  std::vector<std::filesystem::path> out;
  for (const auto& dir : dirs) {
    // A relative folder would be looked up from the working folder, which
    // anyone may choose for the program.
    if (dir.empty() || !dir.is_absolute()) continue;
    // Works on the text alone, without reading the disk: /a/b/../lib becomes /a/lib/ plus the file
    // name.
    out.push_back((dir / kCoreLibraryFileName).lexically_normal());
  }
  return out;
}

CoreLibrary CoreLibrary::open(const std::vector<std::filesystem::path>& candidates) {
  std::string tried;
  for (const auto& path : candidates) {
    std::error_code ec;
    // With the error_code overload a path that cannot be examined is passed over instead of
    // throwing filesystem_error.
    if (!path.is_absolute() || !std::filesystem::is_regular_file(path, ec)) {
      if (!tried.empty()) tried += ", ";
      tried += path.string();
      continue;
    }
    // RTLD_NOW makes unresolved functions fail here, not at their first call; RTLD_LOCAL keeps the
    // exports from resolving symbols of libraries loaded later.
    void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
      const char* why = dlerror();
      throw LibraryError("the core library " + path.string() + " does not load: " + (why ? why : "unknown error"));
    }
    std::string description = "by open(" + path.string() + ")";
    if (!tried.empty()) description += " (after trying " + tried + " but it does not exist)";
    return CoreLibrary(handle, path, std::move(description));
  }
  throw LibraryError("the core library " + std::string(kCoreLibraryFileName) +
                     " was not found (tried: " + (tried.empty() ? std::string("no place") : tried) + ")");
}

CoreLibrary::CoreLibrary(CoreLibrary&& o) noexcept
    : handle_(std::exchange(o.handle_, nullptr)), path_(std::move(o.path_)), description_(std::move(o.description_)) {}

CoreLibrary& CoreLibrary::operator=(CoreLibrary&& o) noexcept {
  // The source is left with a null handle, so symbol on it throws.
  handle_ = std::exchange(o.handle_, nullptr);
  path_ = std::move(o.path_);
  description_ = std::move(o.description_);
  return *this;
}

void* CoreLibrary::symbol(const char* name) const {
  if (handle_ == nullptr)
    throw LibraryError(std::string("Failed to lookup symbol '") + name + "': the library is closed");
  // Drops an older error, so the text read below belongs to this lookup.
  dlerror();
  void* address = dlsym(handle_, name);
  if (address == nullptr) {
    const char* why = dlerror();
    throw LibraryError(std::string("Failed to lookup symbol '") + name + "': " + (why ? why : "not found"));
  }
  return address;
}

}  // namespace vexo::app::bridge
