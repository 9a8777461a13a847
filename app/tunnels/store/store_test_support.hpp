#pragma once
// What the saved-tunnel tests share: a folder that refuses new files on
// demand (so a list write fails while reads still work), even for root, and
// small entries, waits and file reads.
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "app/bridge/future.hpp"
#include "app/testing/qt_test_app.hpp"
#include "app/tunnels/store/zavira_entry.hpp"

namespace vexo::app::tunnels::store_testing {

// Sets or clears the folder's immutable flag; false where it cannot be set
// (not root, or a file system without the flag).
inline bool setFolderImmutable(const std::filesystem::path& folder, bool on) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  int flags = 0;
  bool done = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
  if (done) {
    flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
    done = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
  }
  ::close(fd);
  return done;
}

// Runs the loop until the future has settled.
template <class T>
void settle_models(const bridge::Future<T>& f) {
  ASSERT_TRUE(testing::runUntil([&] { return f.ready(); }));
}

inline EntryTime atSeconds(std::int64_t seconds) { return EntryTime{std::chrono::seconds{seconds}}; }

// A WireGuard entry named after its id, created 2026-01-01.
inline ZaviraEntry wireGuard(const std::string& entryId, std::optional<EntryTime> lastUsed = std::nullopt) {
  WireGuardZaviraEntry e;
  e.id = entryId;
  e.displayName = "wg " + entryId;
  e.createdAt = atSeconds(1767225600);
  e.lastUsedAt = lastUsed;
  return e;
}

inline std::string fileText(const std::filesystem::path& file) {
  std::ifstream in(file);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace vexo::app::tunnels::store_testing
