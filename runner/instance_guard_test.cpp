// The Linux single-instance guard: two guards of one program path in one
// process stand for two starts (flock conflicts per open file).

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <QCoreApplication>
#include <QElapsedTimer>

#include <filesystem>

#include "runner/os_services.hpp"

namespace vexo::runner {
namespace {

namespace fs = std::filesystem;

fs::path RuntimeDir(const std::string& name) {
  const char* base = std::getenv("VEXO_TEST_TMP");
  fs::path dir = fs::path(base ? base : fs::temp_directory_path().string()) / ("rt-" + name);
  fs::remove_all(dir);
  fs::create_directories(dir);
  ::chmod(dir.c_str(), 0700);
  qputenv("XDG_RUNTIME_DIR", QByteArray::fromStdString(dir.string()));
  return dir;
}

template <class Pred>
bool PumpUntil(Pred pred) {
  QElapsedTimer t;
  t.start();
  while (!pred()) {
    if (t.elapsed() > 3000) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  }
  return true;
}

TEST(InstanceGuard, SecondStartHandsTheLinkOverAndEnds) {
  RuntimeDir("handover");
  auto first = MakeLinuxInstanceGuard("/opt/vexo-test/handover/vexo_wg_client");
  ASSERT_FALSE(first->EnsureSingleInstance(true, false, ""));
  std::vector<std::string> links;
  int shows = 0;
  first->Listen({[&](const logic::ForwardedLink& l) { links.push_back(l.link_text()); }, [&] { ++shows; }});

  auto second = MakeLinuxInstanceGuard("/opt/vexo-test/handover/vexo_wg_client");
  EXPECT_TRUE(second->EnsureSingleInstance(true, false, "clash://x"));
  ASSERT_TRUE(PumpUntil([&] { return shows == 1; }));
  EXPECT_EQ(links, std::vector<std::string>{"clash://x"});

  // Hidden: ends without showing or handing anything over.
  auto hidden = MakeLinuxInstanceGuard("/opt/vexo-test/handover/vexo_wg_client");
  EXPECT_TRUE(hidden->EnsureSingleInstance(false, false, "clash://y"));
  // Not a deep link: the window still comes forward, no link arrives.
  auto plain = MakeLinuxInstanceGuard("/opt/vexo-test/handover/vexo_wg_client");
  EXPECT_TRUE(plain->EnsureSingleInstance(true, false, "https://example.invalid"));
  ASSERT_TRUE(PumpUntil([&] { return shows == 2; }));
  EXPECT_EQ(links.size(), 1u);

  // Another program path runs on its own.
  auto other = MakeLinuxInstanceGuard("/opt/vexo-test/other/vexo_wg_client");
  EXPECT_FALSE(other->EnsureSingleInstance(true, false, ""));
}

TEST(InstanceGuard, UnknownProgramPathRunsUnguarded) {
  RuntimeDir("unguarded");
  auto a = MakeLinuxInstanceGuard("");
  auto b = MakeLinuxInstanceGuard("");
  EXPECT_FALSE(a->EnsureSingleInstance(true, false, ""));
  EXPECT_FALSE(b->EnsureSingleInstance(true, false, ""));
}

}  // namespace
}  // namespace vexo::runner
