#include "app/tunnels/control/save_text_as.hpp"

#include <gtest/gtest.h>

#include <QFile>
#include <QTemporaryDir>

#include <sys/stat.h>

#include <fstream>

namespace vexo::app::tunnels {
namespace {

// An export holds a private key: whatever the umask, a new file and a
// replaced one end up readable by the user only.
TEST(SavedTextFile, IsReadableByTheUserOnlyNewOrReplaced) {
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  const mode_t previous = ::umask(022);
  const QString fresh = dir.filePath(QStringLiteral("fresh.conf"));
  writeSavedText(fresh, QStringLiteral("[Interface]\nPrivateKey = k\n"));
  const QString replaced = dir.filePath(QStringLiteral("old.conf"));
  {
    std::ofstream(replaced.toStdString()) << "old";
    ASSERT_TRUE(QFile::setPermissions(replaced, QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                                    QFileDevice::ReadGroup | QFileDevice::ReadOther));
  }
  writeSavedText(replaced, QStringLiteral("new"));
  ::umask(previous);
  for (const QString& path : {fresh, replaced}) {
    SCOPED_TRACE(path.toStdString());
    struct stat info {};
    ASSERT_EQ(::stat(QFile::encodeName(path).constData(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
  }
  QFile back(replaced);
  ASSERT_TRUE(back.open(QIODevice::ReadOnly));
  EXPECT_EQ(back.readAll(), QByteArray("new"));
}

}  // namespace
}  // namespace vexo::app::tunnels
