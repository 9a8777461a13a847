#pragma once
// A line that names a server: when it does not fit, the server name is
// shortened ("Frankfu…") instead of the line's end being cut. The choice is
// a pure function of measurements so it is tested without widgets; the
// label measures with its own font.

#include <QLabel>
#include <QString>

#include <functional>

namespace vexo::app::tunnels::screens {

struct EllipsisMeasure {
  // How many lines `text` takes at `width`.
  std::function<int(const QString& text, double width)> lineCount;
  // The widest unbreakable piece of `text`.
  std::function<double(const QString& text)> pieceWidth;
};

// The shown line for `line` naming `name` at width `width`.
QString middleEllipsis(const QString& line, const QString& name, int maxLines, double width,
                       const EllipsisMeasure& measure);

// The label over it (plain text: server names come from providers).
class MiddleEllipsisText : public QLabel {
 public:
  MiddleEllipsisText(QString line, QString name, int maxLines, QWidget* parent = nullptr);

  void setLine(QString line, QString name);
  const QString& line() const { return line_; }

 protected:
  void resizeEvent(QResizeEvent* event) override;
  void changeEvent(QEvent* event) override;

 private:
  void refit();

  QString line_;
  QString name_;
  int maxLines_;
};

// Line counts and piece widths in `font`.
EllipsisMeasure fontEllipsisMeasure(const QFont& font);

}  // namespace vexo::app::tunnels::screens
