/*
 * Shows the terms of use, either with the answer buttons or with a back button. The text goes from
 * termsAssetPath() through the loader and termsBlocks() into a TermsTextView, which load() places
 * in the scroll area. The constructor builds the frame and then calls setTexts(), which also
 * serves a later change of language and loads the document again only when its path differs.
 * TermsPage builds such a screen with the back button tied to the router.
 */
#include "app/shell/terms_screen.hpp"

#include <QFile>
#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QRegularExpression>
#include <QScrollArea>
#include <QTimer>
#include <QVBoxLayout>

#include "app/shell/localized_texts.hpp"
#include "app/shell/router.hpp"
#include "app/shell/shell_pages.hpp"
#include "app/shell/theme.hpp"
#include "app/texts/app_localizations.hpp"
#include "app/texts/connections_texts.hpp"
#include "app/texts/reports_statistics_texts.hpp"
#include "app/texts/routing_issues_logs_texts.hpp"

namespace vexo::app::shell {

QString termsAssetPath(const QString& languageCode) {
  // Only the exact code "ru" gets the Russian text; "de", for example, falls to the English one.
  return languageCode == QLatin1String("ru") ? QStringLiteral("assets/legal/terms_ru.md")
                                             : QStringLiteral("assets/legal/terms_en.md");
}

// Cuts the document at blank lines and names each piece by how its lines begin. "# Terms", a blank
// line, then "One" and "two" on separate lines give a page heading "Terms" and a paragraph "One
// two". Other Markdown, such as emphasis or links, stays in the text as written.
std::vector<TermsBlock> termsBlocks(const QString& document) {
  // The middle part also takes further line breaks, so several blank lines in a row make one cut
  // and no empty piece.
  static const QRegularExpression kBlankLines(QStringLiteral("\\n\\s*\\n"));
  std::vector<TermsBlock> blocks;
  for (const QString& raw : document.trimmed().split(kBlankLines)) {
    const QString piece = raw.trimmed();
    const QStringList lines = piece.split(QLatin1Char('\n'));
    // split() keeps empty parts, so there is at least one line; an empty document becomes one
    // paragraph with an empty text.
    const QString& first = lines.front();
    TermsBlock block;
    if (first.startsWith(QLatin1String("# "))) {
      block.kind = TermsBlock::Kind::pageHeading;
      // Only the first line is kept, so a heading needs a blank line between it and the text that
      // follows.
      block.lines = {first.mid(2)};
    } else if (first.startsWith(QLatin1String("## "))) {
      block.kind = TermsBlock::Kind::sectionHeading;
      block.lines = {first.mid(3)};
    } else if (std::all_of(lines.begin(), lines.end(),
                           [](const QString& l) { return l.startsWith(QLatin1String("- ")); })) {
      // Every line must start with "- ". A list item wrapped onto a second line turns the whole
      // piece into a paragraph.
      block.kind = TermsBlock::Kind::bullets;
      for (const QString& l : lines) block.lines.push_back(l.mid(2));
    } else {
      block.kind = TermsBlock::Kind::paragraph;
      block.lines = {lines.join(QLatin1Char(' '))};
    }
    blocks.push_back(std::move(block));
  }
  return blocks;
}

namespace terms_screen_detail {

QLabel* termsLabel(const QString& text, const TextStyle& style, const QString& name) {
  auto* label = new QLabel(text);
  label->setObjectName(name);
  // Without this QLabel guesses the format and could take a text with tags for rich text.
  label->setTextFormat(Qt::PlainText);
  label->setWordWrap(true);
  label->setFont(style.font());
  label->setLayoutDirection(Qt::LeftToRight);
  label->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  return label;
}

}  // namespace terms_screen_detail

TermsTextView::TermsTextView(const QString& document, QWidget* parent) : QWidget(parent) {
  using terms_screen_detail::termsLabel;
  setObjectName(QStringLiteral("terms-text"));
  setLayoutDirection(Qt::LeftToRight);
  // The theme is taken from the parent at construction, so the parent must already be the themed
  // widget.
  const AppTheme& theme = themeOf(parent);
  TextStyle body = theme.text.bodyMedium;
  body.height = 1.45;
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);
  for (const TermsBlock& block : termsBlocks(document)) {
    switch (block.kind) {
      case TermsBlock::Kind::pageHeading:
        column->addWidget(termsLabel(block.lines.front(), theme.text.titleLarge, QStringLiteral("terms-heading")));
        break;
      case TermsBlock::Kind::sectionHeading:
        // Adds to the 8 px left after the block before, so a section stands 20 px below the
        // previous text.
        column->addSpacing(12);
        column->addWidget(termsLabel(block.lines.front(), theme.text.titleMedium, QStringLiteral("terms-section")));
        break;
      case TermsBlock::Kind::bullets:
        for (const QString& line : block.lines) {
          auto* row = new QHBoxLayout;
          row->setContentsMargins(4, 0, 0, 2);
          row->setSpacing(0);
          auto* bullet = termsLabel(QStringLiteral("•  "), body, QStringLiteral("terms-bullet"));
          // The mark keeps its natural width and the text beside it takes the rest, so wrapped
          // lines align under the text and not under the mark.
          bullet->setWordWrap(false);
          QPalette accent = bullet->palette();
          accent.setColor(QPalette::WindowText, theme.colors.accentPalette.accent);
          bullet->setPalette(accent);
          row->addWidget(bullet, 0, Qt::AlignTop);
          row->addWidget(termsLabel(line, body, QStringLiteral("terms-bullet-text")), 1);
          column->addLayout(row);
        }
        break;
      case TermsBlock::Kind::paragraph:
        column->addWidget(termsLabel(block.lines.front(), body, QStringLiteral("terms-paragraph")));
        break;
    }
    column->addSpacing(8);
  }
}

// Gives nullopt only when the resource cannot be opened; an empty file is an empty text and counts
// as loaded. The path is relative, as "assets/legal/terms_en.md" is looked up at
// ":/assets/legal/terms_en.md".
std::optional<QString> loadBundledAssetText(const QString& assetPath) {
  QFile file(QStringLiteral(":/") + assetPath);
  if (!file.open(QIODevice::ReadOnly)) return std::nullopt;
  return QString::fromUtf8(file.readAll());
}

TermsScreen::TermsScreen(TermsScreenOptions options, std::shared_ptr<const texts::AppLocalizations> catalogue,
                         QWidget* parent)
    : QWidget(parent), options_(std::move(options)) {
  using terms_screen_detail::termsLabel;
  setObjectName(QStringLiteral("terms-screen"));
  if (!options_.loader) options_.loader = &loadBundledAssetText;
  // Comes before localizedTexts(this) so that the labels built below find this catalogue. It is
  // passed as a copy because setTexts() needs it at the end.
  provideLocalizedTexts(this, catalogue);
  const texts::AppLocalizations& l = localizedTexts(this);
  const AppTheme& theme = themeOf(parent);

  auto* page = new QVBoxLayout(this);
  page->setContentsMargins(0, 0, 0, 0);
  page->setSpacing(0);

  // The app bar: a back button only on the read-only screen.
  auto* bar = new QWidget;
  bar->setObjectName(QStringLiteral("terms-bar"));
  bar->setProperty("vexoKind", QStringLiteral("appBar"));
  auto* barRow = new QHBoxLayout(bar);
  barRow->setContentsMargins(8, 8, 16, 8);
  if (!acceptanceMode()) {
    auto* back = new QPushButton(QStringLiteral("←"));
    back->setObjectName(QStringLiteral("terms-back"));
    back->setProperty("vexoKind", QStringLiteral("icon"));
    connect(back, &QPushButton::clicked, this, [this] {
      if (options_.onBack) options_.onBack();
    });
    barRow->addWidget(back);
  }
  barRow->addWidget(termsLabel(texts::termsOfUse(l), theme.text.titleLarge, QStringLiteral("terms-title")), 1);
  page->addWidget(bar);

  auto* content = new QWidget;
  content->setObjectName(QStringLiteral("terms-content"));
  list_ = new QVBoxLayout(content);
  list_->setContentsMargins(16, 12, 16, 24);
  list_->setSpacing(0);
  if (acceptanceMode()) {
    list_->addWidget(termsLabel(texts::useZaviraRead(l), theme.text.bodyMedium, QStringLiteral("terms-intro")));
    list_->addSpacing(12);
  }
  // The note and its gap come and go together.
  note_box_ = new QWidget;
  auto* noteColumn = new QVBoxLayout(note_box_);
  noteColumn->setContentsMargins(0, 0, 0, 12);
  language_note_ = termsLabel(texts::termsUseAvailable(l), theme.text.bodyMedium,
                              QStringLiteral("terms-language-note"));
  noteColumn->addWidget(language_note_);
  list_->addWidget(note_box_);
  auto* progress = new QProgressBar;
  progress->setObjectName(QStringLiteral("terms-progress"));
  // An equal minimum and maximum makes Qt show a busy bar without a percentage.
  progress->setRange(0, 0);
  progress->setTextVisible(false);
  progress->setMaximumHeight(4);
  // The bar sits in a box with the margins, so hiding the box takes the empty space away too.
  progress_ = new QWidget;
  auto* progressBox = new QVBoxLayout(progress_);
  progressBox->setContentsMargins(24, 24, 24, 24);
  progressBox->addWidget(progress);
  list_->addWidget(progress_);
  // Keeps short content at the top; the terms text is later inserted above this stretch.
  list_->addStretch(1);

  auto* scroll = new QScrollArea;
  scroll->setObjectName(QStringLiteral("terms-scroll"));
  scroll->setWidget(content);
  // The content follows the width of the view, so the labels wrap, which is why no horizontal
  // scroll bar is needed.
  scroll->setWidgetResizable(true);
  scroll->setFrameShape(QFrame::NoFrame);
  scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  // The page's ground in the theme, not the style's default.
  scroll->setStyleSheet(
      QStringLiteral("QScrollArea, QWidget#terms-content { background: %1; }").arg(theme.colors.background.name()));
  page->addWidget(scroll, 1);

  if (acceptanceMode()) {
    auto* answers = new QWidget;
    answers->setObjectName(QStringLiteral("terms-answers"));
    auto* row = new QHBoxLayout(answers);
    row->setContentsMargins(16, 8, 16, 12);
    row->setSpacing(8);
    row->addStretch(1);
    if (options_.onDecline) {
      auto* decline = new QPushButton(texts::decline(l));
      decline->setObjectName(QStringLiteral("terms-decline"));
      decline->setProperty("vexoKind", QStringLiteral("text"));
      connect(decline, &QPushButton::clicked, this, [this] { options_.onDecline(); });
      row->addWidget(decline);
    }
    accept_ = new QPushButton(texts::iAccept(l));
    accept_->setObjectName(QStringLiteral("terms-accept"));
    accept_->setProperty("vexoKind", QStringLiteral("filled"));
    // Outside a dialog a push button does not react to Enter by default; this turns it on for the
    // focused button.
    accept_->setAutoDefault(true);
    connect(accept_, &QPushButton::clicked, this, [this] { options_.onAccept(); });
    row->addWidget(accept_);
    page->addWidget(answers);
    // The keyboard starts on the answer: Enter accepts, Tab reaches Decline.
    setFocusProxy(accept_);
  }
  // Has to come last: it uses the note and its box, and the load it starts uses the list and the
  // progress box.
  setTexts(std::move(catalogue));
}

void TermsScreen::setTexts(std::shared_ptr<const texts::AppLocalizations> catalogue) {
  // No catalogue means no change: the texts shown so far stay.
  if (!catalogue) return;
  provideLocalizedTexts(this, catalogue);
  const QString code = catalogue->localeName();
  language_note_->setText(texts::termsUseAvailable(*catalogue));
  note_box_->setVisible(code != QLatin1String("ru") && code != QLatin1String("en"));
  const QString path = termsAssetPath(code);
  // Going from German to French changes the note but not the path, so the English document stays
  // in place and is not read again.
  if (path == asset_path_) return;
  asset_path_ = path;
  load(path);
}

// Puts the loading off to the next turn of the event loop, so the constructor returns before the
// loader runs. Two language changes in one turn take serials 1 and 2; the first timer sees that 1
// is no longer current and leaves without reading.
void TermsScreen::load(const QString& path) {
  const int serial = ++load_serial_;
  QPointer<TermsScreen> self(this);
  QTimer::singleShot(0, this, [self, serial, path] {
    // Only the newest load is shown; an unreadable asset keeps the progress.
    if (!self || serial != self->load_serial_) return;
    const std::optional<QString> text = self->options_.loader(path);
    // The old view goes even if the new text is missing, so terms in the previous language do not
    // stay under the new one.
    if (self->text_view_) self->text_view_->deleteLater();
    self->text_view_ = nullptr;
    if (!text) {
      // The newest text is not there: the progress stays.
      self->progress_->show();
      return;
    }
    auto* view = new TermsTextView(*text, self);
    self->text_view_ = view;
    self->progress_->hide();
    // A hidden widget keeps its place in the layout, so the progress box marks the spot: below the
    // note and above the stretch.
    self->list_->insertWidget(self->list_->indexOf(self->progress_), view);
  });
}

TermsPage::TermsPage(AssetTextLoader loader, QWidget* parent)
    : BuiltOnShowPage<TermsScreen>(QStringLiteral("terms-page"), parent), loader_(std::move(loader)) {}

TermsScreen* TermsPage::build() {
  std::shared_ptr<const texts::AppLocalizations> catalogue = sharedLocalizedTexts(this);
  // Without a catalogue there is nothing to label the screen with, so none is built.
  if (!catalogue) return nullptr;
  TermsScreenOptions options;
  // Copied, not moved, so the page keeps its loader. An empty one is replaced by
  // loadBundledAssetText() in the screen.
  options.loader = loader_;
  QPointer<TermsPage> self(this);
  options.onBack = [self] {
    if (!self) return;
    // The router is looked up at the click, not at build time, and without one the click does
    // nothing.
    if (Router* router = pageRouter(self.data())) router->popOrGo(QStringLiteral("/settings/about"));
  };
  return new TermsScreen(std::move(options), std::move(catalogue), this);
}

}  // namespace vexo::app::shell
