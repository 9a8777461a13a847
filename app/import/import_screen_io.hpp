#pragma once
// What the import screen reads from the desktop, behind small interfaces so
// tests can stand in for them: the clipboard, the file picker and the link
// opener. The system ones read the clipboard only when asked and show the
// file dialog without blocking the loop.
#include <QPointer>
#include <QString>
#include <QWidget>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

namespace vexo::app::imports {

class ImportClipboard {
 public:
  virtual ~ImportClipboard() = default;
  virtual QString text() const = 0;
  virtual void setText(const QString& text) = 0;
};

// What a pick is for: a configuration, a QR image, a Clash YAML to make a
// preset of.
enum class ImportPick { configFile, qrImage, clashYaml };

class ImportFilePicker {
 public:
  virtual ~ImportFilePicker() = default;
  // Asks for one file over `from`; `picked` runs only when one was chosen.
  virtual void pick(QWidget* from, ImportPick what, std::function<void(std::filesystem::path)> picked) = 0;
};

struct ImportScreenServices {
  std::shared_ptr<ImportClipboard> clipboard;
  std::shared_ptr<ImportFilePicker> files;
  // Opens a checked Telegram proxy link; false when it could not. Unset:
  // `shell::openTelegramProxyLink`.
  std::function<bool(const std::string& link)> openLink;
};

// The desktop's clipboard, a non-modal QFileDialog and the URL launcher.
ImportScreenServices systemImportServices();

}  // namespace vexo::app::imports
