#include "platform/data_protection.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string_view>

#include "base/encoding/hex.hpp"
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

// Blobs stored by earlier versions keep opening: the layout (magic, nonce,
// AES-256-GCM text under the magic as associated data, tag) is what users'
// files hold, sealed here independently of our code under a fixed key.
TEST(LinuxDataProtection, OpensBlobsStoredBefore) {
  auto dir = fresh_dir("dp_stored");
  const fs::path key_path = dir / "user.key";
  {
    Bytes key(32);
    for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i);
    std::ofstream(key_path, std::ios::binary)
        .write(reinterpret_cast<const char*>(key.data()), static_cast<std::streamsize>(key.size()));
  }
  ::chmod(key_path.c_str(), 0600);

  struct Case {
    const char* name;
    std::string_view blob;
    std::string_view plain;
  };
  const Case cases[] = {
      {"empty", "5658445001000102030405060708090a0b066d556485f1fe00df9014bc2653e06c", ""},
      {"short", "5658445001c0ffee00112233445566778bcb17745d823fc2942b6ad888aa6673552b89900dccf7", "s3cret"},
      {"record",
       "5658445001a1a2a3a4a5a6a7a8a9aaabac5dcdf21a9d311c55ac1c8a4365f1f44206ba1c1c457179b386aa047d057c53b03ebcc59f82"
       "45708de143cfc6ee452976d046d2c358d65613731489cf65f0b0",
       R"({"uuid":"b831381d-6324-4d53-ad4f-8cda48b30811"})"},
  };
  LinuxDataProtection dp(key_path);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes blob = encoding::hex_decode(c.blob).value();
    auto plain = dp.unprotect(blob);
    ASSERT_TRUE(plain) << plain.error();
    EXPECT_EQ(*plain, bytes(c.plain));
    // A changed magic, nonce or tag is refused.
    for (std::size_t at : {std::size_t{4}, std::size_t{5}, blob.size() - 1}) {
      Bytes altered = blob;
      altered[at] ^= 1;
      EXPECT_FALSE(dp.unprotect(altered)) << "byte " << at;
    }
  }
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
