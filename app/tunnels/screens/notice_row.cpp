#include "app/tunnels/screens/notice_row.hpp"

#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QVBoxLayout>

#include "app/shell/theme.hpp"
#include "app/common/wrap_row_layout.hpp"

namespace vexo::app::tunnels::screens {

CompactTextButton::CompactTextButton(const QString& label, std::function<void()> action, QWidget* parent)
    : QPushButton(label, parent) {
  setObjectName(QStringLiteral("compactTextButton"));
  setFlat(true);
  setMinimumHeight(kMinHeight);
  setCursor(Qt::PointingHandCursor);
  if (action) connect(this, &QPushButton::clicked, this, [action = std::move(action)] { action(); });
  applyLook();
}

void CompactTextButton::changeEvent(QEvent* event) {
  QPushButton::changeEvent(event);
  if (event->type() == QEvent::ParentChange) applyLook();
}

void CompactTextButton::applyLook() {
  const auto& theme = shell::themeOf(this);
  setFont(theme.text.labelSmall.font());
  setStyleSheet(QStringLiteral("QPushButton{color:%1;border:none;background:transparent;padding:0 8px;}")
                    .arg(theme.colors.accentPalette.accent.name(QColor::HexArgb)));
}

NoticeRow::NoticeRow(QWidget* icon, const QString& text, std::vector<QWidget*> actions, QWidget* parent)
    : QWidget(parent) {
  setObjectName(QStringLiteral("noticeRow"));
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, kRuleGapAbove, 0, 0);
  column->setSpacing(kRuleGapBelow);
  rule_ = new QWidget;
  rule_->setObjectName(QStringLiteral("noticeRule"));
  rule_->setFixedHeight(1);
  rule_->setAutoFillBackground(true);
  column->addWidget(rule_);

  auto* row = new QHBoxLayout;
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(kIconGap);
  if (icon != nullptr) {
    auto* iconHolder = new QVBoxLayout;
    iconHolder->setContentsMargins(0, kIconDrop, 0, 0);
    iconHolder->addWidget(icon);
    iconHolder->addStretch(1);
    row->addLayout(iconHolder);
  }
  auto* body = new QVBoxLayout;
  body->setContentsMargins(0, 0, 0, 0);
  body->setSpacing(kActionsGap);
  text_ = new QLabel(text);
  text_->setObjectName(QStringLiteral("noticeText"));
  text_->setTextFormat(Qt::PlainText);  // may name a server from a subscription
  text_->setWordWrap(true);
  body->addWidget(text_);
  if (!actions.empty()) {
    actions_ = new QWidget;
    actions_->setObjectName(QStringLiteral("noticeActions"));
    auto* wrap = new common::WrapRowLayout(kActionsGap, actions_);
    for (QWidget* action : actions) wrap->addWidget(action);
    body->addWidget(actions_);
  }
  row->addLayout(body, 1);
  column->addLayout(row);
  applyLook();
}

void NoticeRow::changeEvent(QEvent* event) {
  QWidget::changeEvent(event);
  if (event->type() == QEvent::ParentChange) applyLook();
}

void NoticeRow::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  applyLook();
}

void NoticeRow::applyLook() {
  const auto& theme = shell::themeOf(this);
  QPalette rulePalette = rule_->palette();
  rulePalette.setColor(QPalette::Window, theme.scheme.outline);
  rule_->setPalette(rulePalette);
  text_->setFont(theme.text.bodySmall.font());
  // A style sheet colour: the root's label rule would win over a palette.
  text_->setStyleSheet(QStringLiteral("color: %1;").arg(theme.scheme.error.name(QColor::HexArgb)));
}

}  // namespace vexo::app::tunnels::screens
