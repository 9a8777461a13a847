#include "platform/free_space.hpp"

#include <sys/statvfs.h>

#include <cerrno>
#include <limits>

namespace vexo::platform {

std::optional<std::int64_t> free_space_bytes(const std::filesystem::path& folder) {
  struct statvfs info {};
  int rc = 0;
  do {
    rc = ::statvfs(folder.c_str(), &info);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return std::nullopt;
  // f_bavail, not f_bfree: the blocks kept for root are not ours to fill.
  const auto blocks = static_cast<unsigned long long>(info.f_bavail);
  const auto size = static_cast<unsigned long long>(info.f_frsize != 0 ? info.f_frsize : info.f_bsize);
  constexpr auto most = static_cast<unsigned long long>(std::numeric_limits<std::int64_t>::max());
  if (size != 0 && blocks > most / size) return std::numeric_limits<std::int64_t>::max();
  return static_cast<std::int64_t>(blocks * size);
}

}  // namespace vexo::platform
