// The Linux single-instance guard: two guards of one program path in one
// process stand for two starts (flock conflicts per open file).

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <QCoreApplication>
#include <QElapsedTimer>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "platform/fake/fake_single_instance.hpp"
#include "platform/single_instance.hpp"
#include "platform/user_folders.hpp"
#include "runner/logic/link_handover.hpp"
#include "runner/logic/single_instance.hpp"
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

// The guard's own rules against the platform's fake: the waiting of a
// relaunch, the hand-over frame and an unusable folder.
class GuardOnFake : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = RuntimeDir("fake");
    platform::set_single_instance(fake_);
    auto paths = logic::LinuxInstancePaths(kProgram, dir_.string(), platform::user_id());
    ASSERT_TRUE(paths);
    paths_ = *paths;
  }
  void TearDown() override { platform::set_single_instance(nullptr); }

  static constexpr const char* kProgram = "/opt/vexo-test/fake/vexo_wg_client";
  std::shared_ptr<platform::FakeSingleInstance> fake_ = std::make_shared<platform::FakeSingleInstance>();
  fs::path dir_;
  logic::InstancePaths paths_;
};

TEST_F(GuardOnFake, ARelaunchWaitsForThePreviousInstanceToLetGo) {
  fake_->hold(paths_.lock_file, 3);
  auto guard = MakeLinuxInstanceGuard(kProgram);
  QElapsedTimer t;
  t.start();
  EXPECT_FALSE(guard->EnsureSingleInstance(true, true, "clash://x"));
  EXPECT_GE(t.elapsed(), 3 * static_cast<qint64>(logic::kGuardRetryStepMs));
  EXPECT_EQ(fake_->attempts(paths_.lock_file), 4);
  EXPECT_TRUE(fake_->held(paths_.lock_file));
  EXPECT_TRUE(fake_->hand_overs().empty());
  // The folder given by $XDG_RUNTIME_DIR is checked, not made.
  EXPECT_EQ(fake_->prepared_folders(), (std::vector<std::pair<fs::path, bool>>{{dir_, false}}));
  guard.reset();
  EXPECT_FALSE(fake_->held(paths_.lock_file));
}

TEST_F(GuardOnFake, WithoutWaitingTheLinkIsHandedOver) {
  fake_->hold(paths_.lock_file);
  fake_->listen(paths_.socket_path);
  auto guard = MakeLinuxInstanceGuard(kProgram);
  EXPECT_TRUE(guard->EnsureSingleInstance(true, false, "clash://install-config?url=x"));
  EXPECT_EQ(fake_->attempts(paths_.lock_file), 1);
  auto sent = fake_->hand_overs();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].endpoint, paths_.socket_path);
  EXPECT_EQ(sent[0].message, logic::EncodeLinkFrame("clash://install-config?url=x"));
  EXPECT_EQ(sent[0].send_timeout, std::chrono::seconds(2));
}

// A start while the previous instance is going away (it stopped taking
// hand-overs but still holds the lock): the start waits and runs once the
// lock is let go, instead of ending with nothing running.
TEST_F(GuardOnFake, AStartWhileThePreviousOneEndsRunsOnceItLetsGo) {
  fake_->hold(paths_.lock_file, 3);
  auto guard = MakeLinuxInstanceGuard(kProgram);
  EXPECT_FALSE(guard->EnsureSingleInstance(true, false, "clash://x"));
  EXPECT_TRUE(fake_->held(paths_.lock_file));
  EXPECT_EQ(fake_->attempts(paths_.lock_file), 4);
  EXPECT_TRUE(fake_->hand_overs().empty());
}

// The instance that quits takes no more hand-overs: its socket is gone.
TEST(InstanceGuard, AQuittingInstanceStopsTakingHandOvers) {
  RuntimeDir("quitting");
  auto first = MakeLinuxInstanceGuard("/opt/vexo-test/quitting/vexo_wg_client");
  ASSERT_FALSE(first->EnsureSingleInstance(true, false, ""));
  int shows = 0;
  first->Listen({[](const logic::ForwardedLink&) {}, [&] { ++shows; }});
  const auto paths = logic::LinuxInstancePaths("/opt/vexo-test/quitting/vexo_wg_client",
                                               std::string(std::getenv("XDG_RUNTIME_DIR")), platform::user_id());
  ASSERT_TRUE(paths);
  const auto os = platform::single_instance();
  EXPECT_EQ(os->hand_over(paths->socket_path, {}, std::chrono::seconds(2)), platform::HandOverResult::Delivered);
  ASSERT_TRUE(PumpUntil([&] { return shows == 1; }));
  first->StopListening();
  first->StopListening();  // once is enough
  EXPECT_EQ(os->hand_over(paths->socket_path, {}, std::chrono::seconds(2)), platform::HandOverResult::NoListener);
}

TEST_F(GuardOnFake, AnUnusableFolderOrLockRunsUnguarded) {
  fake_->hold(paths_.lock_file);
  fake_->answer_folders(false);
  EXPECT_FALSE(MakeLinuxInstanceGuard(kProgram)->EnsureSingleInstance(true, false, ""));
  fake_->answer_folders(true);
  fake_->fail_open(platform::OsError{"open", EACCES});
  EXPECT_FALSE(MakeLinuxInstanceGuard(kProgram)->EnsureSingleInstance(true, false, ""));
  EXPECT_EQ(fake_->attempts(paths_.lock_file), 0);
  EXPECT_TRUE(fake_->hand_overs().empty());
}

}  // namespace
}  // namespace vexo::runner
