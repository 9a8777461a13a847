#pragma once
// The one-time offer of a draft translation: when the system's first
// language is one of the draft languages and the user has chosen nothing,
// a dialog in that language asks once whether to switch to it.

#include <functional>
#include <memory>
#include <optional>

#include <QList>
#include <QPointer>
#include <QWidget>

#include "app/bridge/future.hpp"
#include "app/shell/ui_language.hpp"
#include "app/shell/ui_prefs.hpp"

class QPushButton;

namespace vexo::app::shell {

// The dialog's content, every text in the draft language (it carries that
// language's catalogue). It cannot be dismissed: Escape answers "keep".
class DraftLanguageOfferDialog : public QWidget {
  Q_OBJECT

 public:
  static constexpr int kMinWidth = 280;
  static constexpr int kMaxWidth = 460;

  DraftLanguageOfferDialog(const UiLocale& current, const UiLocale& draft, QWidget* parent = nullptr);

  QPushButton* switchButton() const { return switch_; }
  QPushButton* keepButton() const { return keep_; }

 signals:
  // true: switch to the draft language; false: keep the current one.
  void answered(bool switchLanguage);

 protected:
  void keyPressEvent(QKeyEvent* event) override;

 private:
  QPushButton* switch_ = nullptr;
  QPushButton* keep_ = nullptr;
};

// Builds the dialog for the navigator to show.
DraftLanguageOfferDialog* showDraftLanguageOffer(const UiLocale& current, const UiLocale& draft);

// What the offer needs of the app's root navigator.
struct DraftOfferNavigator {
  // The root navigator exists.
  std::function<bool()> available;
  // A page or dialog is stacked on the root page.
  std::function<bool()> canPop;
  // Stacks the dialog (as a dialog entry the barrier cannot dismiss) and
  // settles with its answer, or none when it went without one.
  std::function<bridge::Future<std::optional<bool>>(DraftLanguageOfferDialog*)> show;
};

// The offer's state for one host: done once it has been answered or is not
// due; running while the dialog is open.
class DraftLanguageOffer {
 public:
  DraftLanguageOffer();

  // One trigger (after a route change). `current` is the locale in effect at
  // the host. Settles when this trigger's part is over; the answer's save
  // is not waited for.
  bridge::Future<void> offerOnce(QWidget* host, UiPrefs* prefs, const QList<UiLocale>& preferred,
                                 const UiLocale& current, const DraftOfferNavigator& navigator);

  bool offerDone() const;
  bool offerRunning() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

class Router;

// The root navigator over the app's router: the dialog as a dialog entry
// that the barrier cannot dismiss, answered by its buttons.
DraftOfferNavigator routerDraftOfferNavigator(Router& router);

// The offer's host around the router's content: it checks once at start
// and again after every navigation. A check does nothing once the offer is
// done or while the router is on no page (routerOnAPage); otherwise the
// offer's trigger runs one frame later, when the host is still there.
class DraftLanguageOfferHost {
 public:
  struct Inputs {
    Router* router = nullptr;
    QPointer<QWidget> host;  // the app root: the offer ends with it
    QPointer<UiPrefs> prefs{};
    std::function<QList<UiLocale>()> preferred{};  // the system's languages
    std::function<UiLocale()> current{};           // the locale in effect
    // Default: afterNextFrame.
    std::function<void(std::function<void()>)> afterFrame{};
    // Default: routerDraftOfferNavigator over `router`.
    DraftOfferNavigator navigator{};
  };

  // Adds the router listener (which keeps the host) and runs the first
  // check; none without a router, a host or the prefs.
  static std::shared_ptr<DraftLanguageOfferHost> attach(Inputs inputs);

  void check();
  const DraftLanguageOffer& offer() const { return offer_; }

  explicit DraftLanguageOfferHost(Inputs inputs);

 private:
  Inputs in_;
  DraftLanguageOffer offer_;
  std::weak_ptr<DraftLanguageOfferHost> self_;
};

}  // namespace vexo::app::shell
