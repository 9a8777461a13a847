// The restart-note steps of start-up on a context: what steps 39-41 leave
// in it, the automatic connection without the tunnel models, and step 55's
// handler on the desktop program's channel.

#include <gtest/gtest.h>

#include <QStringList>
#include <QTemporaryDir>

#include <filesystem>
#include <fstream>

#include "app/root/startup_steps_markers.hpp"
#include "app/shell/ui_log.hpp"
#include "app/testing/qt_test_app.hpp"
#include "uikit/messenger.hpp"

namespace vexo::app::shell {
namespace startup_markers_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct MarkersLogRecorder {
  QStringList lines;
  int id;
  MarkersLogRecorder() : id(addUiLogSink([this](const QString& l) { lines << l; })) {}
  ~MarkersLogRecorder() { removeUiLogSink(id); }
};

void runMarkerStep(bridge::Future<void> (*step)(StartupContext&), StartupContext& c) {
  auto done = step(c);
  ASSERT_TRUE(app::testing::runUntil([&] { return done.ready(); }));
  ASSERT_FALSE(done.failed());
}

TEST(StartupMarkerSteps, TheNotesAreReadOnceIntoTheContext) {
  app::testing::ensureQtApp();
  QTemporaryDir dir;
  StartupContext c;
  c.app_support = fs::path(dir.path().toStdString());
  const auto now = std::chrono::system_clock::now();
  const UpdateResumeFile resume([f = *c.app_support] { return f; });
  ASSERT_FALSE(resume.write({"B", {"c1"}, "0.0.1", startup_markers::runningBuildId(), now - 60s}).failed());
  ASSERT_FALSE(writeGpuRelaunchMarker(gpuRelaunchMarkerFile(*c.app_support), {"A", {}, now - 10s}).failed());

  runMarkerStep(&startup_markers::findUpdateFolderStep, c);
  runMarkerStep(&startup_markers::updateResumeStep, c);
  runMarkerStep(&startup_markers::gpuRelaunchMarkerStep, c);
  EXPECT_EQ(c.update_folder, c.app_support);
  EXPECT_EQ(c.update_resume.verdict, UpdateResumeVerdict::updated);
  ASSERT_TRUE(c.gpu_relaunch_marker);
  EXPECT_EQ(c.gpu_relaunch_marker->zaviraId, "A");
  EXPECT_FALSE(fs::exists(resume.path()));
  EXPECT_FALSE(fs::exists(gpuRelaunchMarkerFile(*c.app_support)));

  // Without the tunnel models the id is kept and nothing runs or is logged.
  MarkersLogRecorder log;
  runMarkerStep(&startup_markers::autoConnectStep, c);
  EXPECT_EQ(c.startup_zavira_id, "A");
  EXPECT_FALSE(c.startup_entry);
  EXPECT_FALSE(c.auto_connect_run);
  EXPECT_FALSE(log.lines.join(QLatin1Char('\n')).contains(QStringLiteral("auto-connect")));
}

TEST(StartupMarkerSteps, WithoutAStateFolderNothingIsReadAndOneLineSaysSo) {
  app::testing::ensureQtApp();
  StartupContext c;
  MarkersLogRecorder log;
  runMarkerStep(&startup_markers::findUpdateFolderStep, c);
  runMarkerStep(&startup_markers::updateResumeStep, c);
  runMarkerStep(&startup_markers::gpuRelaunchMarkerStep, c);
  runMarkerStep(&startup_markers::autoConnectStep, c);
  EXPECT_FALSE(c.update_folder);
  EXPECT_EQ(c.update_resume, UpdateResumeResult{});
  EXPECT_FALSE(c.gpu_relaunch_marker);
  EXPECT_FALSE(c.startup_zavira_id);
  EXPECT_EQ(log.lines, QStringList{QStringLiteral(
                           "update folder: not found (UpdateFolderNotFound); no automatic update this run")});
}

TEST(StartupMarkerSteps, Step55ServesTheDisplayChannelOnce) {
  app::testing::ensureQtApp();
  QTemporaryDir dir;
  uikit::ManualExecutor loop;
  uikit::MessengerLink link(loop);
  StartupContext c;
  c.app_support = fs::path(dir.path().toStdString());
  c.messenger = &link.app();
  runMarkerStep(&startup_markers::gpuRelaunchCoordinatorStep, c);
  ASSERT_TRUE(c.gpu_relaunch);
  const GpuRelaunchCoordinator* first = c.gpu_relaunch.get();
  runMarkerStep(&startup_markers::gpuRelaunchCoordinatorStep, c);
  EXPECT_EQ(c.gpu_relaunch.get(), first);
  EXPECT_TRUE(c.gpu_relaunch->installed());

  uikit::MethodChannel desktop(link.host(), kDisplayChannel);
  bool answered = false;
  uikit::MethodResultCallbacks cb;
  cb.on_success = [&](uikit::Value) { answered = true; };
  desktop.invoke_method("prepareRelaunch", {}, std::move(cb));
  ASSERT_TRUE(app::testing::runUntil([&] {
    loop.run_all();
    return answered;
  }));
  // No tunnel model yet: the marker says the tunnel was off.
  std::ifstream in(gpuRelaunchMarkerFile(*c.app_support));
  const std::string text{std::istreambuf_iterator<char>(in), {}};
  const auto marker = parseGpuRelaunchMarker(QString::fromStdString(text));
  ASSERT_TRUE(marker) << text;
  EXPECT_EQ(marker->zaviraId, std::nullopt);
}

}  // namespace startup_markers_test
}  // namespace vexo::app::shell
