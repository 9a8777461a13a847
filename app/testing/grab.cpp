#include "app/testing/grab.hpp"

#include <QCoreApplication>
#include <QDir>
#include <QPixmap>
#include <QWidget>

#include <array>
#include <memory>

#ifndef VEXO_SCREENSHOT_DIR
#define VEXO_SCREENSHOT_DIR "screenshots"
#endif

namespace vexo::app::testing {

namespace {

constexpr std::array<QSize, 2> kGrabSizes{QSize(1280, 720), QSize(480, 800)};

// Keeps a file name to letters, digits, '-' and '_'.
QString grabFileStem(const QString& name) {
  QString out;
  for (QChar c : name) out += (c.isLetterOrNumber() || c == QLatin1Char('-') || c == QLatin1Char('_')) ? c : QLatin1Char('_');
  return out.isEmpty() ? QStringLiteral("screen") : out;
}

}  // namespace

std::span<const QSize> grabSizes() { return kGrabSizes; }

QString screenshotFolder() {
  const QString fromEnv = qEnvironmentVariable("VEXO_SCREENSHOT_DIR");
  return fromEnv.isEmpty() ? QString::fromUtf8(VEXO_SCREENSHOT_DIR) : fromEnv;
}

QStringList grabScreens(const QString& name, const std::function<QWidget*()>& build,
                        std::span<const GrabLook> looks) {
  return grabScreens(name, build, looks, kGrabSizes);
}

QStringList grabScreens(const QString& name, const std::function<QWidget*()>& build,
                        std::span<const GrabLook> looks, std::span<const QSize> sizes) {
  QStringList written;
  const QString folder = screenshotFolder();
  if (!QDir().mkpath(folder)) return written;
  for (const auto& look : looks) {
    for (const QSize& size : sizes) {
      std::unique_ptr<QWidget> root(build());
      if (!root) continue;
      root->setAttribute(Qt::WA_DontShowOnScreen);
      if (look.apply) look.apply(root.get());
      root->resize(size);
      root->show();
      QCoreApplication::processEvents();
      const QString path = QStringLiteral("%1/%2-%3-%4x%5.png")
                               .arg(folder, grabFileStem(name), grabFileStem(look.name))
                               .arg(size.width())
                               .arg(size.height());
      if (root->grab().save(path, "PNG")) written << path;
    }
  }
  return written;
}

}  // namespace vexo::app::testing
