#include "platform/data_protection.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "platform/fake/fake_data_protection.hpp"
#include "platform/linux/data_protection_linux.hpp"

namespace vexo::platform {
namespace {

namespace fs = std::filesystem;

fs::path fresh_dir(const char* name) {
  const char* base = std::getenv("VEXO_TEST_TMP");
  fs::path dir = fs::path(base ? base : "/tmp") / name;
  fs::remove_all(dir);
  fs::create_directories(dir);
  return dir;
}

Bytes bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

TEST(LinuxDataProtection, RoundTripsAndKeepsTheKeyPrivate) {
  auto dir = fresh_dir("dp_roundtrip");
  LinuxDataProtection dp(dir / "keys" / "user.key");
  auto blob = dp.protect(bytes("s3cret"));
  ASSERT_TRUE(blob) << blob.error();
  EXPECT_EQ(std::search(blob->begin(), blob->end(), std::begin("s3cret"), std::end("s3cret") - 1), blob->end());
  // Same key file, new instance (a new process).
  LinuxDataProtection again(dir / "keys" / "user.key");
  auto plain = again.unprotect(*blob);
  ASSERT_TRUE(plain) << plain.error();
  EXPECT_EQ(*plain, bytes("s3cret"));

  struct stat st {};
  ASSERT_EQ(::stat((dir / "keys" / "user.key").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(LinuxDataProtection, RefusesAlteredForeignAndOpenKeys) {
  auto dir = fresh_dir("dp_refuse");
  LinuxDataProtection dp(dir / "user.key");
  auto blob = dp.protect(bytes("pw"));
  ASSERT_TRUE(blob);
  Bytes altered = *blob;
  altered.back() ^= 1;
  EXPECT_FALSE(dp.unprotect(altered));
  EXPECT_FALSE(dp.unprotect(bytes("plain text")));

  // Another user's key (another key file) cannot open it.
  LinuxDataProtection other(dir / "other.key");
  ASSERT_TRUE(other.protect(bytes("x")));
  EXPECT_FALSE(other.unprotect(*blob));

  // A key file readable by others is not trusted.
  ::chmod((dir / "user.key").c_str(), 0644);
  LinuxDataProtection lax(dir / "user.key");
  EXPECT_FALSE(lax.unprotect(*blob));

  // Unprotect never creates a key.
  LinuxDataProtection none(dir / "missing.key");
  EXPECT_FALSE(none.unprotect(*blob));
  EXPECT_FALSE(fs::exists(dir / "missing.key"));
}

TEST(DataProtectionService, CanBeReplacedByTheFake) {
  auto fake = std::make_shared<FakeDataProtection>();
  set_data_protection(fake);
  auto blob = data_protection().protect(bytes("abc"));
  ASSERT_TRUE(blob);
  EXPECT_EQ(*data_protection().unprotect(*blob), bytes("abc"));
  fake->fail_unprotect = true;
  EXPECT_FALSE(data_protection().unprotect(*blob));
  set_data_protection(nullptr);
}

}  // namespace
}  // namespace vexo::platform
