#include "runner/logic/single_instance.hpp"

#include <gtest/gtest.h>

#include "runner/logic/program_path.hpp"

namespace vexo::runner::logic {
namespace {

TEST(SingleInstance, PathHashKnownVectors) {
  struct Case {
    std::u16string_view path;
    std::uint64_t hash;
  };
  // FNV-1a over the UTF-16LE bytes, worked out independently.
  const Case cases[] = {
      {u"", 0xcbf29ce484222325ULL},
      {u"a", 0x089be207b544f1e4ULL},
      {u"c:\\program files\\vexo zavira\\vexo_wg_client.exe", 0xfd56ab4df31321d1ULL},
      {u"/opt/vexo/vexo_wg_client", 0x753ac9dc6bdd5210ULL},
      {u"\u00e9\u20ac\U0001F600", 0xae40581b36ccd96bULL},
  };
  for (const auto& c : cases) EXPECT_EQ(ProgramPathHash(c.path), c.hash);
  EXPECT_EQ(InstanceMutexName(0xfd56ab4df31321d1ULL), "Local\\VexoZavira-fd56ab4df31321d1");
  EXPECT_EQ(InstanceMutexName(0x1ULL), "Local\\VexoZavira-0000000000000001");
}

TEST(SingleInstance, LowerCasedPathsShareOneName) {
  const auto a = ProgramPathHash(LowerProgramPath(u"C:\\Program Files\\Vexo Zavira\\VEXO_WG_CLIENT.EXE"));
  EXPECT_EQ(a, 0xfd56ab4df31321d1ULL);
  EXPECT_EQ(LowerProgramPath(u"\u00C9\u00D7\u00DE\u0100"), std::u16string(u"\u00E9\u00D7\u00FE\u0100"));
  EXPECT_NE(ProgramPathHash(u"c:\\a\\vexo_wg_client.exe"), ProgramPathHash(u"c:\\b\\vexo_wg_client.exe"));
}

TEST(SingleInstance, LinuxNames) {
  EXPECT_EQ(InstanceRuntimeDir("/run/user/1000", 1000), "/run/user/1000");
  EXPECT_EQ(InstanceRuntimeDir("/run/user/1000//", 1000), "/run/user/1000");
  EXPECT_EQ(InstanceRuntimeDir(std::nullopt, 1000), "/tmp/vexo-1000");
  EXPECT_EQ(InstanceRuntimeDir("", 42), "/tmp/vexo-42");
  EXPECT_EQ(InstanceRuntimeDir("relative/dir", 42), "/tmp/vexo-42");  // never relative to the current folder

  const auto p = LinuxInstancePaths("/opt/vexo/vexo_wg_client", "/run/user/1000", 1000);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->dir, "/run/user/1000");
  EXPECT_EQ(p->lock_file, "/run/user/1000/VexoZavira-753ac9dc6bdd5210.lock");
  EXPECT_EQ(p->socket_path, "/run/user/1000/VexoZavira-753ac9dc6bdd5210.sock");
  const auto q = LinuxInstancePaths("/opt/vexo/vexo_wg_client", std::nullopt, 7);
  ASSERT_TRUE(q);
  EXPECT_EQ(q->socket_path, "/tmp/vexo-7/VexoZavira-753ac9dc6bdd5210.sock");
  // Case matters for Linux file names.
  EXPECT_NE(LinuxInstancePaths("/opt/Vexo/vexo_wg_client", std::nullopt, 7)->lock_file, q->lock_file);

  EXPECT_FALSE(LinuxInstancePaths("", "/run/user/1", 1));
  EXPECT_FALSE(LinuxInstancePaths("/x", std::string(100, '/') + "deep", 1));  // socket path too long
  EXPECT_TRUE(LinuxInstancePaths("/opt/\xFF\xFE", "/run/user/1", 1));
}

TEST(SingleInstance, WaitAndSearchCounts) {
  int tries = 0;
  for (std::uint32_t waited = 0;; waited += kGuardRetryStepMs) {
    ++tries;  // one attempt
    if (!KeepWaitingForPrevious(true, waited)) {
      EXPECT_EQ(waited, 10000u);
      break;
    }
  }
  EXPECT_EQ(tries, 101);
  EXPECT_FALSE(KeepWaitingForPrevious(false, 0));

  int looks = 0;
  std::uint32_t searched = 0;
  for (;;) {
    ++looks;  // one enumeration, nothing found
    searched += kWindowSearchStepMs;
    if (!KeepSearchingForInstance(searched)) break;
  }
  EXPECT_EQ(looks, 31);
}

TEST(ProgramPath, RelativePathsResolveBesideTheProgram) {
  EXPECT_EQ(resolve_program_relative("/opt/vexo/vexo_wg_client", "data/app.so"), "/opt/vexo/data/app.so");
  EXPECT_EQ(resolve_program_relative("/opt/vexo/vexo_wg_client", "./data/../data/ui_assets"),
            "/opt/vexo/data/ui_assets");
  EXPECT_EQ(resolve_program_relative("/opt/vexo/vexo_wg_client", "/srv/app.so"), "/srv/app.so");
  EXPECT_EQ(resolve_program_relative("", "data/app.so"), "");
  EXPECT_EQ(resolve_program_relative("vexo_wg_client", "data/app.so"), "");

  const EngineProject p = MakeEngineProject("/opt/vexo/vexo_wg_client", {"--hidden", "clash://x"});
  EXPECT_EQ(p.assets, "/opt/vexo/data/ui_assets");
  EXPECT_EQ(p.icu_data, "/opt/vexo/data/icudtl.dat");
  EXPECT_EQ(p.app_module, "/opt/vexo/data/app.so");
  EXPECT_EQ(p.entrypoint_arguments, (std::vector<std::string>{"--hidden", "clash://x"}));
  EXPECT_EQ(p.entrypoint, "");
}

}  // namespace
}  // namespace vexo::runner::logic
