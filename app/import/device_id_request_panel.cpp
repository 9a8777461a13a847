/*
 * Builds the outlined question box: icon and title, a smaller explanation, and the two answer
 * buttons. The constructor does all the work and reads the theme's colours and the texts once. A
 * click does no more than call the function passed in, so hiding the panel and sending anything
 * are up to its owner.
 */
#include "app/import/device_id_request_panel.hpp"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include <utility>

#include "app/shell/localized_texts.hpp"
#include "app/shell/theme.hpp"
#include "app/texts/core_errors_network_texts.hpp"
#include "app/texts/subscriptions_texts.hpp"

namespace vexo::app::imports {

DeviceIdRequestPanel::DeviceIdRequestPanel(std::function<void()> send, std::function<void()> dontSend, QWidget* parent)
    : QFrame(parent) {
  const auto& l = shell::localizedTexts(this);
  const shell::AppColors& colors = shell::themeOf(this).colors;
  setObjectName(QStringLiteral("device-id-request"));
  QColor outline = colors.accentPalette.accent;
  outline.setAlphaF(0.5);
  // Set before the style sheet, whose selector matches on it; Qt does not restyle a widget by
  // itself when a property changes later.
  setProperty("vexoPanel", QStringLiteral("device-id"));
  // QLabel is a QFrame too, so a plain QFrame rule would also draw a border around the labels
  // inside. HexArgb keeps the half transparency, which name() alone would drop.
  setStyleSheet(QStringLiteral("QFrame[vexoPanel=\"device-id\"] { border: 1px solid %1; border-radius: 10px; }")
                    .arg(outline.name(QColor::HexArgb)));
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(14, 12, 14, 12);
  auto* heading = new QHBoxLayout;
  auto* icon = new QLabel(QStringLiteral("📱"), this);
  icon->setStyleSheet(QStringLiteral("color: %1;").arg(colors.accentPalette.accent.name()));
  heading->addWidget(icon);
  auto* title = new QLabel(texts::providerLimitsNumber(l), this);
  title->setObjectName(QStringLiteral("device-id-title"));
  QFont bold = title->font();
  bold.setBold(true);
  title->setFont(bold);
  heading->addWidget(title, 1);
  column->addLayout(heading);
  // The system type is the only fact of the device the text names.
  auto* text = new QLabel(texts::handOutServers(l), this);
  text->setObjectName(QStringLiteral("device-id-text"));
  text->setWordWrap(true);
  text->setStyleSheet(QStringLiteral("color: %1;").arg(colors.textSecondary.name()));
  QFont small = text->font();
  // Scales with the label's own font: 10 pt becomes 8.5 pt.
  small.setPointSizeF(small.pointSizeF() * 0.85);
  text->setFont(small);
  column->addWidget(text);
  auto* answers = new QHBoxLayout;
  answers->setSpacing(8);
  answers->addStretch(1);
  auto* decline = new QPushButton(texts::dontSend(l), this);
  decline->setObjectName(QStringLiteral("device-id-dont-send"));
  decline->setProperty("vexoKind", QStringLiteral("text"));
  auto* agree = new QPushButton(texts::sendAndContinue(l), this);
  agree->setObjectName(QStringLiteral("device-id-send"));
  agree->setProperty("vexoKind", QStringLiteral("filled"));
  // With the panel as context, the connection ends when the panel is destroyed. An empty function
  // leaves the button without effect.
  connect(decline, &QPushButton::clicked, this, [dontSend = std::move(dontSend)] {
    if (dontSend) dontSend();
  });
  connect(agree, &QPushButton::clicked, this, [send = std::move(send)] {
    if (send) send();
  });
  answers->addWidget(decline);
  answers->addWidget(agree);
  column->addLayout(answers);
}

}  // namespace vexo::app::imports
