#pragma once
// What the corporate sign-in dialogs' tests share: a window with the root
// router's view, the English catalogue and a theme, where the dialog
// entries open; and screenshots of a dialog as the router shows it (over
// the shade of a blank page), light and dark, at 360×600 and 1280×720.

#include <QStringList>
#include <QVBoxLayout>
#include <QWidget>

#include <array>
#include <functional>
#include <memory>

#include "app/corporate/dialog_sign_in_presenter.hpp"
#include "app/shell/localized_texts.hpp"
#include "app/shell/router.hpp"
#include "app/shell/theme_looks_test_support.hpp"
#include "app/testing/grab.hpp"
#include "app/testing/qt_test_app.hpp"
#include "app/testing/test_catalogue.hpp"
#include "app/texts/app_localizations.hpp"

namespace vexo::app::corporate::testing {

inline void provideEnglish(QWidget* root) {
  shell::provideLocalizedTexts(root,
                               std::shared_ptr<const texts::AppLocalizations>(::vexo::app::testing::testCatalogue()));
}

inline shell::RouterConfig blankRoutes() {
  shell::RouterConfig config;
  for (const char* path : {"/", "/tunnels", "/corporate/:id"})
    config.routes.push_back(shell::RouteDef{path, {}, {}, [](const shell::RouteState&) { return new QWidget; }, {}});
  return config;
}

// Keeps a router as long as the widget it is a child of; made before the
// view is placed, so the router goes first and its view after.
class RouterHolder final : public QObject {
 public:
  explicit RouterHolder(QObject* parent) : QObject(parent), router(std::make_unique<shell::Router>(blankRoutes())) {}
  std::unique_ptr<shell::Router> router;
};

// A shown window around the router's view.
struct DialogHost {
  DialogHost() {
    window->resize(900, 700);
    provideEnglish(window.get());
    shell::installTheme(window.get(), shell::darkAppTheme());
    auto* column = new QVBoxLayout(window.get());
    column->setContentsMargins(0, 0, 0, 0);
    column->addWidget(router->view());
    window->show();
    router->go("/");
  }
  ~DialogHost() { router.reset(); }

  // The top dialog entry's content, else none.
  QWidget* dialog() const {
    if (!router) return nullptr;
    const auto entries = router->entries();
    return !entries.empty() && entries.back().dialog ? entries.back().widget : nullptr;
  }
  template <class T>
  T* top() const {
    return qobject_cast<T*>(dialog());
  }

  QApplication& app = app::testing::ensureQtApp();
  std::unique_ptr<QWidget> window = std::make_unique<QWidget>();
  std::unique_ptr<shell::Router> router = std::make_unique<shell::Router>(blankRoutes());
};

// Screenshots of the dialog `make` builds (given the router's view for its
// texts and look), shown as a dialog entry; returns the files written.
inline QStringList grabDialog(const QString& name, const std::function<QWidget*(QWidget* textsFrom)>& make) {
  app::testing::ensureQtApp();
  const std::array<QSize, 2> sizes{QSize(360, 600), QSize(1280, 720)};
  QStringList files;
  for (const app::testing::GrabLook& look : shell::themeGrabLooks()) {
    files += app::testing::grabScreens(
        name,
        [&] {
          auto* root = new QWidget;
          // The look goes on first: the dialogs take their colours as they are built.
          look.apply(root);
          provideEnglish(root);
          auto* holder = new RouterHolder(root);
          auto* column = new QVBoxLayout(root);
          column->setContentsMargins(0, 0, 0, 0);
          column->addWidget(holder->router->view());
          holder->router->go("/");
          (void)holder->router->showDialog(make(holder->router->view()), signInDialogOptions());
          return root;
        },
        std::span<const app::testing::GrabLook>(&look, 1), sizes);
  }
  return files;
}

}  // namespace vexo::app::corporate::testing
