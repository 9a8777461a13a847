#pragma once
// The pieces the corporate sign-in dialogs share: the panel's column, the
// title, plain-text labels, the scrolling content area and the row of a
// dialog's two answers. Outside texts go through these as plain text only.

#include <QColor>
#include <QSize>
#include <QString>

#include "app/shell/theme.hpp"

class QLayout;
class QLabel;
class QPushButton;
class QScrollArea;
class QVBoxLayout;
class QWidget;

namespace vexo::app::corporate::dialog_parts {

// What a small window keeps free at the sides of a sign-in dialog.
inline constexpr int kSideInset = 16;

// The panel's column with the shell dialogs' margins.
QVBoxLayout* panelColumn(QWidget* panel);

// A wrapping label that never reads its text as markup.
QLabel* plainLabel(const QString& text, const QFont& font, const QString& name, QColor color = {});
QLabel* plainLabel(const QString& text, const shell::TextStyle& style, const QString& name, QColor color = {});

QLabel* dialogTitle(const shell::AppTheme& theme, const QString& text, const QString& name);

// `content` inside a frameless vertical scroller that would be `width`
// wide and as high as the content up to `maxHeight`; given less room (a
// small window) it narrows and scrolls.
QScrollArea* scrollingArea(QWidget* content, int width, int maxHeight, const QString& name);

// A dialog's preferred size: `width`, and the height its layout needs at the
// width it will have: `width`, or less when the shade it sits on (its
// parent) is narrower than `width` plus kSideInset at each side.
QSize dialogSizeHint(const QWidget* dialog, int width);

// A box with a hairline border on the raised surface (call from its
// paintEvent).
void paintBorderedBox(QWidget* box);

// The answers: `no` as a text button, `yes` filled, side by side at the end
// of the row; one above the other at full width when a small window has no
// room for both on one line.
QLayout* answerRow(QPushButton* no, QPushButton* yes);

// A filled button in the error colour with its label in the colour for
// text on it (the answers that trust something risky).
void makeDangerButton(QPushButton* button, const shell::AppTheme& theme);

}  // namespace vexo::app::corporate::dialog_parts
