#include "app/common/connection_pool_marker.hpp"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QWidget>

#include <optional>
#include <unistd.h>

#include "app/testing/qt_test_app.hpp"

namespace vexo::app::common {
namespace {

TEST(ConnectionPoolMarker, ThePathJoinsTheFolderAndTheNameWithASlash) {
  EXPECT_EQ(connectionPoolMarkerPath(QStringLiteral("/var/state")), QStringLiteral("/var/state/connection-pool-off"));
}

TEST(ConnectionPoolMarker, TheAnswerIsTrueOnlyWhenTheMarkerIsThere) {
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  QFile regular(dir.filePath(QStringLiteral("regular")));
  ASSERT_TRUE(regular.open(QIODevice::WriteOnly));
  regular.close();

  struct Case {
    const char* what;
    QString folder;
    bool marker;
    bool want;
  };
  const Case cases[] = {
      {"marker present", dir.path(), true, true},
      {"marker absent", dir.path(), false, false},
      {"folder missing", dir.filePath(QStringLiteral("gone")), false, false},
      {"folder is a file", dir.filePath(QStringLiteral("regular")), false, false},
      {"no folder", QString(), false, false},
  };
  for (const Case& c : cases) {
    const QString marker = connectionPoolMarkerPath(c.folder);
    if (c.marker) {
      QFile f(marker);
      ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    }
    EXPECT_EQ(connectionPoolMarkerExists(c.folder), c.want) << c.what;
    if (c.marker) QFile::remove(marker);
  }
}

TEST(ConnectionPoolMarker, AFolderThatCannotBeSearchedCountsAsNoMarker) {
  if (::geteuid() == 0) GTEST_SKIP() << "root searches any folder";
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  const QString locked = dir.filePath(QStringLiteral("locked"));
  ASSERT_TRUE(QDir().mkdir(locked));
  QFile(connectionPoolMarkerPath(locked)).open(QIODevice::WriteOnly);
  ASSERT_TRUE(QFile::setPermissions(locked, QFileDevice::Permissions()));
  EXPECT_FALSE(connectionPoolMarkerExists(locked));
  QFile::setPermissions(locked, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
}

TEST(ConnectionPoolMarker, TheAnswerReachesOnlyASwitchStillShown) {
  testing::ensureQtApp();
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  QFile(connectionPoolMarkerPath(dir.path())).open(QIODevice::WriteOnly);

  std::optional<bool> shownAnswer;
  std::optional<bool> goneAnswer;
  QWidget shown;
  auto* gone = new QWidget;
  checkConnectionPoolMarker(&shown, dir.path(), [&](bool off) { shownAnswer = off; });
  checkConnectionPoolMarker(gone, dir.path(), [&](bool off) { goneAnswer = off; });
  EXPECT_FALSE(shownAnswer.has_value());  // not before the state has started
  delete gone;
  testing::runPending();
  EXPECT_EQ(shownAnswer, true);
  EXPECT_FALSE(goneAnswer.has_value());
}

}  // namespace
}  // namespace vexo::app::common
