/*
 * Compares free_space_bytes with a direct statvfs call on the temporary folder, and checks that a
 * path that does not exist gives none instead of a number.
 */
#include "platform/free_space.hpp"

#include <gtest/gtest.h>

#include <sys/statvfs.h>

namespace vexo::platform {
namespace {

TEST(FreeSpace, AnExistingFolderHasTheFileSystemsAvailableBytes) {
  const auto folder = std::filesystem::temp_directory_path();
  const auto bytes = free_space_bytes(folder);
  ASSERT_TRUE(bytes.has_value());
  struct statvfs info {};
  ASSERT_EQ(::statvfs(folder.c_str(), &info), 0);
  // Other writers move the figure a little between the two reads.
  const double expected = static_cast<double>(info.f_bavail) * static_cast<double>(info.f_frsize);
  // The allowed difference is 64 MiB, that is 67,108,864 bytes, either way.
  EXPECT_NEAR(static_cast<double>(*bytes), expected, 64.0 * 1024 * 1024);
}

TEST(FreeSpace, AMissingFolderIsUnknown) {
  EXPECT_FALSE(free_space_bytes("/nonexistent-folder-of-the-free-space-test/x").has_value());
}

}  // namespace
}  // namespace vexo::platform
