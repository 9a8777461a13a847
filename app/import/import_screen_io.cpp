#include "app/import/import_screen_io.hpp"

#include <QClipboard>
#include <QFileDialog>
#include <QGuiApplication>

#include "app/shell/ui_log.hpp"

namespace vexo::app::imports {

namespace import_io_detail {

class SystemClipboard final : public ImportClipboard {
 public:
  QString text() const override {
    const QClipboard* clipboard = QGuiApplication::clipboard();
    return clipboard ? clipboard->text() : QString();
  }
  void setText(const QString& text) override {
    if (QClipboard* clipboard = QGuiApplication::clipboard()) clipboard->setText(text);
  }
};

class DialogFilePicker final : public ImportFilePicker {
 public:
  void pick(QWidget* from, ImportPick what, std::function<void(std::filesystem::path)> picked) override {
    auto* dialog = new QFileDialog(from);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setFileMode(QFileDialog::ExistingFile);
    switch (what) {
      case ImportPick::qrImage:
        dialog->setNameFilter(QStringLiteral("Images (*.png *.jpg *.jpeg *.bmp *.gif *.webp)"));
        break;
      case ImportPick::configFile:
        dialog->setNameFilter(QStringLiteral("Configs (*.conf *.yaml *.yml *.txt);;All (*)"));
        break;
      case ImportPick::clashYaml:
        dialog->setNameFilter(QStringLiteral("Clash YAML (*.yaml *.yml *.txt)"));
        break;
    }
    QObject::connect(dialog, &QFileDialog::fileSelected, dialog, [picked = std::move(picked)](const QString& file) {
      if (!file.isEmpty() && picked) picked(std::filesystem::path(file.toStdString()));
    });
    // Shown, never run in a loop of its own: the screen keeps running.
    dialog->setModal(false);
    dialog->show();
    shell::uiLog(QStringLiteral("import screen: file dialog shown"));
  }
};

}  // namespace import_io_detail

ImportScreenServices systemImportServices() {
  ImportScreenServices services;
  services.clipboard = std::make_shared<import_io_detail::SystemClipboard>();
  services.files = std::make_shared<import_io_detail::DialogFilePicker>();
  // No openLink: the screen hands the messenger link to the shell's opener,
  // which takes only the canonical "tg://" form (and a test's launcher).
  return services;
}

}  // namespace vexo::app::imports
