#pragma once
// The page of "/settings/about": the About section page ("About", its
// subtitle) with the `AboutScreen` as its body, built once it is placed
// under the catalogue.
#include <QWidget>

#include "app/shell/model_support.hpp"

namespace vexo::app::settings {

class AboutScreen;
class SettingsSectionPage;

class AboutSettingsPage final : public QWidget {
  Q_OBJECT

 public:
  explicit AboutSettingsPage(QWidget* parent = nullptr, shell::LogSink log = shell::defaultLogSink());
  AboutScreen* about() const { return about_; }
  SettingsSectionPage* sectionPage() const { return page_; }

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  shell::LogSink log_;
  AboutScreen* about_ = nullptr;
  SettingsSectionPage* page_ = nullptr;
};

}  // namespace vexo::app::settings
