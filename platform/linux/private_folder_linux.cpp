#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "platform/user_folders.hpp"

namespace vexo::platform {

namespace fs = std::filesystem;

std::expected<fs::path, OsError> private_runtime_folder() {
  auto runtime = runtime_folder();
  fs::path folder = runtime ? *runtime : fs::path("/tmp/vexo-" + std::to_string(user_id()));
  if (!runtime && ::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
    return std::unexpected(OsError{"create " + folder.string(), errno});
  }
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0) return std::unexpected(OsError{"inspect " + folder.string(), errno});
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0) {
    return std::unexpected(OsError{"use " + folder.string() + " (not a private folder of this user)", EPERM});
  }
  return folder;
}

}  // namespace vexo::platform
