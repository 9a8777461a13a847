#pragma once
// Owns the root view the UI module draws into.

#include <memory>

#include <QSize>

class QWidget;

namespace vexo::uikit {

class ViewController {
 public:
  // A QApplication must exist.
  ViewController(int width, int height);
  ~ViewController();
  ViewController(const ViewController&) = delete;
  ViewController& operator=(const ViewController&) = delete;

  QWidget* view() const { return view_.get(); }
  // Forwards the window's new client size to the view (negative sizes become 0).
  void resize(int width, int height);
  QSize size() const;

 private:
  std::unique_ptr<QWidget> view_;
};

}  // namespace vexo::uikit
