/*
 * Builds and drives the form in which one corporate connection is created or edited. The values
 * being edited live in state_: inputs write into it as the user types, and redraw() brings the
 * widgets back in line with it by rebuilding the parts whose signature has changed. The widget
 * tree is made at the first show and made again from state_ when the language or the compact
 * layout changes, so typed text outlives its widgets. Saving, loading groups and picking a
 * certificate run as coroutines that hold the screen by QPointer and test it after waiting, since
 * the screen may be deleted meanwhile. Their results also go into state_ and reach the user
 * through redraw().
 */
#include "app/corporate/corporate_settings_screen.hpp"

#include <QCheckBox>
#include <QCoreApplication>
#include <QKeyEvent>
#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QResizeEvent>
#include <QScrollArea>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>

#include "app/common/app_dropdown_button.hpp"
#include "app/common/form_controls.hpp"
#include "app/common/text_styles.hpp"
#include "app/corporate/corporate_controller.hpp"
#include "app/diagnostics/scrub/error_log_text.hpp"
#include "app/shell/after_frame.hpp"
#include "app/shell/localized_texts.hpp"
#include "app/shell/router.hpp"
#include "app/shell/shell_pages.hpp"
#include "app/shell/theme.hpp"
#include "app/shell/ui_log.hpp"
#include "app/texts/active_connection_texts.hpp"
#include "app/texts/connections_texts.hpp"
#include "app/texts/core_errors_network_texts.hpp"
#include "app/texts/corporate_editor_texts.hpp"
#include "app/texts/network_settings_texts.hpp"
#include "app/texts/settings_texts.hpp"
#include "app/texts/shell_texts.hpp"

namespace vexo::app::corporate {

namespace corporate_settings_screen_detail {

constexpr int kSectionGap = 14;
constexpr int kMaxContentWidth = 820;
constexpr int kReconnectFieldMaxWidth = 280;
constexpr std::chrono::milliseconds kScrollToFieldTime{200};
constexpr double kScrollAlignment = 0.1;

// The format is fixed to plain text because the strings include names and error texts from
// elsewhere; with QLabel's automatic detection, a name containing tags would be shown as markup.
QLabel* plainLine(const QString& text, const QColor& color, const QString& name = {}) {
  auto* label = new QLabel(text);
  label->setTextFormat(Qt::PlainText);
  label->setWordWrap(true);
  if (!name.isEmpty()) label->setObjectName(name);
  label->setStyleSheet(QStringLiteral("color: %1; background: transparent;").arg(common::cssColor(color)));
  return label;
}

// The control's key: "corp-settings-" and its suffix.
template <class W>
W* named(const QString& suffix, W* widget) {
  widget->setObjectName(QStringLiteral("corp-settings-") + suffix);
  return widget;
}

// Null children are skipped, so a caller can pass an optional line without a test of its own, as
// certificateBlock() does with its message. Margins are zero so that nested columns add no indent.
// The box becomes the parent of the widgets added to it.
QWidget* columnOf(std::initializer_list<QWidget*> children, int spacing) {
  auto* box = new QWidget;
  auto* column = new QVBoxLayout(box);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(spacing);
  for (QWidget* child : children)
    if (child != nullptr) column->addWidget(child);
  return box;
}

// Out of the screen at once (a search finds only what is shown), deleted
// once the event that replaced it has been handled.
void dropWidget(QWidget* widget) {
  widget->hide();
  widget->setParent(nullptr);
  widget->deleteLater();
}

// What a backend call gives once the controller is gone.
template <class T>
bridge::Future<T> controllerGone() {
  // A failed future rather than a throw at the call: the error then comes out of the caller's
  // co_await, where the same catch handles it as any other backend failure.
  return bridge::Future<T>::failure(std::make_exception_ptr(std::runtime_error("the corporate connections are gone")));
}

QFont monoFont(const QFont& base) { return common::monoTextStyle(12.5).font(base); }

// The title and the header buttons side by side while the title fits on
// one line beside them, else the buttons under it.
class TitleWithActions final : public common::WidthRuledBox {
 public:
  TitleWithActions(QLabel* title, QWidget* actions) : title_(title), actions_(actions) {
    title_->setParent(this);
    actions_->setParent(this);
  }

 protected:
  // Returns the height needed at the given width and moves the children only when apply is set, so
  // measuring has no side effect. Example: at width 600 with actions 180 wide, 600 - 180 - 16
  // leaves 404 for the title; a title needing 404 or less, its 4 spare pixels included, shares the
  // line with the buttons, and a longer one puts them 10 pixels below it.
  int arrange(int width, bool apply) override {
    const int needed = QFontMetrics(title_->font()).horizontalAdvance(title_->text()) + 4;
    const QSize actions = actions_->sizeHint();
    constexpr int gap = 16;
    if (width - actions.width() - gap >= needed) {
      const int titleWidth = width - actions.width() - gap;
      // The taller of the two sets the height, and the other is centred in it.
      const int height = std::max(common::heightAtWidth(title_, titleWidth), actions.height());
      if (apply) {
        title_->setGeometry(0, (height - common::heightAtWidth(title_, titleWidth)) / 2, titleWidth,
                            common::heightAtWidth(title_, titleWidth));
        actions_->setGeometry(width - actions.width(), (height - actions.height()) / 2, actions.width(),
                              actions.height());
      }
      return height;
    }
    const int titleHeight = common::heightAtWidth(title_, width);
    if (apply) {
      title_->setGeometry(0, 0, width, titleHeight);
      // The actions keep their preferred width unless the whole box is narrower than that.
      actions_->setGeometry(0, titleHeight + 10, std::min(width, actions.width()), actions.height());
    }
    return titleHeight + 10 + actions.height();
  }

 private:
  QLabel* title_;
  QWidget* actions_;
};

}  // namespace corporate_settings_screen_detail

namespace cssd = corporate_settings_screen_detail;

// One text field of the form and the line of its error under it.
struct CorporateSettingsScreen::TextField {
  // A pointer to the state member this field edits. It lets one change handler serve all the text
  // fields, and it also identifies the field when fields_ is searched, as clearPin() and the group
  // dropdown do.
  QString CorporateSettingsState::*text = nullptr;
  // Empty for an input without validation errors of its own, such as the user name, group or
  // password; redraw() then keeps its error line hidden.
  std::optional<CorporateField> field;
  // One of line and lines is set, according to whether the field is multi-line. They are QPointers
  // because the widgets belong to the form's tree and can be deleted apart from this record.
  QPointer<QLineEdit> line;
  QPointer<QPlainTextEdit> lines;
  QPointer<QLabel> error;
  // Runs after the new text is in state_ and the field's old error has been cleared, so it may
  // read the state or call redraw().
  std::function<void()> onChanged;
  QString suffix;  // a unit after the field
  // Writes to the widget only on a difference, since setting the same text again would still move
  // the cursor. On a QLineEdit this does not emit textEdited, so the change handler does not run:
  // the caller has to update state_ itself and redraw if other parts depend on the value.
  void setShownText(const QString& value) {
    if (line && line->text() != value) line->setText(value);
    if (lines && lines->toPlainText() != value) lines->setPlainText(value);
  }
};

// A part of the form drawn again from the state when its signature
// changes (and only then, so that the focus stays where it is).
struct CorporateSettingsScreen::Slot {
  QPointer<QWidget> holder;
  // Has to cover whatever state build() reads and can change between two redraws; a value left out
  // would stay stale on the screen. The language need not be in it, because a language change
  // makes the whole form again.
  std::function<QString()> signature;
  // May return null, which leaves the holder empty. It must not call
  // CorporateSettingsScreen::slot(), because redraw() is walking slots_ while this runs and an
  // insertion would invalidate its iterators.
  std::function<QWidget*()> build;
  QString drawn;
  // Needed because a signature may itself be empty, as that of the save error is while there is no
  // error. It would then equal the initial value of drawn, and the first build would be skipped.
  bool first = true;
  void refresh() {
    if (!holder) return;
    const QString now = signature();
    if (!first && now == drawn) return;
    first = false;
    drawn = now;
    auto* column = static_cast<QVBoxLayout*>(holder->layout());
    // Taking an item out of a layout deletes neither the item nor its widget, so both are dealt
    // with here. The old widget may be the very one whose signal led to this refresh, for instance
    // a selector just clicked, which is why dropWidget() defers its deletion.
    while (QLayoutItem* item = column->takeAt(0)) {
      if (QWidget* w = item->widget()) cssd::dropWidget(w);
      delete item;
    }
    if (QWidget* built = build()) column->addWidget(built);
  }
};

CorporateSettingsBackend CorporateSettingsBackend::of(CorporateController& controller) {
  // The callbacks may outlive the controller, so they hold it weakly. Once it is gone, lookups
  // answer null or false, the asynchronous calls give a failed future, and listen connects
  // nothing.
  QPointer<CorporateController> c(&controller);
  CorporateSettingsBackend b;
  b.profileById = [c](const std::string& id) -> const CorporateConnection* { return c ? c->profileById(id) : nullptr; };
  b.hasSavedPassword = [c](std::string id) {
    return c ? c->hasSavedPassword(std::move(id)) : cssd::controllerGone<bool>();
  };
  b.isSwitchedOn = [c](const std::string& id) { return c && c->isSwitchedOn(id); };
  b.saveConnection = [c](CorporateConnection record, std::optional<std::string> password) {
    return c ? c->saveConnection(std::move(record), std::move(password)) : cssd::controllerGone<void>();
  };
  b.loadGroups = [c](CorporateConnection record) {
    return c ? c->loadGroups(std::move(record)) : cssd::controllerGone<std::vector<bridge::CorpSelectOption>>();
  };
  b.listen = [c](QObject* context, std::function<void()> changed) {
    if (c)
      QObject::connect(c.data(), &CorporateController::changed, context, [changed = std::move(changed)] { changed(); });
  };
  return b;
}

CorporateSettingsScreen::CorporateSettingsScreen(Options options, QWidget* parent)
    : QWidget(parent), options_(std::move(options)) {
  setObjectName(options_.connectionId
                    ? QStringLiteral("corporate-settings-") + QString::fromStdString(*options_.connectionId)
                    : QStringLiteral("corporate-settings-new"));
  const CorporateConnection* storedAtOpen = options_.connectionId && options_.backend.profileById
                                                ? options_.backend.profileById(*options_.connectionId)
                                                : nullptr;
  // The state is filled once, here, from the connection as stored at opening. Later changes in the
  // store do not overwrite what the user is editing; they show in the title, the switched-on
  // notice and the not-found text.
  state_ = CorporateSettingsState::opening(options_.connectionId, storedAtOpen, options_.newId);
  column_ = new QVBoxLayout(this);
  column_->setContentsMargins(0, 0, 0, 0);
  column_->setSpacing(0);
  // Both this callback and the saved-password answer may arrive before the first show. That is
  // harmless: redraw() returns early until the form is built, and the first build reads the state
  // they left.
  if (options_.backend.listen)
    options_.backend.listen(this, [self = QPointer(this)] {
      if (self) self->redraw();
    });
  if (options_.connectionId && options_.backend.hasSavedPassword)
    (void)askSavedPassword(QPointer(this), state_.editedId);
}

CorporateSettingsScreen::~CorporateSettingsScreen() = default;

// The arguments are taken by value so that they live in the coroutine's frame; a reference could
// dangle once the caller has returned. The caller discards the future, so a failure has to be
// caught and logged here.
bridge::Future<void> CorporateSettingsScreen::askSavedPassword(QPointer<CorporateSettingsScreen> self, std::string id) {
  auto pending = self->options_.backend.hasSavedPassword(std::move(id));
  bool saved = false;
  try {
    saved = co_await pending;
  } catch (...) {
    // A store that cannot answer: the field asks for a password as if none
    // were saved.
    shell::uiLog(QStringLiteral("[CorporateSettingsScreen] reading the saved password flag failed: ") +
                 shell::uiErrorLogText(std::current_exception()));
    co_return;
  }
  // When nothing is saved the state already says so, and no redraw is needed.
  if (!self || !saved) co_return;
  self->state_.passwordSaved = true;
  self->redraw();
}

const CorporateConnection* CorporateSettingsScreen::stored() const {
  // Looked up anew on each call instead of keeping the pointer, so that the result follows the
  // store. Null means either a new connection or one the backend does not find.
  if (!options_.connectionId || !options_.backend.profileById) return nullptr;
  return options_.backend.profileById(*options_.connectionId);
}

// The stored name, not the edited one.
QString CorporateSettingsScreen::storedName() const {
  const CorporateConnection* now = stored();
  // If the connection has left the store, the name it had at opening is used, and failing that an
  // empty string.
  return QString::fromStdString(now ? now->name : (state_.profileAtOpen ? state_.profileAtOpen->name : std::string()));
}

const texts::AppLocalizations& CorporateSettingsScreen::catalogue() const { return shell::localizedTexts(this); }

void CorporateSettingsScreen::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  // Hiding and showing the screen again keeps the same widgets; later shows just redraw.
  if (!built_) buildForm();
  redraw();
}

void CorporateSettingsScreen::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  // Compared with the layout the form was built for, so a rebuild happens when the width crosses
  // the compact limit and not on each step of a resize. A resize before the first show builds
  // nothing.
  if (built_ && common::useCompactLayout(this) != compact_) {
    buildForm();
    redraw();
  }
}

void CorporateSettingsScreen::changeEvent(QEvent* event) {
  QWidget::changeEvent(event);
  // Most labels get their text once, while the form is built, so a redraw alone would leave them
  // in the old language. The typed values come back from state_.
  if (event->type() == QEvent::LanguageChange && built_) {
    buildForm();
    redraw();
  }
}

// ---- the form ----

void CorporateSettingsScreen::buildForm() {
  // Safe to call repeatedly: it removes the old widgets first, then fills the new ones from
  // state_. It does not set which of the form and the not-found text is visible, nor the error
  // lines, so the callers follow it with redraw().
  built_ = true;
  compact_ = common::useCompactLayout(this);
  while (QLayoutItem* item = column_->takeAt(0)) {
    if (QWidget* w = item->widget()) cssd::dropWidget(w);
    delete item;
  }
  // These lists describe the widgets just dropped. They are emptied before anything new is made,
  // since slot(), textField() and the code below add to them again.
  fields_.clear();
  slots_.clear();
  rowKeys_.clear();
  // Valid for this call. Closures that run later ask catalogue() again instead of holding this
  // reference.
  const auto& l = catalogue();
  const auto colors = shell::controlColorsOf(this);
  const auto& theme = shell::themeOf(this).colors;

  appBar_ = nullptr;
  if (compact_) {
    appBar_ = new QWidget;
    appBar_->setObjectName(QStringLiteral("corp-settings-app-bar"));
    auto* bar = new QHBoxLayout(appBar_);
    bar->setContentsMargins(4, 4, 4, 4);
    auto* back = new QToolButton;
    back->setObjectName(QStringLiteral("corp-settings-back"));
    back->setArrowType(Qt::LeftArrow);
    back->setAutoRaise(true);
    back->setToolTip(QWidget::tr("Back"));
    connect(back, &QToolButton::clicked, this, [this] { cancelSettings(); });
    bar->addWidget(back);
    bar->addStretch();
    column_->addWidget(appBar_);
  }

  // The not-found text and the scroll area both sit in the column with the same stretch; redraw()
  // shows one and hides the other.
  notFound_ = cssd::plainLine(texts::zaviraNotFound(l), theme.textSecondary, QStringLiteral("corp-settings-not-found"));
  notFound_->setAlignment(Qt::AlignCenter);
  column_->addWidget(notFound_, 1);

  scroll_ = new QScrollArea;
  scroll_->setObjectName(QStringLiteral("corp-settings-scroll"));
  scroll_->setWidgetResizable(true);
  scroll_->setFrameShape(QFrame::NoFrame);
  // The content takes the width of the viewport and long texts wrap, so there is no sideways
  // scrolling.
  scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  auto* viewport = new QWidget;
  auto* outer = new QHBoxLayout(viewport);
  outer->setContentsMargins(compact_ ? 14 : 28, compact_ ? 4 : 24, compact_ ? 14 : 28, 32);
  content_ = new QWidget;
  content_->setObjectName(QStringLiteral("corp-settings-content"));
  // On a wide window the content stops at this width and the stretch after it takes the rest.
  // Example: a viewport 1200 wide, less two margins of 28, leaves 1144; the content gets 820 and
  // the remaining 324 stay empty beside it.
  content_->setMaximumWidth(cssd::kMaxContentWidth);
  outer->addWidget(content_, 1);
  outer->addStretch(0);
  auto* form = new QVBoxLayout(content_);
  form->setContentsMargins(0, 0, 0, 0);
  form->setSpacing(cssd::kSectionGap);
  scroll_->setWidget(viewport);
  column_->addWidget(scroll_, 1);

  form->addWidget(buildHeader());
  // The error text is its own signature. Without an error the holder stays in place but empty, so
  // the line can appear later without touching the rest of the form.
  form->addWidget(slot([this] { return state_.saveError.value_or(QString()); },
                       [this, theme] {
                         if (!state_.saveError) return static_cast<QWidget*>(nullptr);
                         return static_cast<QWidget*>(
                             cssd::plainLine(texts::couldNotSaveAlt(catalogue(), *state_.saveError),
                                             theme.status.danger, QStringLiteral("corp-settings-save-error")));
                       }));
  // Asked again at each redraw, and the backend's change notice leads to a redraw, so the line
  // below comes and goes as the connection is switched on or off. A new connection has no id in
  // the options and counts as switched off.
  auto switchedOn = [this] {
    return options_.connectionId && options_.backend.isSwitchedOn && options_.backend.isSwitchedOn(state_.editedId);
  };
  // The lambda copies theme although the name is a reference here: the closure outlives this call
  // and must hold the colours themselves.
  form->addWidget(slot([switchedOn] { return QString::number(switchedOn()); },
                       [this, theme, switchedOn]() -> QWidget* {
                         if (!switchedOn()) return nullptr;
                         return cssd::plainLine(texts::changesApplyNextTime(catalogue()), theme.textSecondary,
                                                QStringLiteral("corp-settings-applies-next-time"));
                       }));

  // This helper and the next ones capture by reference, which is fine because they are called
  // during buildForm() alone. What choice() stores in a slot is captured by value instead.
  auto row = [&](const QString& label, std::optional<QString> description, QWidget* control) {
    return new common::FormRow(
        {.label = label, .description = std::move(description), .control = control, .colors = colors});
  };
  auto section = [&](const QString& title, std::vector<QWidget*> children) {
    return new common::FormSection(
        {.title = title, .languageCode = l.localeName(), .children = std::move(children), .colors = colors});
  };
  // The selected value is the signature, so onChanged has to store the new value in the state and
  // then redraw. Example: going from 0 to 1 changes the signature from "0" to "1", and a new
  // selector is built with 1 as its current option.
  auto choice = [&](const QString& suffix, std::function<int()> current, std::vector<common::ChoiceOption> options,
                    std::function<void(int)> onChanged) {
    return slot([current] { return QString::number(current()); },
                [this, suffix, current, options, onChanged, colors] {
                  return cssd::named(suffix, new common::ChoiceSelector(
                                                 {.options = options,
                                                  .current = current(),
                                                  .onChanged = onChanged,
                                                  .colors = colors,
                                                  .density = static_cast<double>(
                                                      shell::themeOf(this).metrics.density.visualDensityHorizontal)}));
                });
  };

  // 1. Server and sign-in.
  auto* nameRow = row(texts::nameAlt(l), std::nullopt,
                      textField(&CorporateSettingsState::nameText, QStringLiteral("name"), CorporateField::name));
  // Remembers which row to scroll to when this field fails validation.
  rowKeys_[CorporateField::name] = nameRow;
  auto* serverRow = row(texts::serverAddress(l), texts::addGroupsPath(l),
                        textField(&CorporateSettingsState::serverText, QStringLiteral("server"), CorporateField::server,
                                  [this](TextField& f) {
                                    f.line->setFont(cssd::monoFont(f.line->font()));
                                    common::keepValueLeftToRight(f.line);
                                    f.line->setInputMethodHints(Qt::ImhUrlCharactersOnly | Qt::ImhNoAutoUppercase |
                                                                Qt::ImhNoPredictiveText);
                                    f.line->setPlaceholderText(QStringLiteral("vpn.example.com"));
                                    f.onChanged = [this] {
                                      // A new address: the old list is not its list.
                                      if (state_.groups || state_.groupFailure) {
                                        state_.groups.reset();
                                        state_.groupFailure.reset();
                                        redraw();
                                      }
                                    };
                                  }));
  rowKeys_[CorporateField::server] = serverRow;
  form->addWidget(section(texts::serverAndSignIn(l),
                          {nameRow, serverRow,
                           row(texts::username(l), std::nullopt,
                               textField(&CorporateSettingsState::usernameText, QStringLiteral("username"), {})),
                           row(texts::groupAlt(l), texts::emptyChooseServers(l), groupBlock()),
                           row(texts::password(l), std::nullopt, passwordBlock())}));

  // 2. Routes.
  auto multiLine = [this](TextField& f) {
    // The font is set before it is measured, as the height limits count in its lines: at least 4
    // and at most 12, plus 12 pixels. With a line spacing of 16 that gives 76 to 204 pixels.
    f.lines->setFont(cssd::monoFont(f.lines->font()));
    common::keepValueLeftToRight(f.lines);
    f.lines->setInputMethodHints(Qt::ImhNoAutoUppercase | Qt::ImhNoPredictiveText);
    const int line = QFontMetrics(f.lines->font()).lineSpacing();
    f.lines->setMinimumHeight(line * 4 + 12);
    f.lines->setMaximumHeight(line * 12 + 12);
  };
  auto labelled = [&](const QString& label, QWidget* field, const QString& help) {
    return cssd::columnOf(
        {cssd::plainLine(label, theme.textSecondary), field, cssd::plainLine(help, theme.textTertiary)}, 4);
  };
  auto* routes = cssd::columnOf(
      {labelled(texts::subnets(l),
                textField(&CorporateSettingsState::netsText, QStringLiteral("nets"), CorporateField::nets, multiLine),
                texts::onePerLine(l)),
       labelled(texts::domains(l),
                textField(&CorporateSettingsState::domainsText, QStringLiteral("domains"), CorporateField::domains,
                          multiLine),
                texts::onePerLineAll(l))},
      12);
  auto* routesRow = row(texts::subnetsAndDomains(l), texts::serverPlusOnes(l), routes);
  // Subnets and domains share this row, so it is kept apart from rowKeys_ and scrollToField() uses
  // it for both.
  routesRow_ = routesRow;
  form->addWidget(section(
      texts::routes(l), {routesRow,
                         row(texts::treatServersDomain(l), texts::corporateDomainHint(l),
                             corpSettingsSwitch(QStringLiteral("gateway-domain"), state_.claimGatewayDomain,
                                                [this](bool on) { state_.claimGatewayDomain = on; })),
                         row(texts::localNetworkAccess(l), texts::devicesLocalNetwork(l),
                             corpSettingsSwitch(QStringLiteral("local-lan"), state_.allowLocalLan,
                                                [this](bool on) { state_.allowLocalLan = on; })),
                         row(texts::ifServerTakes(l), std::nullopt,
                             choice(
                                 QStringLiteral("all-traffic"), [this] { return static_cast<int>(state_.allTraffic); },
                                 {{static_cast<int>(CorpAllTrafficPolicy::privateAndCompanyDomain),
                                   texts::privateNetworksCompanyDomain(l)},
                                  {static_cast<int>(CorpAllTrafficPolicy::everything), texts::allTrafficCompany(l)}},
                                 [this](int v) {
                                   state_.allTraffic = static_cast<CorpAllTrafficPolicy>(v);
                                   redraw();
                                 }))}));

  // 3. The connection itself.
  auto* reconnectRow = row(texts::keepReconnectingFor(l), texts::toSeconds(l),
                           textField(&CorporateSettingsState::reconnectText, QStringLiteral("reconnect"),
                                     CorporateField::reconnect, [this](TextField& f) {
                                       f.line->setFont(cssd::monoFont(f.line->font()));
                                       common::keepValueLeftToRight(f.line);
                                       f.line->setInputMethodHints(Qt::ImhDigitsOnly);
                                       f.line->setMaximumWidth(cssd::kReconnectFieldMaxWidth);
                                       // Has to be set in this callback: textField() looks at the
                                       // suffix right after it and then decides whether to wrap
                                       // the input together with a unit.
                                       f.suffix = texts::secondsUnit(catalogue());
                                     }));
  rowKeys_[CorporateField::reconnect] = reconnectRow;
  form->addWidget(section(
      texts::connection(l),
      {row(texts::routeToTheServer(l), std::nullopt,
           choice(
               QStringLiteral("route"), [this] { return static_cast<int>(state_.viaMainVpn); },
               {{0, texts::directly(l)}, {1, texts::throughTheRegularVPN(l)}},
               [this](int v) {
                 state_.viaMainVpn = v != 0;
                 redraw();
               })),
       row(texts::channel(l), texts::tlsOnlyIf(l),
           choice(
               QStringLiteral("channel"), [this] { return static_cast<int>(state_.channel); },
               {{static_cast<int>(CorpChannelPolicy::automatic), texts::autoDtlsElseTLS(l)},
                {static_cast<int>(CorpChannelPolicy::tlsOnly), texts::tlsOnly(l)}},
               [this](int v) {
                 state_.channel = static_cast<CorpChannelPolicy>(v);
                 redraw();
               })),
       slot([this] { return QStringLiteral("%1%2").arg(state_.rememberPassword).arg(state_.autoConnect); },
            [this, colors] {
              const auto& cl = catalogue();
              const bool remembered = state_.rememberPassword;
              return new common::FormRow(
                  {.label = texts::connectAtStartup(cl),
                   .description = remembered ? texts::ifPasswordRemembered(cl) : texts::needsPasswordRemembered(cl),
                   .control = corpSettingsSwitch(QStringLiteral("auto-connect"), remembered && state_.autoConnect,
                                                 remembered ? std::function<void(bool)>([this](bool on) {
                                                   state_.autoConnect = on;
                                                   redraw();
                                                 })
                                                            : std::function<void(bool)>()),
                   .colors = colors});
            }),
       reconnectRow}));

  // 4. Server certificate.
  auto* pinField = textField(&CorporateSettingsState::pinText, QStringLiteral("pin"), CorporateField::pin,
                             [](TextField& f) {
                               f.line->setFont(cssd::monoFont(f.line->font()));
                               common::keepValueLeftToRight(f.line);
                               f.line->setInputMethodHints(Qt::ImhNoAutoUppercase | Qt::ImhNoPredictiveText);
                               f.line->setPlaceholderText(QStringLiteral("pin-sha256:\u2026"));
                             });
  auto* clear = new common::BusyTextButton(
      {.label = texts::clearAlt(l), .onPressed = [this] { clearPin(); }, .colors = colors});
  clear->setObjectName(QStringLiteral("corp-settings-pin-clear"));
  auto* pinRow = row(texts::trustedFingerprint(l), texts::otherClientsPrint(l),
                     new common::FieldWithButton(pinField, clear));
  rowKeys_[CorporateField::pin] = pinRow;
  form->addWidget(
      section(texts::serverCertificate(l),
              {row(texts::verification(l), std::nullopt,
                   cssd::plainLine(texts::systemTrustedCertificatesStrict(l), theme.textPrimary)),
               pinRow, row(texts::companyRootCertificate(l), texts::ifServerSigned(l), certificateBlock())}));

  // 5. For administrators.
  form->addWidget(adminSection());
  // Takes up spare height, so that the sections stay at the top of a tall window.
  form->addStretch();
}

QWidget* CorporateSettingsScreen::buildHeader() {
  const auto& l = catalogue();
  // An existing connection is titled with its stored name, which redraw() keeps current; text
  // typed into the name field does not show here before it is saved.
  const QString title = options_.connectionId ? texts::settingsAlt(l, storedName()) : texts::newCorporateNetwork(l);
  auto* titleLabel = new QLabel(title);
  title_ = titleLabel;
  titleLabel->setObjectName(QStringLiteral("corp-settings-title"));
  titleLabel->setTextFormat(Qt::PlainText);
  titleLabel->setWordWrap(true);
  QFont font = titleLabel->font();
  font.setPixelSize(22);
  font.setWeight(QFont::DemiBold);
  titleLabel->setFont(font);
  titleLabel->setStyleSheet(QStringLiteral("color: %1; background: transparent;")
                                .arg(common::cssColor(shell::themeOf(this).colors.textPrimary)));
  auto* actions = new QWidget;
  auto* row = new QHBoxLayout(actions);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(8);
  cancel_ = new QPushButton(texts::cancelAlt(l));
  cancel_->setObjectName(QStringLiteral("corp-settings-cancel"));
  cancel_->setProperty("vexoKind", QStringLiteral("outlined"));
  connect(cancel_, &QPushButton::clicked, this, [this] { cancelSettings(); });
  save_ = new QPushButton(texts::saveAlt(l));
  save_->setObjectName(QStringLiteral("corp-settings-save"));
  save_->setProperty("vexoKind", QStringLiteral("filled"));
  save_->setDefault(true);
  connect(save_, &QPushButton::clicked, this, [this] { saveSettings(); });
  row->addWidget(cancel_);
  row->addWidget(save_);
  return new cssd::TitleWithActions(titleLabel, actions);
}

QWidget* CorporateSettingsScreen::slot(std::function<QString()> signature, std::function<QWidget*()> build) {
  // The holder is the fixed place in the surrounding layout; what is inside it changes.
  // Slot::refresh() relies on the holder having this QVBoxLayout.
  auto* holder = new QWidget;
  auto* column = new QVBoxLayout(holder);
  column->setContentsMargins(0, 0, 0, 0);
  auto s = std::make_unique<Slot>();
  s->holder = holder;
  s->signature = std::move(signature);
  s->build = std::move(build);
  // Built at once, so the caller gets a filled holder. The record joins slots_ afterwards and is
  // then refreshed by each redraw() that finds the connection present.
  s->refresh();
  slots_.push_back(std::move(s));
  return holder;
}

QWidget* CorporateSettingsScreen::textField(QString CorporateSettingsState::*text, const QString& suffix,
                                            std::optional<CorporateField> field,
                                            const std::function<void(TextField&)>& setUp) {
  // Held by unique_ptr because the signal handlers below keep a raw pointer to the record; its
  // address has to stay the same while fields_ grows.
  auto f = std::make_unique<TextField>();
  f->text = text;
  f->field = field;
  const bool multiLine = field == CorporateField::nets || field == CorporateField::domains;
  QWidget* input = nullptr;
  if (multiLine) {
    f->lines = new QPlainTextEdit;
    f->lines->setObjectName(QStringLiteral("corp-settings-") + suffix);
    // The text is set before the signals are connected, so filling the field does not count as an
    // edit.
    f->lines->setPlainText(state_.*text);
    // Tab leaves the field instead of inserting a tab character. Enter still starts a new line
    // here, unlike in the single-line fields.
    f->lines->setTabChangesFocus(true);
    input = f->lines;
  } else {
    f->line = new QLineEdit;
    f->line->setObjectName(QStringLiteral("corp-settings-") + suffix);
    f->line->setText(state_.*text);
    // Enter goes on to the next field.
    connect(f->line, &QLineEdit::returnPressed, this, [line = f->line] {
      if (!line) return;
      // A synthetic Tab press is used so that Qt's own focus order picks the next widget, with no
      // list of fields to keep here.
      QKeyEvent tab(QEvent::KeyPress, Qt::Key_Tab, Qt::NoModifier);
      QCoreApplication::sendEvent(line, &tab);
    });
    input = f->line;
  }
  f->error = cssd::plainLine(QString(), shell::themeOf(this).colors.status.danger,
                             QStringLiteral("corp-settings-") + suffix + QStringLiteral("-error"));
  f->error->hide();
  // Runs after the input and its error line exist, and before the handlers are connected and the
  // suffix is read. The callback may therefore style the input, set onChanged or give a unit.
  if (setUp) setUp(*f);
  TextField* raw = f.get();
  auto changed = [this, raw](const QString& value) {
    // The state is written first because the two calls after it may redraw, and the signatures
    // read the state.
    state_.*(raw->text) = value;
    fieldEdited(raw->field);
    if (raw->onChanged) raw->onChanged();
  };
  // textEdited reports the user's typing but not setText(), so text put in by the program does not
  // come back through the handler.
  if (f->line) connect(f->line, &QLineEdit::textEdited, this, changed);
  if (f->lines)
    connect(f->lines, &QPlainTextEdit::textChanged, this, [raw, changed] {
      if (raw->lines) changed(raw->lines->toPlainText());
    });
  if (!raw->suffix.isEmpty()) {
    auto* withUnit = new QWidget;
    auto* row = new QHBoxLayout(withUnit);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(6);
    row->addWidget(input);
    row->addWidget(cssd::plainLine(raw->suffix, shell::themeOf(this).colors.textSecondary), 0);
    // Keeps the unit next to the input when the input has a maximum width, instead of spreading
    // the two across the row.
    row->addStretch();
    input = withUnit;
  }
  auto* box = cssd::columnOf({input, f->error}, 4);
  fields_.push_back(std::move(f));
  return box;
}

QWidget* CorporateSettingsScreen::corpSettingsSwitch(const QString& suffix, bool value,
                                                     std::function<void(bool)> onChanged) {
  auto* box = new QCheckBox;
  box->setObjectName(QStringLiteral("corp-settings-") + suffix);
  // Set before the signal is connected, so that the starting value is not reported as a change.
  box->setChecked(value);
  box->setEnabled(static_cast<bool>(onChanged));
  if (onChanged) connect(box, &QCheckBox::toggled, this, [onChanged](bool on) { onChanged(on); });
  return box;
}

QWidget* CorporateSettingsScreen::groupBlock() {
  const auto colors = shell::controlColorsOf(this);
  auto* field = textField(&CorporateSettingsState::groupText, QStringLiteral("group"), {}, [this](TextField& f) {
    f.onChanged = [this] {
      // The dropdown's selection depends on the typed name, so once a list is loaded it has to
      // follow the typing. Without a list there is nothing to update.
      if (state_.groups) redraw();
    };
  });
  auto* load = new common::BusyTextButton(
      {.label = texts::loadList(catalogue()), .onPressed = [this] { loadGroupsFromForm(); }, .colors = colors});
  load->setObjectName(QStringLiteral("corp-settings-group-load"));
  auto* under = slot(
      [this] {
        // The separators keep different lists from giving the same text: value "ab" with label "c"
        // and value "a" with label "bc" would otherwise both read "abc". Of a failure just the
        // kind is included; a second failure of the same kind is still drawn afresh, because a new
        // attempt passes through the loading state and changes the signature in between.
        QString s = QString::number(state_.loadingGroups) + QLatin1Char('|') + state_.groupText.trimmed();
        if (state_.groupFailure) s += QStringLiteral("|f") + QString::number(state_.groupFailure->value.index());
        if (state_.groups) {
          s += QStringLiteral("|g");
          for (const auto& g : *state_.groups) s += QString::fromStdString(g.value + "\x1f" + g.label + "\x1e");
        }
        return s;
      },
      [this, load]() -> QWidget* {
        // The button stands outside this slot but gets its busy state here, which works because
        // loadingGroups is part of the signature.
        load->setBusy(state_.loadingGroups);
        const auto& l = catalogue();
        const auto& theme = shell::themeOf(this).colors;
        auto* box = new QWidget;
        auto* column = new QVBoxLayout(box);
        column->setContentsMargins(0, 0, 0, 0);
        column->setSpacing(6);
        if (state_.groupFailure)
          column->addWidget(cssd::plainLine(groupFailureText(l, *state_.groupFailure, state_.pinAtGroupLoad),
                                            theme.status.danger, QStringLiteral("corp-settings-group-failure")));
        if (state_.groups && state_.groups->empty())
          column->addWidget(cssd::plainLine(texts::serverOffersNo(l), theme.textSecondary,
                                            QStringLiteral("corp-settings-group-none")));
        if (state_.groups && !state_.groups->empty()) {
          using Dropdown = common::AppDropdownButton<std::string>;
          Dropdown::Inputs inputs;
          // The empty value stands for the prompt. It stays selected when the typed name is not in
          // the list, and choosing it changes nothing, so the prompt cannot wipe a typed group.
          inputs.items.push_back({std::string(), texts::chooseFromTheList(l)});
          // Trimmed as in the signature: " staff " typed by hand selects the offered "staff".
          const std::string typed = state_.groupText.trimmed().toStdString();
          inputs.value = std::string();
          for (const auto& g : offeredGroups(*state_.groups)) {
            inputs.items.push_back({g.value, QString::fromStdString(g.label)});
            if (g.value == typed) inputs.value = g.value;
          }
          inputs.expanded = true;
          inputs.onChanged = [this](const std::string& name) {
            if (name.empty()) return;
            // State and input are set separately, since setShownText() does not trigger the change
            // handler. The redraw then replaces the dropdown whose callback is running; its
            // deletion is deferred, so the callback can finish.
            state_.groupText = QString::fromStdString(name);
            for (const auto& f : fields_)
              if (f->text == &CorporateSettingsState::groupText) f->setShownText(state_.groupText);
            redraw();
          };
          auto* dropdown = new Dropdown(std::move(inputs));
          dropdown->setObjectName(QStringLiteral("corp-settings-group-options"));
          dropdown->setFixedHeight(48);
          column->addWidget(dropdown);
        }
        if (column->count() == 0) {
          // The box has no parent and has not been handed out yet, so it can be deleted directly.
          delete box;
          return nullptr;
        }
        return box;
      });
  return cssd::columnOf({new common::FieldWithButton(field, load), under}, 6);
}

QWidget* CorporateSettingsScreen::passwordBlock() {
  const auto colors = shell::controlColorsOf(this);
  const auto& l = catalogue();
  auto* choice = slot([this] { return QString::number(state_.rememberPassword); },
                      [this, colors] {
                        const auto& cl = catalogue();
                        return cssd::named(QStringLiteral("remember"),
                                           new common::ChoiceSelector(
                                               {.options = {{1, texts::remember(cl)}, {0, texts::askEveryTime(cl)}},
                                                .current = state_.rememberPassword ? 1 : 0,
                                                .onChanged =
                                                    [this](int v) {
                                                      state_.rememberPassword = v != 0;
                                                      // Connecting at startup needs a remembered password,
                                                      // so the flag is dropped along with it. Going back
                                                      // to remembering leaves auto-connect off until the
                                                      // user turns it on again.
                                                      if (!state_.rememberPassword) state_.autoConnect = false;
                                                      redraw();
                                                    },
                                                .colors = colors}));
                      });
  auto* field = textField(&CorporateSettingsState::passwordText, QStringLiteral("password"), {}, [](TextField& f) {
    f.line->setEchoMode(QLineEdit::Password);
    f.line->setStyleSheet(QStringLiteral("lineedit-password-character: 8226;"));
    f.line->setInputMethodHints(Qt::ImhHiddenText | Qt::ImhSensitiveData | Qt::ImhNoAutoUppercase |
                                Qt::ImhNoPredictiveText);
  });
  auto* saved = cssd::plainLine(texts::passwordSavedType(l), shell::themeOf(this).colors.textSecondary,
                                QStringLiteral("corp-settings-password-saved"));
  auto* remembered = cssd::columnOf({field, saved}, 4);
  remembered->setObjectName(QStringLiteral("corp-settings-password-block"));
  // Shown or hidden in place, so that what was typed stays.
  auto* follow = slot([this] { return QStringLiteral("%1%2").arg(state_.rememberPassword).arg(state_.passwordSaved); },
                      [this, remembered, saved, field]() -> QWidget* {
                        remembered->setVisible(state_.rememberPassword);
                        saved->setVisible(state_.passwordSaved);
                        // The bullets hint that a password is stored; being a placeholder, they
                        // are not part of the field's text and do not reach the state.
                        if (auto* line = field->findChild<QLineEdit*>(QStringLiteral("corp-settings-password")))
                          line->setPlaceholderText(state_.passwordSaved ? QStringLiteral("\u2022").repeated(8)
                                                                        : texts::password(catalogue()));
                        return nullptr;
                      });
  return cssd::columnOf({choice, remembered, follow}, 10);
}

QWidget* CorporateSettingsScreen::certificateBlock() {
  return slot(
      [this] {
        // Just what is displayed goes in: whether a certificate is held, its name and the message.
        // Replacing a certificate with another of the same name needs no redraw, since the row
        // would look the same.
        return QStringLiteral("%1|%2|%3")
            .arg(state_.caPem.has_value())
            .arg(state_.caName.value_or(QStringLiteral("-")))
            .arg(state_.caMessage ? (*state_.caMessage)(catalogue()) : QString());
      },
      [this] {
        const auto& l = catalogue();
        const auto& theme = shell::themeOf(this).colors;
        const auto colors = shell::controlColorsOf(this);
        auto* line = new QWidget;
        auto* row = new QHBoxLayout(line);
        row->setContentsMargins(0, 0, 0, 0);
        row->setSpacing(8);
        QLabel* text = nullptr;
        // The name is optional even when a certificate is held, hence the general wording in the
        // second case.
        if (state_.caPem && state_.caName) text = cssd::plainLine(*state_.caName, theme.textPrimary);
        else if (state_.caPem) text = cssd::plainLine(texts::certificateSet(l), theme.textPrimary);
        else text = cssd::plainLine(texts::notChosen(l), theme.textSecondary);
        text->setObjectName(QStringLiteral("corp-settings-ca-name"));
        row->addWidget(text, 1);
        auto* choose = new common::BusyTextButton(
            {.label = texts::chooseFile(l), .onPressed = [this] { chooseCertificate(); }, .colors = colors});
        choose->setObjectName(QStringLiteral("corp-settings-ca-choose"));
        row->addWidget(choose);
        if (state_.caPem) {
          auto* remove = new common::BusyTextButton(
              {.label = texts::remove(l), .onPressed = [this] { removeCertificate(); }, .colors = colors});
          remove->setObjectName(QStringLiteral("corp-settings-ca-remove"));
          row->addWidget(remove);
        }
        QLabel* message = nullptr;
        // The state holds a function from the catalogue to the text, not the text, so the message
        // comes out in the current language after a rebuild.
        if (state_.caMessage)
          message = cssd::plainLine((*state_.caMessage)(l), theme.status.danger,
                                    QStringLiteral("corp-settings-ca-message"));
        return cssd::columnOf({line, message}, 4);
      });
}

QWidget* CorporateSettingsScreen::adminSection() {
  // The field's text is left out of the signature on purpose: with it, each keystroke would
  // rebuild the section and take the focus away from the field.
  return slot([this] { return QString::number(state_.adminExpanded); },
              [this] {
                const auto& l = catalogue();
                const auto colors = shell::controlColorsOf(this);
                // The field is made again with each opening: drop the old one.
                std::erase_if(fields_, [](const auto& f) { return f->text == &CorporateSettingsState::userAgentText; });
                std::vector<QWidget*> children;
                if (state_.adminExpanded) {
                  auto* field = textField(&CorporateSettingsState::userAgentText, QStringLiteral("user-agent"),
                                          CorporateField::userAgent, [](TextField& f) {
                                            f.line->setFont(cssd::monoFont(f.line->font()));
                                            common::keepValueLeftToRight(f.line);
                                            f.line->setInputMethodHints(Qt::ImhNoAutoUppercase |
                                                                        Qt::ImhNoPredictiveText);
                                            f.line->setPlaceholderText(QStringLiteral("AnyConnect Windows 5.1.x"));
                                          });
                  auto* agentRow = new common::FormRow({.label = texts::howPresentServer(l),
                                                        .description = texts::someGatewaysAdmit(l),
                                                        .control = field,
                                                        .colors = colors});
                  // Replaces the row of the previous opening, which has been dropped, so that
                  // scrolling to an error finds the new one.
                  rowKeys_[CorporateField::userAgent] = agentRow;
                  children.push_back(agentRow);
                }
                auto* section = new common::FormSection({.title = texts::forAdministrators(l),
                                                         .languageCode = l.localeName(),
                                                         .children = std::move(children),
                                                         .expanded = state_.adminExpanded,
                                                         .onToggle =
                                                             [this] {
                                                               state_.adminExpanded = !state_.adminExpanded;
                                                               redraw();
                                                             },
                                                         .colors = colors});
                section->header()->setObjectName(QStringLiteral("corp-settings-admin-toggle"));
                return section;
              });
}

// ---- drawing ----

void CorporateSettingsScreen::redraw() {
  if (!built_) return;
  // A new connection has no id to miss. Once this screen has saved, a lookup that finds nothing no
  // longer brings up the not-found text.
  const bool missing = options_.connectionId && stored() == nullptr && !state_.savedOnce;
  notFound_->setVisible(missing);
  scroll_->setVisible(!missing);
  // The slots are not refreshed while the form is hidden. Nothing is lost by that: if the
  // connection turns up again, the next redraw compares signatures and catches up.
  if (missing) return;
  // Comes before the error lines below, because refreshing the administrators' part can replace
  // the user-agent field in fields_; its new error line has to be filled in the same pass.
  for (const auto& s : slots_) s->refresh();
  const auto& l = catalogue();
  for (const auto& f : fields_) {
    if (!f->error) continue;
    const auto it = f->field ? state_.fieldErrors.find(*f->field) : state_.fieldErrors.end();
    const bool shown = it != state_.fieldErrors.end();
    f->error->setText(shown ? it->second(l) : QString());
    f->error->setVisible(shown);
  }
  if (title_ && options_.connectionId) {
    title_->setText(texts::settingsAlt(l, storedName()));
  }
  if (cancel_) cancel_->setEnabled(!state_.saveInProgress);
  if (save_) save_->setEnabled(!state_.saveInProgress);
}

void CorporateSettingsScreen::fieldEdited(std::optional<CorporateField> field) {
  // An error goes away as soon as its field is edited. The redraw is tied to an error having been
  // there, so ordinary typing does not cause one.
  if (field && state_.fieldErrors.erase(*field) > 0) redraw();
}

void CorporateSettingsScreen::scrollToField(CorporateField field) {
  const bool routes = field == CorporateField::nets || field == CorporateField::domains;
  // A field without a row yields a null pointer here, and the callback below then does nothing.
  QPointer<QWidget> row = routes ? routesRow_ : rowKeys_[field];
  // Waits a frame because the redraw just before may have shown error lines or replaced rows whose
  // positions are not laid out yet. By then the screen or the row may be gone, so both are held
  // weakly and tested.
  shell::afterNextFrame([self = QPointer(this), row] {
    if (!self || !row || !self->scroll_ || !row->isVisible()) return;
    shell::ScrollMotion motion = self->options_.scroll;
    motion.duration = cssd::kScrollToFieldTime;
    shell::scrollIntoView(*self->scroll_, *row, cssd::kScrollAlignment, motion);
  });
}

// ---- actions ----

void CorporateSettingsScreen::saveSettings() {
  // Keeps a second click from starting another save while one is running.
  if (state_.saveInProgress) return;
  BuiltProfile built = buildProfileFromForm(state_, true, stored(), options_.now());
  if (!built.record) {
    // Redraws before scrolling, so that the error lines are shown and rowKeys_ holds the rows of
    // the form as it now stands.
    redraw();
    if (built.firstFailed) scrollToField(*built.firstFailed);
    return;
  }
  std::optional<std::string> password;
  // A password is passed on when it is to be remembered and something was typed. Text typed before
  // switching to being asked each time stays in the state but is not sent, and an empty field
  // sends no value instead of an empty password.
  if (built.record->rememberPassword && !state_.passwordText.isEmpty()) password = state_.passwordText.toStdString();
  state_.saveInProgress = true;
  state_.saveError.reset();
  redraw();
  (void)runSave(QPointer(this), std::move(*built.record), std::move(password));
}

bridge::Future<void> CorporateSettingsScreen::runSave(QPointer<CorporateSettingsScreen> self,
                                                      CorporateConnection record, std::optional<std::string> password) {
  // Copied before the record is moved into the call, for the log line below.
  const std::string id = record.id;
  auto pending = self->options_.backend.saveConnection(std::move(record), std::move(password));
  std::exception_ptr failure;
  try {
    co_await pending;
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    const QString error = shell::uiErrorLogText(failure);
    // Logged before the screen is tested, so a failed save leaves a trace even if the user has
    // already gone. The form is then unlocked and keeps its values for another try.
    shell::uiLog(QStringLiteral("[CorporateSettingsScreen] saving ") + QString::fromStdString(id) +
                 QStringLiteral(" failed: ") + error);
    if (!self) co_return;
    self->state_.saveInProgress = false;
    self->state_.saveError = error;
    self->redraw();
    co_return;
  }
  if (!self) co_return;
  self->state_.savedOnce = true;
  self->leaveAfterSave();
}

void CorporateSettingsScreen::leaveAfterSave() {
  shell::Router* router = shell::pageRouter(this);
  if (router == nullptr) return;
  // In the compact layout, an edit of an existing connection goes back to the page it was opened
  // from. Otherwise, and for a new connection, the connection's own page is opened: an id of
  // "ab12" leads to "/corporate/ab12".
  if (compact_ && options_.connectionId && router->canPop()) {
    router->pop();
    return;
  }
  router->go(QStringLiteral("/corporate/") + QString::fromStdString(state_.editedId));
}

void CorporateSettingsScreen::cancelSettings() {
  shell::Router* router = shell::pageRouter(this);
  if (router == nullptr) return;
  leaveCorporateEditor(*router, compact_, options_.connectionId);
}

void CorporateSettingsScreen::loadGroupsFromForm() {
  if (state_.loadingGroups) return;
  // Groups are asked for with the values now in the form, so the list can be loaded before the
  // connection has been saved.
  BuiltProfile built = buildProfileFromForm(state_, false, stored(), options_.now());
  if (!built.record) {
    redraw();
    if (built.firstFailed) scrollToField(*built.firstFailed);
    return;
  }
  state_.loadingGroups = true;
  // The old result is cleared before the redraw, so an earlier list or error does not stand beside
  // the new attempt.
  state_.groupFailure.reset();
  state_.groups.reset();
  state_.pinAtGroupLoad = built.record->serverPin;
  redraw();
  (void)runGroupLoad(QPointer(this), std::move(*built.record));
}

bridge::Future<void> CorporateSettingsScreen::runGroupLoad(QPointer<CorporateSettingsScreen> self,
                                                           CorporateConnection record) {
  auto pending = self->options_.backend.loadGroups(std::move(record));
  // After the wait one of the two is set: the list on success, the failure when the call threw.
  std::optional<std::vector<bridge::CorpSelectOption>> groups;
  std::optional<bridge::CorpFailure> failure;
  try {
    groups = co_await pending;
  } catch (...) {
    failure = corpErrorFailure(std::current_exception());
    // Gateway and proxy addresses stay out of what the screen shows.
    if (auto* protocol = std::get_if<bridge::CorpFailure::Protocol>(&failure->value))
      protocol->detail = diagnostics::redactUrls(QString::fromStdString(protocol->detail)).toStdString();
  }
  if (!self) co_return;
  if (groups) self->state_.groups = std::move(*groups);
  if (failure) self->state_.groupFailure = std::move(*failure);
  // Set together with the result, so one redraw both frees the button and shows the list or the
  // error.
  self->state_.loadingGroups = false;
  self->redraw();
}

void CorporateSettingsScreen::chooseCertificate() { (void)runCertificatePick(QPointer(this)); }

bridge::Future<void> CorporateSettingsScreen::runCertificatePick(QPointer<CorporateSettingsScreen> self) {
  auto pending = self->options_.pickCertificate(self);
  std::optional<PickedCertificateFile> picked;
  try {
    picked = co_await pending;
  } catch (...) {
    shell::uiLog(QStringLiteral("[CorporateSettingsScreen] reading the certificate failed: ") +
                 shell::uiErrorLogText(std::current_exception()));
    if (!self) co_return;
    // The certificate in the state is left alone, so a file that cannot be read does not cost the
    // user the one already chosen.
    self->state_.caMessage = [](const texts::AppLocalizations& l) { return texts::couldNotRead(l); };
    self->redraw();
    co_return;
  }
  // An empty pick changes nothing; even a message from an earlier try stays.
  if (!picked || !self) co_return;
  const auto summary = readCertificatePem(picked->text);
  if (!summary) {
    // The certificate held so far stays.
    self->state_.caMessage = [](const texts::AppLocalizations& l) { return texts::fileHoldsNo(l); };
  } else {
    self->state_.caMessage.reset();
    self->state_.caPem = summary->pem.toStdString();
    // The row shows the certificate's subject name, or the name of the file when the certificate
    // gives none.
    self->state_.caName = summary->subjectName ? summary->subjectName : std::optional<QString>(picked->name);
  }
  self->redraw();
}

void CorporateSettingsScreen::removeCertificate() {
  state_.caPem.reset();
  state_.caName.reset();
  // The message goes too, since it may speak of a failed attempt to replace the certificate now
  // removed.
  state_.caMessage.reset();
  redraw();
}

void CorporateSettingsScreen::clearPin() {
  // Emptying the input from code does not run the edit handler, so the error that typing would
  // have cleared is removed here.
  state_.fieldErrors.erase(CorporateField::pin);
  state_.pinText.clear();
  for (const auto& f : fields_)
    if (f->text == &CorporateSettingsState::pinText) f->setShownText(QString());
  redraw();
}

}  // namespace vexo::app::corporate
